/*
 * Number and string reads that need no template: each checks the kind of the next value before
 * taking it, so a mismatch fails with the caller's own expectation text.
 */
#include "platform/json/codec.hpp"

namespace platform::json {

bool read_number_as(Input& in, Number& number, std::string_view name) {
  Kind kind;
  if (!in.peek(kind)) return false;
  if (kind != Kind::Number) return in.fail_invalid_type(name);
  return in.read_number(number);
}

bool read_float64(Input& in, double& out, std::string_view name) {
  Number number;
  if (!read_number_as(in, number, name)) return false;
  switch (number.type) {
    // Integers are accepted, but beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Number::Type::Unsigned: out = static_cast<double>(number.u); break;
    case Number::Type::Signed: out = static_cast<double>(number.i); break;
    case Number::Type::Float: out = number.f; break;
  }
  return true;
}

bool Codec<std::string>::read(Input& in, std::string& out) {
  Kind kind;
  if (!in.peek(kind)) return false;
  if (kind != Kind::String) return in.fail_invalid_type("a string");
  std::string_view text;
  if (!in.read_string(text)) return false;
  // Copies the characters, since `text` is only a view; a failed read leaves `out` untouched.
  out.assign(text);
  return true;
}

}  // namespace platform::json
