#include "bindings/value_conv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bindings/registry.hpp"
#include "platform/ascii.hpp"
#include "platform/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/json/plain_bytes.hpp"

namespace py = pybind11;

namespace bindings {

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
  return std::string(utf8, static_cast<std::size_t>(size));
}

namespace {

using platform::json::Value;

// The reader refuses a document nested this deep, so no conversion may produce one.
constexpr int kMaxNesting = platform::json::kMaxDepth;

[[noreturn]] void refuse(PyObject* object) {
  throw py::type_error("cannot convert " + type_name(object) + " to JSON value");
}

// A number as a signed, then an unsigned 64-bit integer, then a float, whichever first takes it.
// False when all refuse.
bool convert_number(PyObject* object, Value& out) {
  const long long as_signed = PyLong_AsLongLong(object);
  if (!(as_signed == -1 && PyErr_Occurred())) {
    if (as_signed >= 0) {
      out = static_cast<std::uint64_t>(as_signed);
    } else {
      out = static_cast<std::int64_t>(as_signed);
    }
    return true;
  }
  PyErr_Clear();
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

void check_nesting(int depth) {
  if (depth + 1 >= kMaxNesting) throw py::value_error("recursion limit exceeded");
}

Value convert(PyObject* object, int depth);

Value convert_list(PyObject* list, int depth) {
  check_nesting(depth);
  Value out = Value::array();
  auto& elements = out.get_ref<Value::array_t&>();
  // Items are re-read by index each time: a conversion hook of an item may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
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
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) {
      throw py::type_error("'" + type_name(key) + "' object is not an instance of 'str'");
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) throw py::error_already_set();
    Value member = convert(PyTuple_GET_ITEM(pair, 1), depth + 1);
    members[std::string(utf8, static_cast<std::size_t>(size))] = std::move(member);
  }
  return out;
}

Value convert(PyObject* object, int depth) {
  if (object == Py_None) return nullptr;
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
      if (number > static_cast<std::uint64_t>(INT64_MAX)) return py::float_(static_cast<double>(number));
      return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(number));
    }
    case Value::value_t::number_integer:
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Value::value_t::number_float:
      return py::float_(value.get<double>());
    case Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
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
        if (PyDict_SetItem(dict.ptr(), key_object.ptr(), to_python(member).ptr()) != 0) throw py::error_already_set();
      }
      return dict;
    }
  }
  return py::none();
}

}  // namespace

Value pyobject_to_value(py::handle object) {
  if (PyErr_Occurred()) throw py::error_already_set();
  return convert(object.ptr(), 0);
}

py::object value_to_pyobject(const Value& value) { return to_python(value); }

py::type_error argument_type_error(py::handle object, const char* name, std::string_view expected) {
  return py::type_error("argument '" + std::string(name) + "': '" + type_name(object.ptr()) +
                        "' object is not an instance of '" + std::string(expected) + "'");
}

std::string_view str_argument(py::handle object, const char* name) {
  if (!PyUnicode_Check(object.ptr())) throw argument_type_error(object, name, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> optional_str_argument(py::handle object, const char* name) {
  if (object.is_none()) return std::nullopt;
  return std::string(str_argument(object, name));
}

std::vector<std::string> str_sequence_argument(py::handle value, const char* name) {
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) throw argument_type_error(value, name, "Sequence");
  std::vector<std::string> texts;
  for (py::handle element : py::reinterpret_borrow<py::sequence>(value)) {
    texts.emplace_back(str_argument(element, name));
  }
  return texts;
}

bool bool_argument(py::handle object, const char* name) {
  if (PyBool_Check(object.ptr())) return object.ptr() == Py_True;
  if (is_numpy_bool(object.ptr())) return PyObject_IsTrue(object.ptr()) == 1;
  throw argument_type_error(object, name, "bool");
}

[[noreturn]] static void raise_overflow(const char* name, std::string_view why) {
  PyErr_SetString(PyExc_OverflowError, ("argument '" + std::string(name) + "': " + std::string(why)).c_str());
  throw py::error_already_set();
}

std::uint64_t unsigned_argument(py::handle object, const char* name, std::uint64_t max) {
  if (PyFloat_Check(object.ptr()) || !PyIndex_Check(object.ptr())) throw argument_type_error(object, name, "int");
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!index) throw py::error_already_set();
  if (_PyLong_Sign(index.ptr()) < 0) raise_overflow(name, "can't convert negative int to unsigned");
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (PyErr_Occurred() != nullptr || value > max) {
    PyErr_Clear();
    raise_overflow(name, "out of range integral type conversion attempted");
  }
  return value;
}

double float_argument(py::handle object, const char* name) {
  if (!PyFloat_Check(object.ptr()) && !PyLong_Check(object.ptr()) &&
      Py_TYPE(object.ptr())->tp_as_number == nullptr) {
    throw argument_type_error(object, name, "float");
  }
  const double value = PyFloat_AsDouble(object.ptr());
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw argument_type_error(object, name, "float");
  }
  return value;
}

namespace {

// memcmp for the short keys of JSON objects, without a call: a word at a time.
inline int compare_bytes(const void* a, const void* b, std::size_t size) {
  const auto* left = static_cast<const unsigned char*>(a);
  const auto* right = static_cast<const unsigned char*>(b);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, left + i, 8);
    std::memcpy(&y, right + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < size; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

// `str_less` in general.
bool str_less_slow(PyObject* a, PyObject* b) {
  const int kind_a = PyUnicode_KIND(a);
  const int kind_b = PyUnicode_KIND(b);
  const Py_ssize_t length_a = PyUnicode_GET_LENGTH(a);
  const Py_ssize_t length_b = PyUnicode_GET_LENGTH(b);
  if (kind_a == PyUnicode_1BYTE_KIND && kind_b == PyUnicode_1BYTE_KIND) {
    // Keys mostly differ in their first character; the terminating NUL stands in for an empty key's.
    const Py_UCS1 first_a = *PyUnicode_1BYTE_DATA(a);
    const Py_UCS1 first_b = *PyUnicode_1BYTE_DATA(b);
    if (first_a != first_b) return first_a < first_b;
    const int order = compare_bytes(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(std::min(length_a, length_b)));
    return order < 0 || (order == 0 && length_a < length_b);
  }
  const void* data_a = PyUnicode_DATA(a);
  const void* data_b = PyUnicode_DATA(b);
  for (Py_ssize_t i = 0; i < length_a && i < length_b; ++i) {
    const Py_UCS4 ca = PyUnicode_READ(kind_a, data_a, i);
    const Py_UCS4 cb = PyUnicode_READ(kind_b, data_b, i);
    if (ca != cb) return ca < cb;
  }
  return length_a < length_b;
}

// Whether str `a` comes before `b` in the order of their characters' code points, which is the
// byte order of their UTF-8. Both are ready.
inline bool str_less(PyObject* a, PyObject* b) {
  if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
    // Keys mostly differ in their first character; the terminating NUL stands in for an empty key's.
    const auto* data_a = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(a) + 1);
    const auto* data_b = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(b) + 1);
    if (data_a[0] != data_b[0]) return data_a[0] < data_b[0];
  }
  return str_less_slow(a, b);
}

