/*
 * Turns Python objects into C++ values for the bindings, and builds the exceptions raised when an
 * object does not fit. The readers are layered: the path and sequence readers go through
 * str_argument, which checks the type and leaves the decoding to utf8_text, while the 32-bit float
 * reader goes through float_argument and then finite_float32. Failures leave as C++ exceptions,
 * and a Python error that is handled here instead is cleared first, so that none stays pending.
 * Readers that return a string_view point into the Python str, whereas the optional and sequence
 * readers copy.
 */
#include "bindings/arguments.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "platform/log.hpp"

namespace py = pybind11;

namespace bindings {

// Recognises the type by its module and name, so numpy need not be imported or linked. Both names
// are accepted because numpy releases differ in what they call this scalar. A failed attribute
// lookup counts as no match, and its error is cleared so that it cannot surface in a later Python
// call.
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  py::object module_name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(type, "__module__"));
  if (!module_name) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module_name.ptr()) || PyUnicode_CompareWithASCIIString(module_name.ptr(), "numpy") != 0) {
    return false;
  }
  py::object name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(type, "__name__"));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(name.ptr()) && (PyUnicode_CompareWithASCIIString(name.ptr(), "bool") == 0 ||
                                         PyUnicode_CompareWithASCIIString(name.ptr(), "bool_") == 0);
}

std::string type_name(PyObject* object) {
  py::object name = py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(name.ptr()));
  if (!text) throw py::error_already_set();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  // The bytes belong to the str held by `text`, which is released on return, so they are copied.
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> shown_text(py::handle str) {
  if (!str || !PyUnicode_Check(str.ptr())) return std::nullopt;
  try {
    // utf8_text throws for a lone surrogate. The caught exception has already taken the Python
    // error out of the interpreter, so the fallback below starts with none pending.
    return std::string(utf8_text(str));
  } catch (py::error_already_set&) {
  }
  py::object escaped =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "backslashreplace"));
  if (escaped) return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.ptr())));
  PyErr_Clear();
  return std::nullopt;
}

std::string qualified_name(py::handle type) {
  py::object name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(type.ptr(), "__qualname__"));
  // The null name left by a failed lookup is passed on: shown_text answers null with nothing,
  // which leads to the C name below.
  if (!name) PyErr_Clear();
  if (auto shown = shown_text(name)) return std::move(*shown);
  return PyType_Check(type.ptr()) ? reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name : "object";
}

py::type_error argument_type_error(py::handle object, const char* name, std::string_view expected) {
  return py::type_error("argument '" + std::string(name) + "': '" + type_name(object.ptr()) +
                        "' object is not an instance of '" + std::string(expected) + "'");
}

std::string_view utf8_text(py::handle str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::string_view str_argument(py::handle object, const char* name) {
  if (!PyUnicode_Check(object.ptr())) throw argument_type_error(object, name, "str");
  return utf8_text(object);
}

std::optional<std::string> optional_str_argument(py::handle object, const char* name) {
  if (object.is_none()) return std::nullopt;
  return std::string(str_argument(object, name));
}

std::string_view path_argument(py::handle object, const char* name) {
  const std::string_view text = str_argument(object, name);
  // The view carries the length Python reported, so the search also sees a NUL in the middle, and
  // the text after it.
  if (text.find('\0') != std::string_view::npos) throw py::value_error("embedded null byte");
  return text;
}

std::optional<std::string> optional_path_argument(py::handle object, const char* name) {
  if (object.is_none()) return std::nullopt;
  return std::string(path_argument(object, name));
}

std::vector<std::string> str_sequence_argument(py::handle value, const char* name) {
  // A str is itself a sequence, so without the first check "ab" would be read as the two texts "a"
  // and "b".
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) throw argument_type_error(value, name, "Sequence");
  std::vector<std::string> texts;
  for (py::handle element : py::reinterpret_borrow<py::sequence>(value)) {
    // An element that is no str raises the same TypeError, with the argument's name and the
    // element's own type. Each text is copied, since its view need not outlive the element.
    texts.emplace_back(str_argument(element, name));
  }
  return texts;
}

bool bool_argument(py::handle object, const char* name) {
  if (PyBool_Check(object.ptr())) return object.ptr() == Py_True;
  if (is_numpy_bool(object.ptr())) return PyObject_IsTrue(object.ptr()) == 1;
  throw argument_type_error(object, name, "bool");
}

// Sets the Python error first, because error_already_set picks up whatever error is pending when
// it is constructed.
[[noreturn]] static void raise_overflow(const char* name, std::string_view why) {
  PyErr_SetString(PyExc_OverflowError, ("argument '" + std::string(name) + "': " + std::string(why)).c_str());
  throw py::error_already_set();
}

std::uint64_t unsigned_argument(py::handle object, const char* name, std::uint64_t max) {
  if (PyFloat_Check(object.ptr()) || !PyIndex_Check(object.ptr())) throw argument_type_error(object, name, "int");
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!index) throw py::error_already_set();
  // The sign is checked before the conversion so that a negative number gets its own message
  // instead of the out of range one.
  if (_PyLong_Sign(index.ptr()) < 0) raise_overflow(name, "can't convert negative int to unsigned");
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  // A number past 64 bits makes the conversion return the largest unsigned value with an error
  // set. When `max` is that same value, only the error tells the two apart. With a `max` of 255,
  // 256 converts without error and fails the comparison.
  if (PyErr_Occurred() != nullptr || value > max) {
    PyErr_Clear();
    raise_overflow(name, "out of range integral type conversion attempted");
  }
  return value;
}

std::uint64_t positive_argument(py::handle object, const char* name, std::uint64_t max, std::string_view why) {
  const std::uint64_t value = unsigned_argument(object, name, max);
  if (value == 0) throw py::value_error("argument '" + std::string(name) + "': " + std::string(why));
  return value;
}

double float_argument(py::handle object, const char* name) {
  if (!PyFloat_Check(object.ptr()) && !PyLong_Check(object.ptr()) &&
      Py_TYPE(object.ptr())->tp_as_number == nullptr) {
    throw argument_type_error(object, name, "float");
  }
  const double value = PyFloat_AsDouble(object.ptr());
  // -1.0 is both a valid result and the failure mark, so the pending error decides. An error
  // raised by the object's own conversion is replaced by the TypeError naming the argument.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw argument_type_error(object, name, "float");
  }
  return value;
}

// The range check is made in double: 1e39 is finite there but refused, while 1e-50 passes and
// narrows to 0.
float finite_float32(double value, std::string_view subject) {
  // Checked before the narrowing, which past the range is undefined.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
    throw py::value_error(std::string(subject) + " must be a finite 32-bit float, got " +
                          platform::log::render_value(platform::log::FieldValue(value)));
  }
  return static_cast<float>(value);
}

float float32_argument(py::handle object, const char* name) {
  return finite_float32(float_argument(object, name), "argument '" + std::string(name) + "':");
}
}  // namespace bindings
