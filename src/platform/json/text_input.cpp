/*
 * Parses JSON text in place with one cursor, `cur_`, moving towards `end_`. Value reads start with
 * `prepare`, which takes the colon left by next_key and skips whitespace; containers are read with
 * a begin call, repeated next calls and an end call, with depth and first-item state kept per
 * level. The generic `walk` makes those same calls over one whole value and hands the parts to a
 * sink that skips them, builds a Value, feeds a visitor or records a tape. Failures set an error
 * and are passed up as false.
 */
#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/ascii.hpp"
#include "platform/json/input.hpp"
#include "platform/json/output.hpp"
#include "platform/json/plain_bytes.hpp"
#include "platform/utf8.hpp"

namespace platform::json {
namespace {

// Bytes of a string that need attention: 1 quotation mark, 2 backslash, 3 control character,
// 4 start of a multi-byte UTF-8 sequence (or an invalid byte).
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  // Zero-filled, so bytes not set below, such as `A` or 0x7F, are class 0 and need no attention.
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 3;
  table['"'] = 1;
  table['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 4;
  return table;
}();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at `p`, or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // Needs `p < end`. The ranges below differ by lead byte because some leads allow only part of
  // the usual 0x80 to 0xBF for the second byte.
  const unsigned char lead = p[0];
  // Tests the bound before reading, so a sequence cut off by the end of the text counts as
  // invalid.
  auto continuation = [&](std::size_t i, unsigned char low, unsigned char high) {
    return p + i < end && p[i] >= low && p[i] <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  // A second byte below 0xA0 would encode a value under U+0800, which has a shorter form.
  if (lead == 0xE0) return continuation(1, 0xA0, 0xBF) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    return continuation(1, 0x80, 0xBF) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  // Stopping at 0x9F keeps out the surrogates: ED A0 80 would be U+D800.
  if (lead == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  // A second byte below 0x90 would encode a value under U+10000, which fits in three bytes.
  if (lead == 0xF0) {
    return continuation(1, 0x90, 0xBF) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (lead >= 0xF1 && lead <= 0xF3) {
    return continuation(1, 0x80, 0xBF) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
  }
  // Stopping at 0x8F caps the result at U+10FFFF, the last code point.
  if (lead == 0xF4) {
    return continuation(1, 0x80, 0x8F) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
  }
  // Reached by stray continuation bytes, by 0xC0 and 0xC1, and by 0xF5 and above.
  return 0;
}

}  // namespace

// The text is viewed and not copied, so it must outlive this reader and the views and tapes made
// from it.
TextInput::TextInput(std::string_view text)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

std::optional<Input::Location> TextInput::location_reached() const { return location_of(cur_); }

// Reports the position just past the offending byte, or the end if there is none, and leaves
// `cur_` where it is. In `[1 2]` the missing comma is noticed at offset 3 and reported for offset
// 4.
bool TextInput::fail_at_next(std::string description) {
  set_error(std::move(description), location_of(cur_ < end_ ? cur_ + 1 : end_));
  return false;
}

bool TextInput::fail_syntax(std::string description) { return fail_at_next(std::move(description)); }

bool TextInput::fail_duplicate_field(std::string_view key) {
  // After a key, `cur_` may stand on spaces before the colon; moving over them changes the
  // position that location_reached gives.
  skip_space();
  return Input::fail_duplicate_field(key);
}

void TextInput::skip_space() {
  while (cur_ < end_ && is_space(*cur_)) ++cur_;
}

// On success `cur_ < end_`, so callers may read `*cur_` without a check. Calling it again before
// the value is read does no harm.
bool TextInput::prepare() {
  if (colon_pending_) {
    skip_space();
    if (cur_ == end_) return fail_at_next("EOF while parsing an object");
    if (*cur_ != ':') return fail_at_next("expected `:`");
    ++cur_;
    // Cleared at once, or a peek followed by a read would ask for a second colon.
    colon_pending_ = false;
  }
  skip_space();
  if (cur_ == end_) return fail_at_next("EOF while parsing a value");
  return true;
}

bool TextInput::finish() {
  skip_space();
  if (cur_ != end_) return fail_at_next("trailing characters");
  return true;
}

// Decides by the first byte and leaves it unread, so `txyz` is a Bool here and fails in the read
// that follows.
bool TextInput::peek(Kind& kind) {
  if (!prepare()) return false;
  switch (*cur_) {
    case 'n': kind = Kind::Null; return true;
    case 't':
    case 'f': kind = Kind::Bool; return true;
    case '"': kind = Kind::String; return true;
    case '[': kind = Kind::Array; return true;
    case '{': kind = Kind::Object; return true;
    default:
      if (*cur_ == '-' || is_digit(*cur_)) {
        kind = Kind::Number;
        return true;
      }
      return fail_at_next("expected value");
  }
}

// Expects the first letter to be consumed already. What follows the literal is not checked:
// `nullx` succeeds and leaves the `x` for the next step to refuse.
bool TextInput::parse_literal(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) return fail_at_next("EOF while parsing a value");
    if (*cur_ != expected) {
      // The wrong byte is consumed first, so the reported position lies after it: offset 4 for
      // `nulx`.
      ++cur_;
      set_error("expected ident", location_of(cur_));
      return false;
    }
    ++cur_;
  }
  return true;
}

bool TextInput::read_null() {
  if (!prepare()) return false;
  if (*cur_ != 'n') return fail_invalid_type("null");
  ++cur_;
  return parse_literal("ull");
}

bool TextInput::read_bool(bool& value) {
  if (!prepare()) return false;
  if (*cur_ == 't') {
    ++cur_;
    value = true;
    return parse_literal("rue");
  }
  if (*cur_ == 'f') {
    ++cur_;
    value = false;
    return parse_literal("alse");
  }
  return fail_invalid_type("a boolean");
}

bool TextInput::read_number(Number& value) {
  if (!prepare()) return false;
  if (*cur_ != '-' && !is_digit(*cur_)) return fail_invalid_type("a number");
  return parse_number(value);
}

// Checks the JSON number grammar by hand, remembering where the integer part ends, and then
// converts the accepted range. `cur_` must be on a minus sign or a digit.
bool TextInput::parse_number(Number& value) {
  const char* start = cur_;
  const bool negative = *cur_ == '-';
  if (negative) ++cur_;
  if (cur_ == end_) return fail_at_next("EOF while parsing a value");
  if (!is_digit(*cur_)) return fail_at_next("invalid number");
  const char* digits = cur_;
  if (*cur_ == '0') {
    ++cur_;
    // A leading zero must stand alone, so `01` is refused while `0`, `0.5` and `0e1` pass.
    if (cur_ < end_ && is_digit(*cur_)) return fail_at_next("invalid number");
  } else {
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  const char* integer_end = cur_;
  bool is_float = false;
  if (cur_ < end_ && *cur_ == '.') {
    is_float = true;
    ++cur_;
    if (cur_ == end_) return fail_at_next("EOF while parsing a value");
    if (!is_digit(*cur_)) return fail_at_next("invalid number");
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    is_float = true;
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return fail_at_next("EOF while parsing a value");
    if (!is_digit(*cur_)) return fail_at_next("invalid number");
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  if (!is_float) {
    std::uint64_t magnitude = 0;
    // Converts the digits without the sign. If they overflow 64 bits, control falls through to the
    // float conversion below.
    auto result = std::from_chars(digits, integer_end, magnitude);
    if (result.ec == std::errc()) {
      if (!negative) {
        value.type = Number::Type::Unsigned;
        value.u = magnitude;
        return true;
      }
      // An integer `-0` becomes unsigned 0 and loses its sign, whereas `-0.0` is a float and keeps
      // it.
      if (magnitude == 0) {
        value.type = Number::Type::Unsigned;
        value.u = 0;
        return true;
      }
      // The bound includes 2^63 itself, so -9223372036854775808 is still Signed while one less
      // becomes a float. Subtracting from 0 in unsigned arithmetic avoids negating a value that
      // has no positive signed form.
      if (magnitude <= (std::uint64_t{1} << 63)) {
        value.type = Number::Type::Signed;
        value.i = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
    // Integers beyond both 64-bit forms are read as floats.
  }
  double parsed = 0;
  // Starts from `start`, so the minus sign is part of this conversion.
  auto result = std::from_chars(start, cur_, parsed);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range either way: tell overflow (an error) from underflow (zero) by the decimal
    // exponent of the first significant digit.
    const char* fraction = integer_end < cur_ && *integer_end == '.' ? integer_end + 1 : integer_end;
    const char* fraction_end = fraction;
    while (fraction_end < cur_ && is_digit(*fraction_end)) ++fraction_end;
    // The power of ten that puts the first significant digit just after the decimal point: `123.4`
    // gives 3 and `0.005` gives -2.
    long long magnitude = 0;
    if (!(integer_end - digits == 1 && *digits == '0')) {
      magnitude = integer_end - digits;
    } else {
      const char* p = fraction;
      while (p < fraction_end && *p == '0') ++p;
      magnitude = -(p - fraction);
    }
    // The written exponent saturates far beyond any double's range but far below where adding
    // the magnitude (bounded by the text's length) could overflow.
    constexpr long long kExponentLimit = 1'000'000'000'000'000'000;
    long long exponent = 0;
    // Characters left after the fraction digits mean there is an exponent, so `fraction_end` is at
    // its `e` or `E`.
    if (fraction_end < cur_) {
      const char* e = fraction_end + 1;
      const bool negative_exponent = *e == '-';
      // from_chars takes no plus sign, so the sign is skipped here and applied after the limit,
      // which then holds in both directions.
      if (*e == '+' || *e == '-') ++e;
      if (std::from_chars(e, cur_, exponent).ec != std::errc() || exponent > kExponentLimit) {
        exponent = kExponentLimit;
      }
      if (negative_exponent) exponent = -exponent;
    }
    // Since the value is known to be out of range, the sign of the sum is enough. `1e400` gives 1
    // + 400 = 401, an error; `-1e-400` gives 1 - 400 = -399 and becomes -0.0.
    if (magnitude + exponent > 0) return fail_at_next("number out of range");
    parsed = negative ? -0.0 : 0.0;
  }
  value.type = Number::Type::Float;
  value.f = parsed;
  return true;
}

bool TextInput::read_string(std::string_view& value) {
  if (!prepare()) return false;
  if (*cur_ != '"') return fail_invalid_type("a string");
  return parse_string(value);
}

// Returns a view into the text when there are no escapes, otherwise a view into `scratch_`, which
// the next escaped string overwrites. `string_in_scratch_` and `string_ascii_` describe the last
// string parsed, so they must be read before another one is.
bool TextInput::parse_string(std::string_view& value) {
  ++cur_;  // opening quotation mark
  // Marks the first byte not yet copied to `scratch_`. For `ab\ncd`, `ab` is copied at the
  // backslash, the newline by parse_escape, and `cd` at the closing quotation mark.
  const char* start = cur_;
  string_in_scratch_ = false;
  string_ascii_ = true;
  for (;;) {
    if (cur_ == end_) return fail_at_next("EOF while parsing a string");
    cur_ = skip_plain_string_bytes(cur_, end_);
    if (cur_ == end_) return fail_at_next("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*cur_);
    switch (kStringClass[c]) {
      case 0:
        ++cur_;
        continue;
      case 1:
        if (string_in_scratch_) {
          scratch_.append(start, cur_);
          value = scratch_;
        } else {
          value = std::string_view(start, static_cast<std::size_t>(cur_ - start));
        }
        ++cur_;
        return true;
      case 2:
        // Cleared at the first escape alone; later escapes in the same string add to what is
        // there.
        if (!string_in_scratch_) {
          scratch_.clear();
          string_in_scratch_ = true;
        }
        scratch_.append(start, cur_);
        ++cur_;
        if (!parse_escape()) return false;
        start = cur_;
        continue;
      case 3:
        ++cur_;
        set_error("control character (\\u0000-\\u001F) found while parsing a string", location_of(cur_));
        return false;
      default: {
        const std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(cur_),
                                                 reinterpret_cast<const unsigned char*>(end_));
        if (length == 0) return fail_at_next("invalid unicode code point");
        // The bytes stay in the current run and are copied with it if the string needs `scratch_`.
        string_ascii_ = false;
        cur_ += length;
        continue;
      }
    }
  }
}

// After the backslash; appends the decoded character to scratch_.
bool TextInput::parse_escape() {
  if (cur_ == end_) return fail_at_next("EOF while parsing a string");
  const char c = *cur_++;
  if (const int plain = short_escape_value(c); plain >= 0) {
    scratch_.push_back(static_cast<char>(plain));
    return true;
  }
  if (c != 'u') {
    set_error("invalid escape", location_of(cur_));
    return false;
  }
  // Reads exactly four hex digits, most significant first: `00e9` ends as 14 * 16 + 9 = 233.
  auto read_hex = [&](std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (cur_ == end_) return fail_at_next("EOF while parsing a string");
      const int digit = hex_digit_value(*cur_);
      ++cur_;
      if (digit < 0) {
        set_error("invalid escape", location_of(cur_));
        return false;
      }
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  };
  std::uint32_t unit;
  if (!read_hex(unit)) return false;
  // A low surrogate has meaning only after a high one, and that pairing is handled further down.
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    set_error("lone leading surrogate in hex escape", location_of(cur_));
    return false;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (end_ - cur_ < 2 || cur_[0] != '\\' || cur_[1] != 'u') {
      if (cur_ == end_ || (end_ - cur_ < 2 && *cur_ == '\\')) return fail_at_next("EOF while parsing a string");
      return fail_at_next("unexpected end of hex escape");
    }
    cur_ += 2;
    std::uint32_t low;
    if (!read_hex(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      set_error("lone leading surrogate in hex escape", location_of(cur_));
      return false;
    }
    // Each half carries 10 bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (unit >= 0x80) string_ascii_ = false;
  platform::append_utf8(scratch_, static_cast<char32_t>(unit));
  return true;
}

bool TextInput::enter(char bracket) {
  if (!prepare()) return false;
  if (*cur_ != bracket) return fail_invalid_type(bracket == '[' ? "a sequence" : "a map");
  // Refused before anything is consumed, so `depth_` stays below kMaxDepth. This also bounds the
  // recursion in `walk`.
  if (depth_ + 1 >= kMaxDepth) return fail_at_next("recursion limit exceeded");
  ++depth_;
  ++cur_;
  // Kept per level, so entering a nested container does not disturb whether its parent expects a
  // comma.
  first_[depth_] = true;
  return true;
}

bool TextInput::begin_array() { return enter('['); }
bool TextInput::begin_object() { return enter('{'); }

// Steps over the comma before the next element or member; `present` is false at `close`, which
// is left for the end call.
bool TextInput::step(char close, const char* end_of_text, const char* expected, bool& present) {
  skip_space();
  if (cur_ == end_) return fail_at_next(end_of_text);
  if (*cur_ == close) {
    present = false;
    return true;
  }
  // The first item needs no comma. A stray one, as in `[,1]`, is left in place and refused when
  // the value or key is read.
  if (first_[depth_]) {
    first_[depth_] = false;
  } else {
    if (*cur_ != ',') return fail_at_next(expected);
    ++cur_;
    skip_space();
    if (cur_ == end_) return fail_at_next("EOF while parsing a value");
    // A comma promises another item, so a closing bracket here is an error and not the end.
    if (*cur_ == close) return fail_at_next("trailing comma");
  }
  present = true;
  return true;
}

bool TextInput::next_element(bool& present) {
  return step(']', "EOF while parsing a list", "expected `,` or `]`", present);
}

// Can be called before next_element has reported the end, in which case leftover elements are an
// error.
bool TextInput::end_array() {
  skip_space();
  if (cur_ == end_) return fail_at_next("EOF while parsing a list");
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    return true;
  }
  if (*cur_ == ',') {
    // Steps past the comma to tell `[1,]` from an array that really has more elements, and so that
    // the error position lies at what follows.
    ++cur_;
    skip_space();
    if (cur_ < end_ && *cur_ == ']') return fail_at_next("trailing comma");
  }
  return fail_at_next("trailing characters");
}

// Leaves the colon unread. The member's value must be read or skipped before the next call, or
// `step` meets the colon where it wants a comma.
bool TextInput::next_key(bool& present, std::string_view& key) {
  // `step` returns false after an error and sets `present` to false at the closing brace; failed()
  // turns these into false and true.
  if (!step('}', "EOF while parsing an object", "expected `,` or `}`", present) || !present) return !failed();
  if (*cur_ != '"') return fail_at_next("key must be a string");
  if (!parse_string(key)) return false;
  colon_pending_ = true;
  present = true;
  return true;
}

bool TextInput::end_object() {
  skip_space();
  if (cur_ == end_) return fail_at_next("EOF while parsing an object");
  if (*cur_ == '}') {
    ++cur_;
    --depth_;
    return true;
  }
  if (*cur_ == ',') return fail_at_next("trailing comma");
  return fail_at_next("trailing characters");
}

// Differs from end_object in its message and in reporting `cur_` itself, not the byte after it. A
// comma before a second member is refused here too.
bool TextInput::end_single_key_object() {
  skip_space();
  if (cur_ == end_) {
    set_error("EOF while parsing an object", location_of(cur_));
    return false;
  }
  if (*cur_ != '}') {
    set_error("expected value", location_of(cur_));
    return false;
  }
  ++cur_;
  --depth_;
  return true;
}

// Consumes scalars, so a malformed one gives its own syntax error in place of a description.
// Containers are left at their opening bracket.
bool TextInput::describe_next(std::string& description) {
  if (!prepare()) return false;
  switch (*cur_) {
    case 'n':
      ++cur_;
      if (!parse_literal("ull")) return false;
      description = "null";
      return true;
    case 't':
    case 'f': {
      bool value = *cur_ == 't';
      ++cur_;
      if (!parse_literal(value ? "rue" : "alse")) return false;
      description = value ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case '"': {
      std::string_view text;
      if (!parse_string(text)) return false;
      description = describe_string(text);
      return true;
    }
    case '[':
      description = "sequence";
      return true;
    case '{':
      description = "map";
      return true;
    default:
      if (*cur_ == '-' || is_digit(*cur_)) {
        Number number;
        if (!parse_number(number)) return false;
        description = describe(number);
        return true;
      }
      return fail_at_next("expected value");
  }
}

namespace {

// What a walk over one value hands its parts to. `stable` tells whether a string's bytes stay
// valid after the walk goes on (they lie in the text) or must be copied (they had escapes).
struct SkipSink {
  void null() {}
  void boolean(bool) {}
  void number(const Number&) {}
  void string(std::string_view, bool) {}
  void begin(Kind) {}
  void key(std::string_view, bool) {}
  void end(std::uint32_t) {}
};

struct ValueSink {
  ValueOutput out;
  void null() { out.null(); }
  void boolean(bool value) { out.boolean(value); }
  void number(const Number& number) {
    switch (number.type) {
      case Number::Type::Unsigned: out.unsigned_integer(number.u); break;
      case Number::Type::Signed: out.signed_integer(number.i); break;
      case Number::Type::Float: out.float64(number.f); break;
    }
  }
  void string(std::string_view text, bool) { out.string(text); }
  void begin(Kind kind) {
    // The end call receives only a count, so the kind is remembered here to choose between
    // end_array and end_object.
    kind_.push_back(kind);
    kind == Kind::Array ? out.begin_array() : out.begin_object();
  }
  // A key given twice keeps its last value: the output's object replaces the member.
  void key(std::string_view text, bool) { out.key(text); }
  void end(std::uint32_t) {
    kind_.back() == Kind::Array ? out.end_array() : out.end_object();
    kind_.pop_back();
  }
  std::vector<Kind> kind_;
};

struct TapeSink {
  Tape& tape;
  std::vector<std::uint32_t> open{};

  // Use the reference before the next add, since growing the node list may move the nodes.
  TapeNode& add(Kind kind) {
    TapeNode& node = tape.nodes.emplace_back();
    node.kind = kind;
    return node;
  }
  void null() { add(Kind::Null); }
  void boolean(bool value) { add(Kind::Bool).boolean = value; }
  void number(const Number& number) { add(Kind::Number).number = number; }
  // Escaped text lives in `scratch_` and would be overwritten, so the tape keeps its own copy;
  // other text is referenced in place.
  void string(std::string_view text, bool stable) { add(Kind::String).text = stable ? text : tape.keep(text); }
  void begin(Kind kind) {
    // An index and not a reference, because adding the children may move this node.
    open.push_back(static_cast<std::uint32_t>(tape.nodes.size()));
    add(kind);
  }
  void key(std::string_view text, bool stable) { string(text, stable); }
  // Fills in what was unknown at the start. For `[1,[2,3]]` the inner array is node 2 and ends
  // with 5 nodes, so its size is 3; the outer one has size 5 and count 2.
  void end(std::uint32_t count) {
    const std::uint32_t index = open.back();
    open.pop_back();
    tape.nodes[index].count = count;
    tape.nodes[index].size = static_cast<std::uint32_t>(tape.nodes.size()) - index;
  }
};

}  // namespace

// Recurses through one value, reporting each container as begin, contents, end. Parts are handed
// over as they are parsed, so on a false result the sink may already hold an incomplete value.
template <class Sink>
bool TextInput::walk(Sink& sink) {
  Kind kind = Kind::Null;  // set by peek; g++ -O3 cannot see that and warns
  if (!peek(kind)) return false;
  switch (kind) {
    case Kind::Null:
      sink.null();
      return read_null();
    case Kind::Bool: {
      bool value = false;
      if (!read_bool(value)) return false;
      sink.boolean(value);
      return true;
    }
    case Kind::Number: {
      Number number;
      // Goes straight to the parser, as peek has already prepared the cursor and checked the first
      // byte.
      if (!parse_number(number)) return false;
      sink.number(number);
      return true;
    }
    case Kind::String: {
      std::string_view text;
      if (!parse_string(text)) return false;
      sink.string(text, !string_in_scratch_);
      return true;
    }
    case Kind::Array:
    case Kind::Object: {
      const bool is_array = kind == Kind::Array;
      if (!(is_array ? begin_array() : begin_object())) return false;
      sink.begin(kind);
      std::uint32_t count = 0;
      for (;;) {
        bool present;
        if (is_array) {
          if (!next_element(present)) return false;
        } else {
          std::string_view key;
          if (!next_key(present, key)) return false;
          // Has to come before the value is walked: an escaped string in the value would overwrite
          // a key held in `scratch_`.
          if (present) sink.key(key, !string_in_scratch_);
        }
        if (!present) break;
        if (!walk(sink)) return false;
        ++count;
      }
      if (!(is_array ? end_array() : end_object())) return false;
      sink.end(count);
      return true;
    }
  }
  return false;
}

bool TextInput::skip() {
  // Skipping still parses everything, so bad syntax inside an unwanted value is reported.
  SkipSink sink;
  return walk(sink);
}

bool TextInput::read_value(Value& value) {
  ValueSink sink;
  if (!walk(sink)) return false;
  // Assigned after the whole walk, so a failure leaves the caller's value as it was.
  value = sink.out.take();
  return true;
}

struct TextInput::VisitorSink {
  TextInput& in;
  ValueVisitor& visitor;
  std::vector<Kind> open{};
  void null() { visitor.null(); }
  void boolean(bool value) { visitor.boolean(value); }
  void number(const Number& number) { visitor.number(number); }
  // The ASCII flag belongs to the last string parsed, which is this one because `walk` calls the
  // sink before parsing on.
  void string(std::string_view text, bool) { visitor.string(text, in.string_ascii_); }
  void begin(Kind kind) {
    open.push_back(kind);
    visitor.begin(kind);
  }
  void key(std::string_view text, bool) { visitor.key(text, in.string_ascii_); }
  void end(std::uint32_t count) {
    visitor.end(open.back(), count);
    open.pop_back();
  }
};

bool TextInput::read_into(ValueVisitor& visitor) {
  // Events reach the visitor during the parse, so it may have seen part of a value when this
  // returns false.
  VisitorSink sink{*this, visitor};
  return walk(sink);
}

bool TextInput::capture_into(Tape& tape) {
  TapeSink sink{tape};
  return walk(sink);
}

bool TextInput::capture(Buffered& out) {
  auto tape = make_tape();
  // Recorded in a local tape first, so `out` is untouched if the value is malformed.
  if (!capture_into(*tape)) return false;
  out = Buffered{};
  // The raw pointer is taken before the owner is moved from.
  out.tape = tape.get();
  out.owned = std::move(tape);
  out.text = begin_;
  out.offset = static_cast<std::size_t>(cur_ - begin_);
  return true;
}

// Reads the tag as it passes and records the rest on a new tape. With tag key `t`,
// `{"a":1,"t":"x","b":2}` leaves an object node of count 2 and size 5, with no trace of the tag.
// `index` may be set even if a later member fails, while `rest` changes only on success.
bool TextInput::read_tagged(const TagSpec& spec, std::size_t& index, Buffered& rest) {
  Kind kind = Kind::Null;
  if (!peek(kind)) return false;
  if (kind != Kind::Object && kind != Kind::Array) return fail_invalid_type(spec.expecting);
  auto tape = make_tape();
  TapeSink sink{*tape};
  sink.begin(kind);
  std::uint32_t count = 0;
  if (kind == Kind::Object) {
    if (!begin_object()) return false;
    bool found = false;
    for (;;) {
      bool present;
      std::string_view key;
      if (!next_key(present, key)) return false;
      if (!present) break;
      if (key == spec.tag_key) {
        // Checked before the second tag's value is read, so that value is not parsed.
        if (found) return fail_duplicate_field(spec.tag_key);
        found = true;
        if (!read_variant_identifier(*this, spec, index)) return false;
        // The tag is neither sent to the sink nor counted, which keeps `count` in step with the
        // recorded members.
        continue;
      }
      sink.key(key, !string_in_scratch_);
      if (!walk(sink)) return false;
      ++count;
    }
    if (!end_object()) return false;
    if (!found) return fail_missing_field(spec.tag_key);
  } else {
    if (!begin_array()) return false;
    bool present;
    if (!next_element(present)) return false;
    if (!present) {
      // Closes the array first, so the missing tag is reported from after the bracket.
      if (!end_array()) return false;
      return fail_missing_field(spec.tag_key);
    }
    // In an array the tag is the first element; the remaining ones move up by one place on the
    // tape.
    if (!read_variant_identifier(*this, spec, index)) return false;
    for (;;) {
      if (!next_element(present)) return false;
      if (!present) break;
      if (!walk(sink)) return false;
      ++count;
    }
    if (!end_array()) return false;
  }
  sink.end(count);
  rest = Buffered{};
  rest.tape = tape.get();
  rest.owned = std::move(tape);
  rest.text = begin_;
  rest.offset = static_cast<std::size_t>(cur_ - begin_);
  return true;
}

}  // namespace platform::json