// Sorts a dict's members (a handful, mostly) stably by `less`: keys repeated in a document keep
// the order they came in.
template <class It, class Less>
void sort_members(It begin, It end, Less less) {
  if (end - begin <= 16) {
    for (auto i = begin + 1; i < end; ++i) {
      const auto moving = *i;
      auto j = i;
      for (; j != begin && less(moving, *(j - 1)); --j) *j = *(j - 1);
      *j = moving;
    }
  } else {
    std::stable_sort(begin, end, less);
  }
}

// A str from UTF-8 the reader has checked; ASCII is copied straight into a new object.
PyObject* make_str(std::string_view text, bool ascii) {
  if (!ascii) return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (made != nullptr) std::memcpy(PyUnicode_DATA(made), text.data(), text.size());
  return made;
}

// Object keys repeat across a document and across calls: short ones are kept, made once, in a
// small table that lives with the module (its objects are never freed, as the module's are not).
// Only touched with the interpreter lock held.
class KeyCache {
 public:
  static constexpr std::size_t kLongestKey = 32;

  PyObject* get(std::string_view text, bool ascii) {
    if (text.size() > kLongestKey) return make_str(text, ascii);
    Slot& slot = slots_[hash(text) & (kSlots - 1)];
    if (slot.object != nullptr && slot.length == text.size() && compare_bytes(slot.bytes, text.data(), text.size()) == 0) {
      Py_INCREF(slot.object);
      return slot.object;
    }
    PyObject* made = make_str(text, ascii);
    if (made == nullptr) return nullptr;
    Py_XDECREF(slot.object);
    slot.object = made;
    slot.length = text.size();
    std::memset(slot.bytes, 0, sizeof slot.bytes);
    std::memcpy(slot.bytes, text.data(), text.size());
    Py_INCREF(made);
    return made;
  }

#if defined(__SSE2__)
  // `get` for an ASCII text of fewer than sixteen characters held in a register, zero past its
  // end: hashed and compared there, with no round trip through memory.
  PyObject* get_short(__m128i text, std::size_t length) {
    const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(text));
    const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)));
    Slot& slot = slots_[mix(low, high, length) & (kSlots - 1)];
    if (slot.object != nullptr && slot.length == length &&
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slot.bytes)), text)) == 0xFFFF) {
      Py_INCREF(slot.object);
      return slot.object;
    }
    return replace_short(slot, text, length);
  }

 private:
  struct Slot;

  [[gnu::noinline]] static PyObject* replace_short(Slot& slot, __m128i text, std::size_t length) {
    PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (made == nullptr) return nullptr;
    std::memset(slot.bytes, 0, sizeof slot.bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(slot.bytes), text);
    std::memcpy(PyUnicode_DATA(made), slot.bytes, length);
    Py_XDECREF(slot.object);
    slot.object = made;
    slot.length = length;
    Py_INCREF(made);
    return made;
  }
#endif

 private:
  static constexpr std::size_t kSlots = 1024;
  struct Slot {
    PyObject* object = nullptr;
    std::size_t length = 0;
    char bytes[kLongestKey];
  };

  // The length and the first and last eight bytes (overlapping in short keys), mixed by one
  // multiplication: enough to tell apart the few hundred keys a program uses.
  static std::size_t hash(std::string_view text) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    const std::size_t size = text.size();
    if (size >= 8) {
      std::memcpy(&head, text.data(), 8);
      std::memcpy(&tail, text.data() + size - 8, 8);
    } else if (size >= 4) {
      std::uint32_t low = 0;
      std::uint32_t high = 0;
      std::memcpy(&low, text.data(), 4);
      std::memcpy(&high, text.data() + size - 4, 4);
      head = low;
      tail = high;
    } else if (size > 0) {
      head = static_cast<unsigned char>(text[0]) | static_cast<unsigned char>(text[size / 2]) << 8 |
             static_cast<std::uint64_t>(static_cast<unsigned char>(text[size - 1])) << 16;
    }
    return mix(head, tail, size);
  }

  static std::size_t mix(std::uint64_t head, std::uint64_t tail, std::size_t size) {
    const std::uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ size) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(mixed >> 32);
  }

  Slot slots_[kSlots];
};

KeyCache& key_cache() {
  static KeyCache* cache = new KeyCache();
  return *cache;
}

// A dict of `members` keys and values (alternating in `pairs`), inserted in the sorted order of
// the keys, so a key given twice keeps its last value; null with the Python error set. The pairs
// are put in that order where they stand.
PyObject* sorted_dict(PyObject** pairs, std::size_t members) {
  struct Member {
    PyObject* key;
    PyObject* value;
  };
  static_assert(sizeof(Member) == 2 * sizeof(PyObject*));
  auto* const begin = reinterpret_cast<Member*>(pairs);
  auto* const end = begin + members;
  for (Member* member = begin + 1; member < end; ++member) {
    if (!str_less(member[-1].key, member->key)) {
      sort_members(begin, end, [](const Member& a, const Member& b) { return str_less(a.key, b.key); });
      break;
    }
  }
  PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(members));
  if (dict == nullptr) return nullptr;
  for (const Member* member = begin; member < end; ++member) {
    if (PyDict_SetItem(dict, member->key, member->value) != 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// The builder's working storage, kept from one document to the next so that a small document
// costs no allocation of it.
struct BuildStack {
  std::vector<PyObject*> values;
  std::vector<std::size_t> starts;
  std::vector<Py_UCS4> text;  // a string with escapes, decoded
  bool busy = false;
};

// Builds the Python objects of one document as the reader goes: values wait on a stack until
// their array or object ends, which then takes them (keys and values alternate for objects).
class PyBuilder final : public platform::json::ValueVisitor {
 public:
  explicit PyBuilder(BuildStack& storage)
      : keys_(key_cache()), stack_(storage.values), starts_(storage.starts) {
    stack_.clear();
    starts_.clear();
  }
  PyBuilder(const PyBuilder&) = delete;
  PyBuilder& operator=(const PyBuilder&) = delete;
  ~PyBuilder() override {
    for (PyObject* object : stack_) Py_XDECREF(object);
    stack_.clear();
  }

  void null() override {
    Py_INCREF(Py_None);
    push(Py_None);
  }
  void boolean(bool value) override { push(PyBool_FromLong(value ? 1 : 0)); }
  void number(const platform::json::Number& number) override {
    using Type = platform::json::Number::Type;
    switch (number.type) {
      case Type::Unsigned:
        // From 2^63 up, a float, as every conversion of a JSON value gives.
        push(number.u > static_cast<std::uint64_t>(INT64_MAX) ? PyFloat_FromDouble(static_cast<double>(number.u))
                                                               : PyLong_FromUnsignedLongLong(number.u));
        return;
      case Type::Signed: push(PyLong_FromLongLong(number.i)); return;
      case Type::Float: push(PyFloat_FromDouble(number.f)); return;
    }
  }
  void string(std::string_view text, bool ascii) override { push(make_str(text, ascii)); }
  void key(std::string_view text, bool ascii) override { push(keys_.get(text, ascii)); }
  void begin(platform::json::Kind) override { starts_.push_back(stack_.size()); }
  void end(platform::json::Kind kind, std::uint32_t) override {
    const std::size_t start = starts_.back();
    starts_.pop_back();
    const std::size_t count = stack_.size() - start;
    PyObject* made = kind == platform::json::Kind::Array ? make_list(start, count) : make_dict(start, count);
    for (std::size_t i = start; i < stack_.size(); ++i) Py_XDECREF(stack_[i]);
    stack_.resize(start);
    push(made);
  }

  // The value read, or null with the Python error set.
  PyObject* take() {
    if (failed_) {
      if (!PyErr_Occurred()) PyErr_NoMemory();
      return nullptr;
    }
    PyObject* value = stack_.back();
    stack_.pop_back();
    return value;
  }

 private:
  void push(PyObject* object) {
    failed_ = failed_ || object == nullptr;
    stack_.push_back(object);
  }

  PyObject* make_list(std::size_t start, std::size_t count) {
    if (failed_) return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stack_[start + i]);  // takes the reference
      stack_[start + i] = nullptr;
    }
    return list;
  }

  PyObject* make_dict(std::size_t start, std::size_t count) {
    if (failed_) return nullptr;
    return sorted_dict(&stack_[start], count / 2);
  }

  KeyCache& keys_;
  std::vector<PyObject*>& stack_;
  std::vector<std::size_t>& starts_;
  bool failed_ = false;
};

