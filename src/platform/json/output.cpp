#include "platform/json/output.hpp"

#include <algorithm>
#include <array>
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

template <class Float>
void append_float(std::string& out, Float value, int max_point, int max_leading_zeros) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[kFloatTextSize];
  out.append(buffer, format_float(buffer, value, max_point, max_leading_zeros));
}

}  // namespace

char* format_float64(char* out, double value) { return format_float(out, value, 16, 5); }
void append_float64(std::string& out, double value) { append_float(out, value, 16, 5); }
void append_float32(std::string& out, float value) { append_float(out, value, 13, 6); }

namespace {

struct Escaped {
  const char* read;  // where reading stopped: at or just after `stop`
  char* written;
};

// Writes the escaped form of the bytes of `value` from `p` to `stop` to `w`; a UTF-8 sequence
// that starts before `stop` is taken whole. `w` has room for six bytes per byte read.
Escaped escape_bytes(std::string_view value, const char* p, const char* stop, char* w) {
  const char* run = p;
  auto flush = [&](const char* to) {
    std::memcpy(w, run, static_cast<std::size_t>(to - run));
    w += to - run;
  };
  while (p < stop) {
    p = skip_plain_string_bytes(p, stop);
    if (p >= stop) break;
    const auto c = static_cast<unsigned char>(*p);
    const std::uint8_t escape = kEscapeClass[c];
    if (escape == 0) {
      ++p;
      continue;
    }
    if (escape == 3) {
      // Text from tools and files reaches here unchecked; written as it is, one stray byte would
      // make the whole document unreadable, so each invalid sequence becomes U+FFFD.
      const DecodedChar decoded = decode_utf8(value, static_cast<std::size_t>(p - value.data()));
      if (!decoded.valid) {
        flush(p);
        std::memcpy(w, "\xEF\xBF\xBD", 3);
        w += 3;
        run = p + decoded.length;
      }
      p += decoded.length;
      continue;
    }
    flush(p);
    if (escape == 1) {
      w[0] = '\\';
      w[1] = short_escape(c);
      w += 2;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char sequence[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(w, sequence, 6);
      w += 6;
    }
    run = ++p;
  }
  flush(p);
  return {p, w};
}

}  // namespace

void append_string(std::string& out, std::string_view value) {
  // Written in place, a piece at a time: room for the worst case of a whole long string would
  // be six times its size.
  constexpr std::size_t kPiece = 4096;
  const char* p = value.data();
  const char* const end = p + value.size();
  bool first = true;
  do {
    const char* stop = p + std::min<std::size_t>(kPiece, static_cast<std::size_t>(end - p));
    // Six bytes per byte, three more bytes of a sequence across `stop`, and the quotation marks.
    const std::size_t room = 6 * (static_cast<std::size_t>(stop - p) + 3) + 2;
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + room, [&](char* buffer, std::size_t) {
      char* w = buffer + at;
      if (first) *w++ = '"';
      const Escaped done = escape_bytes(value, p, stop, w);
      p = done.read;
      w = done.written;
      if (p >= end) *w++ = '"';
      return static_cast<std::size_t>(w - buffer);
    });
    first = false;
  } while (p < end);
}

TextOutput::TextOutput(std::string& buffer, Layout layout) : out_(buffer), pretty_(layout == Layout::Pretty) {}

void TextOutput::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (non_empty_.empty()) return;
  if (non_empty_.back() != 0) out_.push_back(',');
  non_empty_.back() = 1;
  if (pretty_) {
    out_.push_back('\n');
    out_.append(non_empty_.size() * 2, ' ');
  }
}

void TextOutput::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  non_empty_.push_back(0);
}

void TextOutput::close(char bracket) {
  const bool had_members = non_empty_.back() != 0;
  non_empty_.pop_back();
  if (pretty_ && had_members) {
    out_.push_back('\n');
    out_.append(non_empty_.size() * 2, ' ');
  }
  out_.push_back(bracket);
}

void TextOutput::null() {
  before_value();
  out_.append("null", 4);
}

void TextOutput::boolean(bool value) {
  before_value();
  if (value) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void TextOutput::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void TextOutput::signed_integer(std::int64_t value) {
  before_value();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void TextOutput::float64(double value) {
  before_value();
  append_float64(out_, value);
}

void TextOutput::float32(float value) {
  before_value();
  append_float32(out_, value);
}

void TextOutput::string(std::string_view value) {
  before_value();
  append_string(out_, value);
}

void TextOutput::begin_array() { open('['); }
void TextOutput::end_array() { close(']'); }
void TextOutput::begin_object() { open('{'); }
void TextOutput::end_object() { close('}'); }

void TextOutput::key(std::string_view key) {
  before_value();
  append_string(out_, key);
  if (pretty_) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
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

bool same(const Value& left, const Value& right) {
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
