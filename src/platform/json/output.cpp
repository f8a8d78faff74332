#include "platform/json/output.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/plain_bytes.hpp"
#include "platform/utf8.hpp"

namespace platform::json {
namespace {

// Lays out the shortest digits of a float: plain decimal notation while the decimal point stays
// within `max_point` digits of the first digit and no more than `max_leading_zeros` zeros follow
// the point, exponent notation otherwise. An integral value keeps ".0" so it reads back as a float.
// Writes at most 40 bytes to `out` and returns the end.
char* lay_out_float(char* out, const char* scientific, const char* end, int max_point, int max_leading_zeros) {
  const char* p = scientific;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[32];
  int count = 0;
  while (p != end && *p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p != end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  auto copy = [&](const char* from, int length) {
    std::memcpy(out, from, static_cast<std::size_t>(length));
    out += length;
  };
  auto zeros = [&](int length) {
    std::memset(out, '0', static_cast<std::size_t>(length));
    out += length;
  };
  if (count <= point && point <= max_point) {
    copy(digits, count);
    zeros(point - count);
    copy(".0", 2);
  } else if (0 < point && point <= max_point) {
    copy(digits, point);
    *out++ = '.';
    copy(digits + point, count - point);
  } else if (-max_leading_zeros < point && point <= 0) {
    copy("0.", 2);
    zeros(-point);
    copy(digits, count);
  } else {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      copy(digits + 1, count - 1);
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, point - 1).ptr;
  }
  return out;
}

// 0: copied as is; 1: two-character escape; 2: \u00xx; 3: start of a multi-byte UTF-8 sequence
// (or an invalid byte), checked.
constexpr std::array<std::uint8_t, 256> kEscapeClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 2;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) table[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 3;
  return table;
}();

char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    default: return 't';
  }
}

}  // namespace

namespace {

template <class Float>
char* format_float(char* out, Float value, int max_point, int max_leading_zeros) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return lay_out_float(out, buffer, result.ptr, max_point, max_leading_zeros);
}

}  // namespace

char* format_float64(char* out, double value) { return format_float(out, value, 16, 5); }
void append_float64(std::string& out, double value) { TextOutput(out).float64(value); }
void append_float32(std::string& out, float value) { TextOutput(out).float32(value); }
void append_string(std::string& out, std::string_view value) { TextOutput(out).string(value); }

QuotedText::QuotedText(std::string_view text) : text_(text) {
  append_string(quoted_, text);
  quoted_size_ = quoted_.size();
  quoted_.push_back(':');
  quoted_.append(16, '\0');
}

namespace {

struct Escaped {
  const char* read;  // where reading stopped: at or just after `stop`
  char* written;
};

// Copies the plain bytes from `p` on to `w`, up to the first byte that needs attention (a
// quotation mark, backslash, control character or non-ASCII byte) or `stop`, and returns how
// many there were. Blocks are stored before they are checked, so `w` may be written up to 16
// bytes past the plain ones; `value_start` is where the string starts, which a short last block
// may be read back into.
inline std::size_t copy_plain_bytes(const char* value_start, const char* p, const char* stop, char* w) {
  const char* const from = p;
#if defined(__SSE2__)
  while (stop - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
    const unsigned mask = special_byte_mask(bytes);
    if (mask != 0) return static_cast<std::size_t>(p - from) + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
    w += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time; when fewer are left, the last eight of the string, shifted down to
    // the ones left.
  while (stop - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    std::memcpy(w, &word, 8);
    const std::uint64_t special = special_bytes(word);
    if (special != 0) return static_cast<std::size_t>(p - from) + static_cast<std::size_t>(__builtin_ctzll(special) / 8);
    p += 8;
    w += 8;
  }
  const auto left = static_cast<std::size_t>(stop - p);
  if (left == 0) return static_cast<std::size_t>(p - from);
  if (p - value_start >= static_cast<std::ptrdiff_t>(8 - left)) {
    std::uint64_t word;
    std::memcpy(&word, stop - 8, 8);
    word >>= 8 * (8 - left);  // the bytes left, first in memory order; zeros above them
    std::memcpy(w, &word, 8);
    const std::uint64_t special = special_bytes(word) & (kEveryByteHigh >> (8 * (8 - left)));
    if (special == 0) return static_cast<std::size_t>(stop - from);
    return static_cast<std::size_t>(p - from) + static_cast<std::size_t>(__builtin_ctzll(special) / 8);
  }
  }
  while (p < stop && kEscapeClass[static_cast<unsigned char>(*p)] == 0) *w++ = *p++;
  return static_cast<std::size_t>(p - from);
}

// Writes the escaped form of the bytes of `value` from `p` to `stop` to `w`; a UTF-8 sequence
// that starts before `stop` is taken whole. `w` has room for six bytes per byte read and 16 more.
Escaped escape_bytes(std::string_view value, const char* p, const char* stop, char* w) {
  while (p < stop) {
    const std::size_t plain = copy_plain_bytes(value.data(), p, stop, w);
    p += plain;
    w += plain;
    if (p >= stop) break;
    const auto c = static_cast<unsigned char>(*p);
    switch (kEscapeClass[c]) {
      case 1:
        w[0] = '\\';
        w[1] = short_escape(c);
        w += 2;
        ++p;
        break;
      case 2: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char sequence[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(w, sequence, 6);
        w += 6;
        ++p;
        break;
      }
      default: {
        // Text from tools and files reaches here unchecked; written as it is, one stray byte would
        // make the whole document unreadable, so each invalid sequence becomes U+FFFD.
        const DecodedChar decoded = decode_utf8(value, static_cast<std::size_t>(p - value.data()));
        if (decoded.valid) {
          for (std::size_t i = 0; i < decoded.length; ++i) w[i] = p[i];
          w += decoded.length;
        } else {
          std::memcpy(w, "\xEF\xBF\xBD", 3);
          w += 3;
        }
        p += decoded.length;
        break;
      }
    }
  }
  return {p, w};
}

}  // namespace