// The first character of a str's characters from `from` on that may need attention in JSON text (a
// quotation mark, a backslash, a control character or a surrogate), or one a little before it:
// plain characters are passed a block at a time.
template <class Source>
const Source* skip_plain_blocks(const Source* from, const Source* to) {
  if constexpr (sizeof(Source) == 1) {
    // Stops at non-ASCII characters too, which the loop after it then passes one by one.
    return reinterpret_cast<const Source*>(platform::json::skip_plain_string_bytes(
        reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(to)));
  }
#if defined(__SSE2__)
  if constexpr (sizeof(Source) == 2) {
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    const __m128i zero = _mm_setzero_si128();
    const __m128i control = _mm_set1_epi16(0x1F);
    const __m128i surrogate_bits = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    while (to - from >= 8) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      // A character up to 0x1F saturates to zero when 0x1F is taken from it.
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi16(chars, quote), _mm_cmpeq_epi16(chars, backslash)),
          _mm_or_si128(_mm_cmpeq_epi16(_mm_subs_epu16(chars, control), zero),
                       _mm_cmpeq_epi16(_mm_and_si128(chars, surrogate_bits), surrogate)));
      if (_mm_movemask_epi8(special) != 0) break;
      from += 8;
    }
  }
#endif
  static_cast<void>(to);
  return from;
}

// Where the writers of `to_json` start, kept from one call to the next and shared by all three
// widths (one writer runs at a time: it holds the interpreter lock and runs no Python code). A text
// that fits costs one str of its exact size, made from memory the allocator hands back warm; fresh
// memory is first touched at a page fault apiece, which costs about as much as writing it. Its
// pages are only taken as far as texts have reached.
struct WriterScratch {
  static constexpr std::size_t kBytes = std::size_t{1} << 20;
  alignas(16) unsigned char bytes[kBytes];
  // The members of every dict being written share one stack.
  std::vector<std::pair<PyObject*, PyObject*>> members;
};

WriterScratch& writer_scratch() {
  static WriterScratch* kept = new WriterScratch;  // not zeroed: its pages are taken as used
  return *kept;
}

// How far the fast writer got: done, or it met a str its characters cannot hold (it starts over
// with wider ones), or something it does not take as the plain common case (the caller then
// converts the slow way, which raises the exact error of each rule).
enum class Written : std::uint8_t { Done, Wider, Refused };

// Writes what `pyobject_to_value` would make, as compact text, straight into the characters of
// the str it returns: one, two or four bytes each, as wide as the widest str written needs (a str
// must be made in the narrowest form that holds its characters). Only exact dict, list, str, int,
// float, bool and None are taken; no Python code runs while it writes.
template <class Char>
class StrWriter {
 public:
  // `latin1`: one-byte characters that may pass 0x7F.
  // `guessed`: the width is that of an earlier text, not known to be needed by this one.
  explicit StrWriter(bool latin1 = false, bool guessed = false)
      : latin1_(latin1), guessed_(guessed), begin_(reinterpret_cast<Char*>(writer_scratch().bytes)), cur_(begin_),
        end_(begin_ + WriterScratch::kBytes / sizeof(Char)), members_(writer_scratch().members), memo_(key_memo()) {
    members_.clear();
  }
  StrWriter(const StrWriter&) = delete;
  StrWriter& operator=(const StrWriter&) = delete;
  ~StrWriter() { Py_XDECREF(text_); }

