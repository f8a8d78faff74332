/*
 * Turns Python objects into JSON values and back by walking both structures recursively. On the
 * way in, one dispatcher sends each object to the list, dict, number or text branch, and
 * containers call it again with a greater depth, so a nesting limit applies to the whole walk. The
 * number step relies on the interpreter's error flag, so the walk must start with no error
 * pending. On the way out, a switch over the JSON type builds fresh Python objects.
 */
#include "bindings/value_conv.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "bindings/arguments.hpp"
#include "platform/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/json/nesting.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using platform::json::Value;

[[noreturn]] void refuse(PyObject* object) {
  throw py::type_error("cannot convert " + type_name(object) + " to JSON value");
}

// A number as a signed, then an unsigned 64-bit integer, then a float, whichever first takes it.
// False when all refuse.
bool convert_number(PyObject* object, Value& out) {
  // -1 is both a real result and the failure mark, so the error flag decides; an error left over
  // from earlier would make a plain -1 look refused.
  const long long as_signed = PyLong_AsLongLong(object);
  if (!(as_signed == -1 && PyErr_Occurred())) {
    if (as_signed >= 0) {
      // Non-negative numbers are stored as unsigned and only negative ones as signed, so 5 has the
      // same JSON type whichever attempt took it.
      out = static_cast<std::uint64_t>(as_signed);
    } else {
      out = static_cast<std::int64_t>(as_signed);
    }
    return true;
  }
  PyErr_Clear();
  // PyLong_AsUnsignedLongLong takes only real ints, so the index is fetched first. 2^63 fails the
  // signed attempt and fits here; 2^64 and integers below -2^63 go on to the float attempt and
  // lose precision.
  if (PyObject* index = PyNumber_Index(object)) {
    const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (!(as_unsigned == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = static_cast<std::uint64_t>(as_unsigned);
      return true;
    }
  }
  PyErr_Clear();
  const double as_float = PyFloat_AsDouble(object);
  if (!(as_float == -1.0 && PyErr_Occurred())) {
    if (!std::isfinite(as_float)) {
      const char* shown = std::isnan(as_float) ? "NaN" : (as_float > 0 ? "inf" : "-inf");
      throw py::value_error(std::string("cannot convert non-finite float (") + shown + ") to JSON value");
    }
    out = as_float;
    return true;
  }
  PyErr_Clear();
  return false;
}

// `depth` counts the enclosing containers, so the outermost one passes 0 and is level 1. This also
// ends the walk of a list that contains itself.
void check_nesting(int depth) {
  if (depth + 1 > platform::json::kMaxNesting) throw py::value_error("recursion limit exceeded");
}

Value convert(PyObject* object, int depth);

Value convert_list(PyObject* list, int depth) {
  check_nesting(depth);
  Value out = Value::array();
  auto& elements = out.get_ref<Value::array_t&>();
  // Items are re-read by index each time: a conversion hook of an item may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // An owned reference keeps the item alive even if its own conversion removes it from the list.
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
    elements.push_back(convert(item.ptr(), depth + 1));
  }
  return out;
}

Value convert_dict(PyObject* dict, int depth) {
  check_nesting(depth);
  Value out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  // A snapshot of the entries, in iteration order, so that conversions cannot disturb the walk.
  py::object items = py::reinterpret_steal<py::object>(PyDict_Items(dict));
  if (!items) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    // Pair and key are borrowed from the snapshot, which also keeps the key's UTF-8 buffer valid
    // while the member is converted.
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) {
      throw py::type_error("'" + type_name(key) + "' object is not an instance of 'str'");
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    // A key with a lone surrogate has no UTF-8 form and raises Python's own encoding error, unlike
    // a str value, which ends in the TypeError of `refuse`.
    if (utf8 == nullptr) throw py::error_already_set();
    Value member = convert(PyTuple_GET_ITEM(pair, 1), depth + 1);
    members[std::string(utf8, static_cast<std::size_t>(size))] = std::move(member);
  }
  return out;
}

Value convert(PyObject* object, int depth) {
  if (object == Py_None) return nullptr;
  // Must come before the numbers: bool is a subclass of int, so True would otherwise become 1.
  if (PyBool_Check(object)) return object == Py_True;
  // The common exact types first; none of them can be a numpy boolean.
  if (PyUnicode_CheckExact(object)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size)) return std::string(utf8, static_cast<std::size_t>(size));
    PyErr_Clear();
    refuse(object);
  }
  if (PyList_CheckExact(object)) return convert_list(object, depth);
  if (PyDict_CheckExact(object)) return convert_dict(object, depth);
  if (!PyLong_CheckExact(object) && !PyFloat_CheckExact(object) && is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }
  Value number;
  // Subclasses of str, bytes, list and dict get here too, so one that defines `__index__` or
  // `__float__` is converted as a number before its text or container form is tried.
  if (convert_number(object, number)) return number;
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size)) return std::string(utf8, static_cast<std::size_t>(size));
    PyErr_Clear();
  } else if (PyBytes_Check(object)) {
    return platform::base64_encode(
        std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
  } else if (PyList_Check(object)) {
    return convert_list(object, depth);
  } else if (PyDict_Check(object)) {
    return convert_dict(object, depth);
  }
  // Also reached by an int too large even for a double, since the overflow error was cleared by
  // then.
  refuse(object);
}

py::object to_python(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      return py::none();
    case Value::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Value::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // 2^63 - 1 is still returned as an int, while 2^63 + 1 becomes the float 2^63.
      if (number > static_cast<std::uint64_t>(INT64_MAX)) return py::float_(static_cast<double>(number));
      return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(number));
    }
    case Value::value_t::number_integer:
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Value::value_t::number_float:
      return py::float_(value.get<double>());
    case Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // A null error mode means strict decoding, so invalid UTF-8 raises instead of being
      // replaced.
      PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
      if (made == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(made);
    }
    case Value::value_t::array: {
      const auto& elements = value.get_ref<const Value::array_t&>();
      py::list list(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) list[i] = to_python(elements[i]);
      return list;
    }
    case Value::value_t::object: {
      py::dict dict;
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        PyObject* made_key = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
        if (made_key == nullptr) throw py::error_already_set();
        py::object key_object = py::reinterpret_steal<py::object>(made_key);
        // PyDict_SetItem takes its own references, so the temporary key and member can be released
        // after each step.
        if (PyDict_SetItem(dict.ptr(), key_object.ptr(), to_python(member).ptr()) != 0) throw py::error_already_set();
      }
      return dict;
    }
  }
  return py::none();
}

}  // namespace

// Raises an error that was already pending, before any number check could mistake it for its own.
Value pyobject_to_value(py::handle object) {
  if (PyErr_Occurred()) throw py::error_already_set();
  return convert(object.ptr(), 0);
}

py::object value_to_pyobject(const Value& value) { return to_python(value); }

}  // namespace bindings