void TextOutput::quoted(std::string_view text) {
  // Escaped a piece at a time: room for the worst case of a whole long string would be six
  // times its size.
  constexpr std::size_t kPiece = 4096;
  const char* p = text.data();
  const char* const end = p + text.size();
  room(1);
  *w_++ = '"';
  do {
    const char* stop = p + std::min<std::size_t>(kPiece, static_cast<std::size_t>(end - p));
    // Six bytes per byte, three more bytes of a sequence across `stop`, the blocks stored ahead
    // of their check, and the closing quotation mark.
    room(6 * static_cast<std::size_t>(stop - p) + 32);
    const Escaped done = escape_bytes(text, p, stop, w_);
    p = done.read;
    w_ = done.written;
  } while (p < end);
  *w_++ = '"';
}

TextOutput::TextOutput(std::string& buffer, Layout layout) : out_(buffer), pretty_(layout == Layout::Pretty) {
  const std::size_t used = out_.size();
  out_.resize_and_overwrite(out_.capacity(), [](char*, std::size_t size) { return size; });
  w_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

TextOutput::~TextOutput() { out_.resize(static_cast<std::size_t>(w_ - out_.data())); }

void TextOutput::grow(std::size_t size) {
  constexpr std::size_t kLeastGrowth = 64;
  // Past a megabyte the storage grows fourfold rather than twofold: the pages of new storage are
  // faulted in as they are first written, which can cost as much as the writing, and each growth
  // copies the text; the part of the storage not yet written costs only address space.
  constexpr std::size_t kLargeStorage = std::size_t{1} << 20;
  const auto used = static_cast<std::size_t>(w_ - out_.data());
  const std::size_t factor = out_.capacity() >= kLargeStorage ? 4 : 2;
  // Only the text is carried over into the larger storage. A write larger than the growth (kept
  // text copied in whole) gets room to spare past it, or the next small write would copy it again.
  const std::size_t wanted = used + std::max(size, kLeastGrowth);
  out_.resize(used);
  out_.reserve(std::max(wanted + wanted / 2, factor * out_.capacity()));
  out_.resize_and_overwrite(out_.capacity(), [](char*, std::size_t all) { return all; });
  w_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void TextOutput::line_break(std::size_t size) {
  const std::size_t indent = 2 * static_cast<std::size_t>(depth_);
  room(1 + indent + size);
  *w_++ = '\n';
  std::memset(w_, ' ', indent);
  w_ += indent;
}

void TextOutput::pretty_separator(std::size_t size) {
  if (after_key_) {
    after_key_ = false;
    room(size);
    return;
  }
  if (depth_ == 0) {
    room(size);
    return;
  }
  room(1);
  if (comma_) *w_++ = ',';
  line_break(size);
}

namespace {

// A float's text, or null when it is not finite.
template <class Float>
char* format_or_null(char* out, Float value, int max_point, int max_leading_zeros) {
  if (std::isfinite(value)) return format_float(out, value, max_point, max_leading_zeros);
  std::memcpy(out, "null", 4);
  return out + 4;
}

}  // namespace

void TextOutput::float64(double value) {
  begin(kFloatTextSize);
  w_ = format_or_null(w_, value, 16, 5);
  end_value();
}

void TextOutput::float32(float value) {
  begin(kFloatTextSize);
  w_ = format_or_null(w_, value, 13, 6);
  end_value();
}

void TextOutput::value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      null();
      return;
    case Value::value_t::boolean:
      boolean(value.get<bool>());
      return;
    case Value::value_t::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      signed_integer(value.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      float64(value.get<double>());
      return;
    case Value::value_t::string:
      string(value.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      begin_array();
      for (const Value& element : value.get_ref<const Value::array_t&>()) this->value(element);
      end_array();
      return;
    case Value::value_t::object:
      begin_object();
      for (const auto& [member_key, member] : value.get_ref<const Value::object_t&>()) {
        key(member_key);
        this->value(member);
      }
      end_object();
      return;
    case Value::value_t::binary:
      null();
      return;
  }
}

ValueOutput::ValueOutput() = default;

Value& ValueOutput::slot() {
  if (open_.empty()) return root_;
  Value& container = *open_.back();
  if (container.is_array()) {
    container.get_ref<Value::array_t&>().emplace_back();
    return container.get_ref<Value::array_t&>().back();
  }
  return container.get_ref<Value::object_t&>()[pending_key_];
}

void ValueOutput::null() { slot() = nullptr; }
void ValueOutput::boolean(bool value) { slot() = value; }
void ValueOutput::unsigned_integer(std::uint64_t value) { slot() = value; }

void ValueOutput::signed_integer(std::int64_t value) {
  if (value >= 0) {
    slot() = static_cast<std::uint64_t>(value);
  } else {
    slot() = value;
  }
}

void ValueOutput::float64(double value) {
  if (std::isfinite(value)) {
    slot() = value;
  } else {
    slot() = nullptr;
  }
}

void ValueOutput::float32(float value) { float64(static_cast<double>(value)); }
void ValueOutput::string(std::string_view value) { slot() = std::string(value); }

void ValueOutput::begin_array() {
  Value& target = slot();
  target = Value::array();
  open_.push_back(&target);
}

void ValueOutput::begin_object() {
  Value& target = slot();
  target = Value::object();
  open_.push_back(&target);
}

void ValueOutput::end_array() { open_.pop_back(); }
void ValueOutput::end_object() { open_.pop_back(); }
void ValueOutput::key(std::string_view key) { pending_key_.assign(key); }
void ValueOutput::value(const Value& value) { slot() = value; }

namespace {

// Integers are one kind, held signed or unsigned: a non-negative number built in code from a
// signed integer is the number that its text reads back as, unsigned.
bool is_integer(const Value& value) {
  return value.type() == Value::value_t::number_integer || value.type() == Value::value_t::number_unsigned;
}

bool same_integer(const Value& left, const Value& right) {
  const bool left_negative = left.is_number_integer() && !left.is_number_unsigned() && left.get<std::int64_t>() < 0;
  const bool right_negative = right.is_number_integer() && !right.is_number_unsigned() && right.get<std::int64_t>() < 0;
  if (left_negative || right_negative) {
    return left_negative && right_negative && left.get<std::int64_t>() == right.get<std::int64_t>();
  }
  return left.get<std::uint64_t>() == right.get<std::uint64_t>();
}

}  // namespace

bool same(const Value& left, const Value& right) {
  if (is_integer(left) && is_integer(right)) return same_integer(left, right);
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case Value::value_t::array: {
      const auto& a = left.get_ref<const Value::array_t&>();
      const auto& b = right.get_ref<const Value::array_t&>();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      const auto& a = left.get_ref<const Value::object_t&>();
      const auto& b = right.get_ref<const Value::object_t&>();
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !same(i->second, j->second)) return false;
      }
      return true;
    }
    case Value::value_t::number_float: {
      // Bitwise, so -0.0 differs from 0.0 as the text forms do.
      const double a = left.get<double>();
      const double b = right.get<double>();
      return std::memcmp(&a, &b, sizeof a) == 0;
    }
    default:
      return left == right;
  }
}

}  // namespace platform::json