  Written write(PyObject* object, int depth) {
    alignas(16) static constexpr char kWords[3][16] = {"null", "true", "false"};
    if (object == Py_None) return ascii16(kWords[0], 4);
    if (object == Py_True) return ascii16(kWords[1], 4);
    if (object == Py_False) return ascii16(kWords[2], 5);
    if (PyUnicode_CheckExact(object)) return string(object);
    if (PyLong_CheckExact(object)) {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
      if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return Written::Refused;
      }
      char digits[32] = {};
      return ascii16(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
    }
    if (PyFloat_CheckExact(object)) {
      const double value = PyFloat_AS_DOUBLE(object);
      if (!std::isfinite(value)) return Written::Refused;
      char digits[std::max<std::size_t>(platform::json::kFloatTextSize, 16)] = {};
      return ascii16(digits, static_cast<std::size_t>(platform::json::format_float64(digits, value) - digits));
    }
    if (PyList_CheckExact(object)) {
      if (depth + 1 >= kMaxNesting) return Written::Refused;
      if (!reserve(2)) return Written::Refused;
      *cur_++ = '[';
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
        if (i + 4 < PyList_GET_SIZE(object)) __builtin_prefetch(PyList_GET_ITEM(object, i + 4));
        if (i > 0) {
          if (!reserve(1)) return Written::Refused;
          *cur_++ = ',';
        }
        if (const Written result = write(PyList_GET_ITEM(object, i), depth + 1); result != Written::Done) return result;
      }
      if (!reserve(1)) return Written::Refused;
      *cur_++ = ']';
      return Written::Done;
    }
    if (PyDict_CheckExact(object)) return dict(object, depth);
    return Written::Refused;
  }

  // What `write` needed when it answered Wider: the widest character of the str it met.
  Py_UCS4 needed() const { return needed_; }

  // Whether `write` refused because the text outgrew the scratch while the width was a guess.
  bool outgrew_guess() const { return guessed_ && begin_ == nullptr && !PyErr_Occurred(); }

  static constexpr int kind() {
    if constexpr (sizeof(Char) == 1) return PyUnicode_1BYTE_KIND;
    if constexpr (sizeof(Char) == 2) return PyUnicode_2BYTE_KIND;
    return PyUnicode_4BYTE_KIND;
  }

  // The str written, or null with a Python error set.
  PyObject* finish() {
    const Py_ssize_t length = cur_ - begin_;
    if (text_ == nullptr) {
      // Still in the scratch: one str of the exact size, in the narrowest form that holds the text
      // when this writer's width was a guess.
      if (guessed_ && seen_ <= narrower()) return PyUnicode_FromKindAndData(kind(), begin_, length);
      PyObject* made = PyUnicode_New(length, max_char());
      if (made != nullptr) std::memcpy(PyUnicode_DATA(made), begin_, static_cast<std::size_t>(length) * sizeof(Char));
      return made;
    }
    if (PyUnicode_Resize(&text_, length) != 0) return nullptr;
    return std::exchange(text_, nullptr);
  }

 private:
  // The widest character of the next narrower form of str.
  static constexpr Py_UCS4 narrower() {
    if constexpr (sizeof(Char) == 1) return 0x7F;
    if constexpr (sizeof(Char) == 2) return 0xFF;
    return 0xFFFF;
  }

  // The widest character this writer's str may hold.
  Py_UCS4 max_char() const {
    if constexpr (sizeof(Char) == 1) return latin1_ ? 0xFF : 0x7F;
    if constexpr (sizeof(Char) == 2) return 0xFFFF;
    return 0x10FFFF;
  }

  // Room for `more` characters; false with a Python error set when memory runs out.
  [[gnu::always_inline]] bool reserve(std::size_t more) {
    if (static_cast<std::size_t>(end_ - cur_) >= more) [[likely]] return true;
    return grow(more);
  }

  [[gnu::noinline, gnu::cold]] bool grow(std::size_t more) {
    if (begin_ == nullptr) return false;  // memory ran out before
    const std::size_t used = static_cast<std::size_t>(cur_ - begin_);
    const std::size_t capacity = std::max<std::size_t>(used + more, 2 * static_cast<std::size_t>(end_ - begin_));
    if (text_ == nullptr && guessed_) {
      // Out of the scratch the str itself is written, which must be as wide as its widest
      // character: a guessed width is not good enough.
      begin_ = cur_ = end_ = nullptr;
      return false;
    }
    // Past a megabyte, room for 64 MB at once: what the text does not reach is never touched (the
    // kernel maps memory on first use), and the copies of growing step by step are saved.
    constexpr std::size_t kLeap = std::size_t{64} << 20;
    if (capacity * sizeof(Char) >= (std::size_t{1} << 20) && capacity * sizeof(Char) < kLeap) {
      if (allocate(kLeap / sizeof(Char), used)) return true;
      PyErr_Clear();
    }
    if (allocate(capacity, used)) return true;
    begin_ = cur_ = end_ = nullptr;
    return false;
  }

  // Moves the text to a str (the one being written, grown, or a new one) of `capacity` characters;
  // false with a Python error set when memory runs out, the text left where it was.
  bool allocate(std::size_t capacity, std::size_t used) {
    if (text_ == nullptr) {
      PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(capacity), max_char());
      if (made == nullptr) return false;
      std::memcpy(PyUnicode_DATA(made), begin_, used * sizeof(Char));
      text_ = made;
    } else if (PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(capacity)) != 0) {
      return false;  // the str is unchanged; the destructor lets it go
    }
    begin_ = static_cast<Char*>(PyUnicode_DATA(text_));
    cur_ = begin_ + used;
    end_ = begin_ + capacity;
    return true;
  }

  Written ascii(const char* from, const char* to) {
    if (!reserve(static_cast<std::size_t>(to - from))) return Written::Refused;
    for (; from != to; ++from) *cur_++ = static_cast<Char>(*from);
    return Written::Done;
  }

  Written string(PyObject* text) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
      // The common case, with nothing to look up: ASCII fits every writer.
      const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
      const auto* data = reinterpret_cast<const Py_UCS1*>(reinterpret_cast<PyASCIIObject*>(text) + 1);
      if (!reserve(6 * length + 2)) return Written::Refused;
      *cur_++ = '"';
      if (!copy_plain(data, length) && !characters(data, length)) return Written::Refused;
      *cur_++ = '"';
      return Written::Done;
    }
    if (PyUnicode_READY(text) != 0) {
      PyErr_Clear();
      return Written::Refused;
    }
    const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(text);
    if (widest > max_char()) {
      needed_ = widest;
      return Written::Wider;
    }
    seen_ = std::max(seen_, widest);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    // Each character takes at most six ("\u001f"), with the two quotation marks.
    if (!reserve(6 * length + 2)) return Written::Refused;
    *cur_++ = '"';
    bool clean = true;
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        if (copy_plain(PyUnicode_1BYTE_DATA(text), length)) break;
        clean = characters(PyUnicode_1BYTE_DATA(text), length);
        break;
      case PyUnicode_2BYTE_KIND: clean = characters(PyUnicode_2BYTE_DATA(text), length); break;
      default: clean = characters(PyUnicode_4BYTE_DATA(text), length); break;
    }
    if (!clean) return Written::Refused;
    *cur_++ = '"';
    return Written::Done;
  }

  template <class Source>
  static bool plain(Source c) {
    return c >= 0x20 && c != '"' && c != '\\' && (sizeof(Source) == 1 || c < 0xD800 || c > 0xDFFF);
  }

#if defined(__SSE2__)
  // Stores the first `count` (8 or 16) characters of `bytes` at `out`, as wide as the text's.
  static void store(Char* out, __m128i bytes, int count) {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(Char) == 1) {
      if (count == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
      }
    } else if constexpr (sizeof(Char) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
      if (count == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
    } else {
      const __m128i low = _mm_unpacklo_epi8(bytes, zero);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
      if (count == 16) {
        const __m128i high = _mm_unpackhi_epi8(bytes, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
      }
    }
  }
#endif

  // ASCII text whose sixteen first bytes may all be read, even past its end.
  Written ascii16(const char* from, std::size_t length) {
#if defined(__SSE2__)
    if (length <= 16) {
      if (!reserve(16)) return Written::Refused;
      store(cur_, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), 16);
      cur_ += length;
      return Written::Done;
    }
#endif
    return ascii(from, from + length);
  }

  // Copies the one-byte characters of a str that needs no escape (most do not) at once, eight or
  // sixteen at a time, never reading past them; false, having copied nothing, for one that does.
  // Room was reserved.
  bool copy_plain(const Py_UCS1* from, std::size_t length) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    const __m128i zero = _mm_setzero_si128();
    // Latin-1 characters are plain here: only the quotation mark, the backslash and controls count.
    const auto special = [&](__m128i bytes) {
      return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                            _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes)));
    };
    if (length >= 8) {
      // Whole blocks, then the last eight again, overlapping what was written.
      std::size_t i = 0;
      for (; i + 16 <= length; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        if (special(bytes) != 0) return false;
        store(cur_ + i, bytes, 16);
      }
      for (; i < length; i += 8) {
        const std::size_t at = std::min(i, length - 8);
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + at));
        if ((special(bytes) & 0xFF) != 0) return false;
        store(cur_ + at, bytes, 8);
      }
      cur_ += length;
      return true;
    }
    if (length >= 4) {
      // The first four and the last four, overlapping.
      std::uint32_t head;
      std::uint32_t tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + length - 4, 4);
      const __m128i bytes = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(head)), _mm_cvtsi32_si128(static_cast<int>(tail)));
      if ((special(bytes) & 0xFF) != 0) return false;
      if constexpr (sizeof(Char) == 1) {
        std::memcpy(cur_, &head, 4);
        std::memcpy(cur_ + length - 4, &tail, 4);
      } else if constexpr (sizeof(Char) == 2) {
        const __m128i wide = _mm_unpacklo_epi8(bytes, zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cur_), wide);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cur_ + length - 4), _mm_srli_si128(wide, 8));
      } else {
        const __m128i wide = _mm_unpacklo_epi8(bytes, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cur_), _mm_unpacklo_epi16(wide, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cur_ + length - 4), _mm_unpackhi_epi16(wide, zero));
      }
      cur_ += length;
      return true;
    }
