#include "bindings/from_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bindings/arguments.hpp"
#include "bindings/fast_function.hpp"
#include "bindings/key_order.hpp"
#include "bindings/plain_chars.hpp"
#include "platform/ascii.hpp"
#include "platform/json/json.hpp"
#include "platform/json/nesting.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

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
    // Deeper than the full reader reads: left to it, which refuses it.
    if (depth + 1 > platform::json::kMaxNesting) return nullptr;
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
    if (depth + 1 > platform::json::kMaxNesting) return nullptr;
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

PyMethodDef from_json_definition{"from_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_json)),
                                 METH_FASTCALL | METH_KEYWORDS,
                                 "from_json(json_str)\n--\n\nParse a JSON string into a Python object."};


}  // namespace

py::object make_from_json(py::module_& module) { return make_module_function(module, from_json_definition); }

}  // namespace bindings
