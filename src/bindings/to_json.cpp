#include "bindings/to_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bindings/fast_function.hpp"
#include "bindings/key_order.hpp"
#include "bindings/plain_chars.hpp"
#include "bindings/value_conv.hpp"
#include "platform/json/json.hpp"
#include "platform/json/nesting.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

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
      // Deeper than the reader reads: left to the conversion, which raises the error.
      if (depth + 1 > platform::json::kMaxNesting) return Written::Refused;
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
    if (depth + 1 > platform::json::kMaxNesting) return Written::Refused;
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

PyMethodDef to_json_definition{"to_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_json)),
                               METH_FASTCALL | METH_KEYWORDS,
                               "to_json(obj)\n--\n\nConvert a Python object to a JSON string."};

}  // namespace

py::object make_to_json(py::module_& module) { return make_module_function(module, to_json_definition); }

}  // namespace bindings