#endif
    for (std::size_t i = 0; i < length; ++i) {
      if (from[i] < 0x20 || from[i] == '"' || from[i] == '\\') return false;
    }
    for (std::size_t i = 0; i < length; ++i) cur_[i] = static_cast<Char>(from[i]);
    cur_ += length;
    return true;
  }

  // Copies characters with the escapes of the text writer; false at a surrogate (a str that is
  // not Unicode text, which the slow way refuses). Room was reserved.
  template <class Source>
  bool characters(const Source* from, std::size_t length) {
    const Source* const to = from + length;
    Char* out = cur_;
    while (from != to) {
      // Plain characters first, as many as follow one another.
      const Source* run = skip_plain_blocks(from, to);
      while (run != to && plain(*run)) ++run;
      if constexpr (sizeof(Source) == sizeof(Char)) {
        std::memcpy(out, from, static_cast<std::size_t>(run - from) * sizeof(Char));
        out += run - from;
        from = run;
      } else {
        for (; from != run; ++from) *out++ = static_cast<Char>(*from);
      }
      if (from == to) break;
      const Py_UCS4 c = *from++;
      if (c >= 0x20) {
        if (c != '"' && c != '\\') {
          cur_ = out;
          return false;  // a surrogate
        }
        *out++ = '\\';
        *out++ = static_cast<Char>(c);
        continue;
      }
      *out++ = '\\';
      switch (c) {
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          *out++ = 'u';
          *out++ = '0';
          *out++ = '0';
          *out++ = static_cast<Char>(kHex[c >> 4]);
          *out++ = static_cast<Char>(kHex[c & 15]);
        }
      }
    }
    cur_ = out;
    return true;
  }

  // Members in the order of their keys' code points, which is the byte order of their UTF-8.
  Written dict(PyObject* object, int depth) {
    if (depth + 1 >= kMaxNesting) return Written::Refused;
    // The members of every dict being written share one stack; this dict's start at `first`.
    const std::size_t first = members_.size();
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    PyObject* previous = nullptr;
    bool sorted = true;
    while (PyDict_Next(object, &position, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || PyUnicode_READY(key) != 0) {
        PyErr_Clear();
        return Written::Refused;
      }
      if (previous != nullptr && !str_less(previous, key)) sorted = false;
      previous = key;
      members_.emplace_back(key, value);
      __builtin_prefetch(value);  // its header is read soon; the walk is bound by such misses
    }
    const std::size_t last = members_.size();
    if (!sorted) {
      sort_members(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(),
                   [](const auto& a, const auto& b) { return str_less(a.first, b.first); });
    }
    if (!reserve(2)) return Written::Refused;
    *cur_++ = '{';
    for (std::size_t i = first; i < last; ++i) {
      // Read by index: the stack may grow (and move) while a member's value is written.
      const auto [name, member] = members_[i];
      if (const Written result = write_key(name, i > first); result != Written::Done) return result;
      // The value's own references keep it alive: the dict is not changed while it is written.
      if (const Written result = write(member, depth + 1); result != Written::Done) return result;
    }
    members_.resize(first);
    if (!reserve(1)) return Written::Refused;
    *cur_++ = '}';
    return Written::Done;
  }

  // A key and its colon, as written the first time the key object was met: keys repeat (often the
  // very same objects, within a text and from one text to the next), and copying their text costs
  // less than escaping it. The memo holds a reference to each key it keeps, so a key found there is
  // the very object written before, and a str does not change. `comma`: a comma goes first.
  Written write_key(PyObject* name, bool comma) {
    KeyMemo& memo = memo_;
    typename KeyMemo::Slot& slot = memo.slots[(reinterpret_cast<std::uintptr_t>(name) >> 4) % KeyMemo::kSlots];
    // A key kept by a writer of Latin-1 text does not fit one of ASCII text.
    if (slot.key == name && slot.widest <= max_char()) {
      if (!reserve(std::max<std::size_t>(slot.length, KeyMemo::kBlock) + 1)) return Written::Refused;
      seen_ = std::max(seen_, slot.widest);
      *cur_ = ',';
      cur_ += comma ? 1 : 0;
      const Char* from = memo.text + slot.offset;
      if (slot.length <= KeyMemo::kBlock) {
        std::memcpy(cur_, from, KeyMemo::kBlock * sizeof(Char));
      } else {
        std::memcpy(cur_, from, slot.length * sizeof(Char));
      }
      cur_ += slot.length;
      return Written::Done;
    }
    if (comma) {
      if (!reserve(1)) return Written::Refused;
      *cur_++ = ',';
    }
    const auto start = static_cast<std::size_t>(cur_ - begin_);
    if (const Written result = string(name); result != Written::Done) return result;
    if (!reserve(1)) return Written::Refused;
    *cur_++ = ':';
    const auto length = static_cast<std::size_t>(cur_ - begin_) - start;
    if (length > KeyMemo::kRoom) return Written::Done;
    if (memo.used + length > KeyMemo::kRoom) memo.forget();
    std::memcpy(memo.text + memo.used, begin_ + start, length * sizeof(Char));
    Py_INCREF(name);
    PyObject* const kept = slot.key;
    slot = {name, PyUnicode_IS_COMPACT_ASCII(name) ? Py_UCS4{0x7F} : PyUnicode_MAX_CHAR_VALUE(name),
            static_cast<std::uint32_t>(memo.used), static_cast<std::uint32_t>(length)};
    memo.used += length;
    // An exact str runs no code when it goes; the dicts being written hold their own references.
    Py_XDECREF(kept);
    return Written::Done;
  }

  struct KeyMemo {
    static constexpr std::size_t kSlots = 256;
    static constexpr std::size_t kRoom = 8192;  // characters of remembered text
    static constexpr std::size_t kBlock = 32 / sizeof(Char);  // copied whole, for short keys
    struct Slot {
      PyObject* key = nullptr;  // a reference of the memo's own
      Py_UCS4 widest = 0;
      std::uint32_t offset = 0;
      std::uint32_t length = 0;
    };
    // Lets every key go, when the room for their text is full.
    void forget() {
      for (Slot& slot : slots) {
        Py_XDECREF(slot.key);
        slot = {};
      }
      used = 0;
    }
    Slot slots[kSlots];
    Char text[kRoom + kBlock] = {};
    std::size_t used = 0;
  };

  // One per character width, used with the interpreter lock held by one writer at a time.
  static KeyMemo& key_memo() {
    static KeyMemo* memo = new KeyMemo();
    return *memo;
  }

  bool latin1_;
  bool guessed_;
  PyObject* text_ = nullptr;
  Char* begin_;
  Char* cur_;
  Char* end_;
  Py_UCS4 needed_ = 0;
  Py_UCS4 seen_ = 0x7F;  // the widest form of str written: the text's needs no wider
  std::vector<std::pair<PyObject*, PyObject*>>& members_;
  KeyMemo& memo_;
};

// The fast writer's str, starting over with wider characters as the text needs them; null with
// no Python error set when it refuses the object, null with the error set when memory ran out.
PyObject* write_str(PyObject* object) {
  // Texts made one after another tend to be alike: a small one starts as wide as the last small one
  // was, so that it seldom starts over.
  static Py_UCS4 last_small = 0x7F;
  Py_UCS4 widest = last_small;
  bool guessed = widest > 0x7F;
  for (;;) {
    bool outgrew = false;
    auto attempt = [&](auto& writer) -> PyObject* {
      switch (writer.write(object, 0)) {
        case Written::Done: return writer.finish();
        case Written::Wider: widest = writer.needed(); return nullptr;
        case Written::Refused: outgrew = writer.outgrew_guess(); return nullptr;
      }
      return nullptr;
    };
    const Py_UCS4 before = widest;
    PyObject* made = nullptr;
    if (widest <= 0xFF) {
      StrWriter<Py_UCS1> writer(widest > 0x7F, guessed);
      made = attempt(writer);
    } else if (widest <= 0xFFFF) {
      StrWriter<Py_UCS2> writer(false, guessed);
      made = attempt(writer);
    } else {
      StrWriter<Py_UCS4> writer(false, guessed);
      made = attempt(writer);
    }
    if (made != nullptr) {
      if (PyUnicode_GET_LENGTH(made) <= static_cast<Py_ssize_t>(4096)) last_small = PyUnicode_MAX_CHAR_VALUE(made);
      return made;
    }
    if (outgrew) {
      widest = 0x7F;
    } else if (widest == before) {
      return nullptr;
    }
    guessed = false;
  }
}

// Short strs that repeat as values (types, roles, names) are kept like keys, in a table of their own
// so that values seen once do not push keys out.
constexpr std::size_t kLongestCachedValue = 16;

KeyCache& value_cache() {
  static KeyCache* cache = new KeyCache();
  return *cache;
}

// Reads JSON straight from the characters of a str (one, two or four bytes each, as the str holds
// them), making the Python objects as it goes: no UTF-8 copy of the text, no tree. It takes only
// what it is sure of; at anything else (a syntax error, a lone surrogate, a number out of range,
// nesting too deep) it gives up, and the caller reads the text the full way, which makes the value
// or raises the reader's exact error.
template <class C>
class StrReader {
 public:
  StrReader(const C* begin, const C* end, BuildStack& storage)
      : p_(begin), end_(end), keys_(key_cache()), values_(value_cache()), stack_(storage.values),
        text_(storage.text) {
    stack_.clear();
  }
  StrReader(const StrReader&) = delete;
  StrReader& operator=(const StrReader&) = delete;
  ~StrReader() {
    for (PyObject* object : stack_) Py_DECREF(object);
    stack_.clear();
    // Kept for the next document, but not the room a rare huge one needed.
    if (text_.capacity() > kKeptCapacity) std::vector<Py_UCS4>().swap(text_);
    if (stack_.capacity() > kKeptCapacity) std::vector<PyObject*>().swap(stack_);
  }

  // The value, or null: with a Python error set when one occurred, without when it gave up.
  PyObject* read() {
    PyObject* value = value_at(0);
    if (value == nullptr) return nullptr;
    skip_space();
    if (p_ != end_) {
      Py_DECREF(value);
      return nullptr;
    }
    return value;
  }

 private:
  static bool is_digit(C c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    // Mostly there is none, or one blank (common writers put one after commas and colons).
    if (p_ != end_ && *p_ > ' ') return;
    if (end_ - p_ >= 2 && p_[0] == ' ' && p_[1] > ' ') {
      ++p_;
      return;
    }
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Null (a Python error set, or none when it gives up), or the object, pushed onto the stack.
  bool push(PyObject* object) {
    if (object == nullptr) return false;
    if (stack_.size() == stack_.capacity()) [[unlikely]] make_room(object);
    stack_.push_back(object);  // there is room: cannot throw
    return true;
  }

  [[gnu::noinline]] void make_room(PyObject* pushed) {
    try {
      stack_.reserve(2 * stack_.size() + 64);
    } catch (...) {
      Py_DECREF(pushed);
      throw;
    }
  }

  PyObject* value_at(int depth) {
    skip_space();
    if (p_ == end_) return nullptr;
    switch (*p_) {
      case '"': ++p_; return string(false);
      case '{': return object(depth);
      case '[': return array(depth);
      case 't': return literal("true", Py_True);
      case 'f': return literal("false", Py_False);
      case 'n': return literal("null", Py_None);
      default: return number();
    }
  }

  template <std::size_t N>
  PyObject* literal(const char (&word)[N], PyObject* value) {
    if (static_cast<std::size_t>(end_ - p_) < N - 1) return nullptr;
    for (std::size_t i = 0; i < N - 1; ++i) {
      if (p_[i] != static_cast<C>(word[i])) return nullptr;
    }
    p_ += N - 1;
    Py_INCREF(value);
    return value;
  }

  PyObject* array(int depth) {
    if (depth + 1 >= kMaxNesting) return nullptr;
    ++p_;
    const std::size_t start = stack_.size();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return PyList_New(0);
    }
    for (;;) {
      if (!push(value_at(depth + 1))) return nullptr;
      skip_space();
      if (p_ == end_) return nullptr;
      if (*p_ == ']') break;
      if (*p_ != ',') return nullptr;
      ++p_;
    }
    ++p_;
    const std::size_t count = stack_.size() - start;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) return nullptr;
    // The list takes the stack's references.
    std::memcpy(reinterpret_cast<PyListObject*>(list)->ob_item, &stack_[start], count * sizeof(PyObject*));
    stack_.resize(start);
    return list;
  }

  PyObject* object(int depth) {
    if (depth + 1 >= kMaxNesting) return nullptr;
    ++p_;
    const std::size_t start = stack_.size();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return PyDict_New();
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return nullptr;
      ++p_;
      if (!push(string(true))) return nullptr;
      skip_space();
      if (p_ == end_ || *p_ != ':') return nullptr;
      ++p_;
      if (!push(value_at(depth + 1))) return nullptr;
      skip_space();
      if (p_ == end_) return nullptr;
      if (*p_ == '}') break;
      if (*p_ != ',') return nullptr;
      ++p_;
      skip_space();
    }
    ++p_;
    PyObject* dict = sorted_dict(&stack_[start], (stack_.size() - start) / 2);
    for (std::size_t i = start; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.resize(start);
    return dict;
  }

  // After the opening quotation mark. Short ASCII strings without escapes, the most common by far,
  // are taken here; the rest out of line, so that this stays small enough to inline.
  PyObject* string(bool key) {
#if defined(__SSE2__)
    if constexpr (sizeof(C) <= 2) {
      if (end_ - p_ >= 16) {
        const Block block = look(p_);
        if (block.special != 0) {
          const auto offset = static_cast<unsigned>(__builtin_ctz(block.special));
          if (p_[offset] == '"' && (block.wide & ((1u << offset) - 1)) == 0) {
            p_ += offset + 1;
            const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i text = _mm_and_si128(block.bytes, _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(offset)), index));
            return (key ? keys_ : values_).get_short(text, offset);
          }
        }
      }
    }
#endif
    return any_string(key);
  }

  [[gnu::noinline]] PyObject* any_string(bool key) {
    const C* const start = p_;
    const C* from = p_;  // where the careful way goes on: what lies before is plain
#if defined(__SSE2__)
    // Most strings are ASCII without escapes: sixteen characters are looked at at a time up to the
    // first that may need attention. When that is the closing quotation mark and all before it is
    // ASCII, the str is made from them straight: a short one from the very registers, narrowed.
    if constexpr (sizeof(C) <= 2) {
      unsigned wide = 0;
      while (end_ - from >= 16) {
        const Block block = look(from);
        if (block.special == 0) {
          wide |= block.wide;
          from += 16;
          continue;
        }
        const auto offset = static_cast<unsigned>(__builtin_ctz(block.special));
        wide |= block.wide & ((1u << offset) - 1);
        if (from[offset] == '"' && wide == 0) {
          const C* const stop = from + offset;
          p_ = stop + 1;
          if (from == start) {
            const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i text = _mm_and_si128(block.bytes, _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(offset)), index));
            return (key ? keys_ : values_).get_short(text, offset);
          }
          return ascii_string(start, stop, key);
        }
        from += offset;
        break;
      }
    }
#endif
    p_ = plain_run(from);
    if (p_ == end_) return nullptr;
    if (*p_ == '\\') return escaped(start);
    if (*p_ != '"') return nullptr;  // a control character or a lone surrogate
    const C* const stop = p_++;
    return make(start, stop, key);
  }

#if defined(__SSE2__)
  // Of sixteen characters: those that may need attention in a string (a quotation mark, a
  // backslash, a control character; for two-byte ones also any from 0x8000 up, as the compare is
  // signed, which then only go the careful way) and those that are not ASCII, a bit each; and
  // the characters narrowed to bytes (right where they are ASCII).
  struct Block {
    unsigned special;
    unsigned wide;
    __m128i bytes;
  };

  static Block look(const C* at) {
    if constexpr (sizeof(C) == 1) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                         _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes));
      return {static_cast<unsigned>(_mm_movemask_epi8(marks)), static_cast<unsigned>(_mm_movemask_epi8(bytes)), bytes};
    } else {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8));
      const auto marks = [](__m128i chars) {
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(chars, _mm_set1_epi16('"')), _mm_cmpeq_epi16(chars, _mm_set1_epi16('\\'))),
                            _mm_cmplt_epi16(chars, _mm_set1_epi16(0x20)));
      };
      const auto ascii = [](__m128i chars) {
        return _mm_cmpeq_epi16(_mm_and_si128(chars, _mm_set1_epi16(static_cast<short>(0xFF80))), _mm_setzero_si128());
      };
      return {static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(marks(low), marks(high)))),
              ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii(low), ascii(high)))) & 0xFFFF,
              _mm_packus_epi16(low, high)};
    }
  }

  // The ASCII string [from, to) of sixteen characters or more, all of whose blocks of sixteen
  // (the last one ending at `to`) were looked at.
  PyObject* ascii_string(const C* from, const C* to, bool key) {
    const auto length = static_cast<std::size_t>(to - from);
    if (key && length <= KeyCache::kLongestKey) {
      char ascii[KeyCache::kLongestKey];
      narrow(from, length, ascii);
      return keys_.get(std::string_view(ascii, length), true);
    }
    PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (made != nullptr) narrow(from, length, PyUnicode_DATA(made));
    return made;
  }

  // The `length` (sixteen or more) ASCII characters from `from` as bytes at `out`.
  static void narrow(const C* from, std::size_t length, void* out) {
    auto* bytes = static_cast<char*>(out);
    for (std::size_t i = 0;; i += 16) {
      const std::size_t at = std::min(i, length - 16);  // the last block overlaps the one before
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + at), look(from + at).bytes);
      if (at == length - 16) break;
    }
  }
#endif

  // The end of the characters from `from` on that stand for themselves in a JSON string.
  const C* plain_run(const C* from) const {
    from = skip_plain_blocks(from, end_);
    while (from != end_ && *from >= 0x20 && *from != '"' && *from != '\\' && !is_surrogate(*from)) ++from;
    return from;
  }

  static bool is_surrogate(C c) {
    if constexpr (sizeof(C) == 1) {
      static_cast<void>(c);
      return false;
    } else {
      return c >= 0xD800 && c <= 0xDFFF;
    }
  }

  // The str of the characters [from, to), which hold no escape.
  PyObject* make(const C* from, const C* to, bool key) {
    const auto length = static_cast<std::size_t>(to - from);
    C widest = 0;
    for (const C* c = from; c != to; ++c) widest |= *c;
    if (widest < 0x80) {
      KeyCache& cache = key ? keys_ : values_;
      if (length <= (key ? KeyCache::kLongestKey : kLongestCachedValue)) {
        if constexpr (sizeof(C) == 1) {
          return cache.get(std::string_view(reinterpret_cast<const char*>(from), length), true);
        } else {
          char ascii[KeyCache::kLongestKey];
          std::size_t i = 0;
#if defined(__SSE2__)
          if constexpr (sizeof(C) == 2) {
            // Sixteen at a time where the text goes on that far (what follows the string is not
            // used): the cache then reads whole words of what one store wrote.
            for (; i < length && end_ - (from + i) >= 16; i += 16) {
              const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
              const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 8));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(ascii + i), _mm_packus_epi16(low, high));
            }
          }
#endif
          for (; i < length; ++i) ascii[i] = static_cast<char>(from[i]);
          return cache.get(std::string_view(ascii, length), true);
        }
      }
      PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
      if (made == nullptr) return nullptr;
      auto* out = static_cast<Py_UCS1*>(PyUnicode_DATA(made));
      if constexpr (sizeof(C) == 1) {
        std::memcpy(out, from, length);
      } else {
        for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<Py_UCS1>(from[i]);
      }
      return made;
    }
    return PyUnicode_FromKindAndData(kind(), from, static_cast<Py_ssize_t>(length));
  }

  static constexpr int kind() {
    if constexpr (sizeof(C) == 1) return PyUnicode_1BYTE_KIND;
    if constexpr (sizeof(C) == 2) return PyUnicode_2BYTE_KIND;
    return PyUnicode_4BYTE_KIND;
  }

  // A string with escapes, from its first character; `p_` is on the first backslash.
  PyObject* escaped(const C* start) {
    text_.assign(start, p_);
    for (;;) {
      const C c = *p_;
      if (c == '"') break;
      if (c == '\\') {
        ++p_;
        if (!escape()) return nullptr;
      } else {
        const C* run = plain_run(p_);
        if (run == p_) return nullptr;  // a control character or a lone surrogate
        text_.insert(text_.end(), p_, run);
        p_ = run;
      }
      if (p_ == end_) return nullptr;
    }
    ++p_;
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text_.data(), static_cast<Py_ssize_t>(text_.size()));
  }

  // After the backslash: appends the character it stands for.
  bool escape() {
    if (p_ == end_) return false;
    const C c = *p_++;
    if (const int plain = platform::json::short_escape_value(c); plain >= 0) {
      text_.push_back(static_cast<Py_UCS4>(plain));
      return true;
    }
    if (c != 'u') return false;
    Py_UCS4 unit = 0;
    if (!hex(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      Py_UCS4 low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    text_.push_back(unit);
    return true;
  }

  bool hex(Py_UCS4& unit) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int digit = platform::hex_digit_value(*p_++);
      if (digit < 0) return false;
      unit = (unit << 4) | static_cast<Py_UCS4>(digit);
    }
    return true;
  }

  // Integers that fit neither 64-bit form are floats; so are unsigned ones from 2^63 up, as every
  // conversion of a JSON value gives.
  PyObject* number() {
    const C* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return nullptr;
    const C* const digits = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return nullptr;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const C* const integer_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return nullptr;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return nullptr;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // Up to 19 digits always fit 64 bits unsigned.
    if (!is_float && integer_end - digits <= 19) {
      std::uint64_t magnitude = 0;
      for (const C* d = digits; d != integer_end; ++d) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
      if (!negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return PyFloat_FromDouble(static_cast<double>(magnitude));
        return PyLong_FromUnsignedLongLong(magnitude);
      }
      if (magnitude <= (std::uint64_t{1} << 63)) return PyLong_FromLongLong(static_cast<std::int64_t>(0 - magnitude));
    }
    // Longer integers, and floats: as the reader takes them.
    char buffer[64] = {};
    const auto length = static_cast<std::size_t>(p_ - start);
    if (length > sizeof buffer) return nullptr;
    for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(start[i]);
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const char* from = buffer + (negative ? 1 : 0);
      const char* to = buffer + (integer_end - start);
      if (std::from_chars(from, to, magnitude).ec == std::errc() && !negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return PyFloat_FromDouble(static_cast<double>(magnitude));
        return PyLong_FromUnsignedLongLong(magnitude);
      }
    }
    double value = 0;
    if (std::from_chars(buffer, buffer + length, value).ec != std::errc()) return nullptr;
    return PyFloat_FromDouble(value);
  }

  static constexpr std::size_t kKeptCapacity = 65536;

  const C* p_;
  const C* const end_;
  KeyCache& keys_;
  KeyCache& values_;
  std::vector<PyObject*>& stack_;
  std::vector<Py_UCS4>& text_;
};

// `StrReader` over the characters of `text`: the value, or null with a Python error set, or null
// without when the text must be read the full way.
PyObject* read_str(PyObject* text, BuildStack& storage) {
  if (PyUnicode_READY(text) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  const void* data = PyUnicode_DATA(text);
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  auto read = [&](const auto* characters) {
    StrReader reader(characters, characters + length, storage);
    return reader.read();
  };
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return read(static_cast<const Py_UCS1*>(data));
    case PyUnicode_2BYTE_KIND: return read(static_cast<const Py_UCS2*>(data));
    default: return read(static_cast<const Py_UCS4*>(data));
  }
}

// The one argument of a module function called straight by the interpreter (positional or by
// keyword `name`), or null with a TypeError set. A general binding's dispatch would cost as much
// as converting a small document.
PyObject* only_argument(const char* function, const char* name, PyObject* const* args, Py_ssize_t count,
                        PyObject* keywords) {
  const Py_ssize_t named = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
  if (count + named != 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", function, count + named);
    return nullptr;
  }
  if (named == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(keywords, 0), name) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                 PyTuple_GET_ITEM(keywords, 0));
    return nullptr;
  }
  return args[0];
}

// Runs `body` with C++ failures raised as the Python exceptions they stand for.
template <class Body>
PyObject* raising(Body&& body) {
  try {
    return body();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const py::builtin_exception& error) {
    error.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

PyObject* to_json(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
  PyObject* obj = only_argument("to_json", "obj", args, count, keywords);
  if (obj == nullptr) return nullptr;
  return raising([&]() -> PyObject* {
    if (PyObject* made = write_str(obj)) return made;
    if (PyErr_Occurred()) return nullptr;
    std::string text;
    platform::json::TextOutput(text).value(pyobject_to_value(obj));
    return py::str(text).release().ptr();
  });
}

PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
  PyObject* json_str = only_argument("from_json", "json_str", args, count, keywords);
  if (json_str == nullptr) return nullptr;
  return raising([&]() -> PyObject* {
    if (!PyUnicode_Check(json_str)) throw argument_type_error(json_str, "json_str", "str");
    // New objects cannot form a cycle, so the collector has nothing to find while they are
    // made; left on, it would walk the growing document again and again.
    struct CollectorPause {
      int was_enabled = PyGC_Disable();
      ~CollectorPause() {
        if (was_enabled) PyGC_Enable();
      }
    } pause;
    // Nothing run while a document is built can call back in; a second stack stands ready all
    // the same.
    static BuildStack shared;
    BuildStack own;
    BuildStack& storage = shared.busy ? own : shared;
    storage.busy = true;
    struct Release {
      BuildStack& storage;
      ~Release() { storage.busy = false; }
    } release{storage};
    if (PyObject* made = read_str(json_str, storage)) return made;
    if (PyErr_Occurred()) return nullptr;
    // The text's UTF-8 is only made here: a str of wider characters would otherwise keep a copy.
    platform::json::TextInput in(str_argument(json_str, "json_str"));
    PyBuilder builder(storage);
    if (!in.read_into(builder) || !in.finish()) throw py::value_error(in.error().message());
    return builder.take();
  });
}

py::object make_module_function(py::module_& module, PyMethodDef& definition) {
  PyObject* made = PyCFunction_NewEx(&definition, nullptr, module.attr("__name__").ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

PyMethodDef to_json_definition{"to_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_json)),
                               METH_FASTCALL | METH_KEYWORDS,
                               "to_json(obj)\n--\n\nConvert a Python object to a JSON string."};
PyMethodDef from_json_definition{"from_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_json)),
                                 METH_FASTCALL | METH_KEYWORDS,
                                 "from_json(json_str)\n--\n\nParse a JSON string into a Python object."};

}  // namespace

py::object make_to_json(py::module_& module) { return make_module_function(module, to_json_definition); }
py::object make_from_json(py::module_& module) { return make_module_function(module, from_json_definition); }

}  // namespace bindings
