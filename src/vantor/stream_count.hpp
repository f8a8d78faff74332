#pragma once
// A token count inside a stream. A number that no count can be (negative, fractional, past 32
// bits) is no count (0), as a missing one is: a server's odd figure must not fail the answer it
// comes with, nor, where undecodable chunks are skipped, lose the text beside it. A value of
// another kind still fails.

#include <cstdint>

#include "platform/json/input.hpp"

namespace vantor {

inline bool read_stream_count(platform::json::Input& in, std::uint32_t& count) {
  platform::json::Kind kind{};
  if (!in.peek(kind)) return false;
  if (kind != platform::json::Kind::Number) return in.fail_invalid_type("u32");
  platform::json::Number number;
  if (!in.read_number(number)) return false;
  const bool fits = number.type == platform::json::Number::Type::Unsigned && number.u <= UINT32_MAX;
  count = fits ? static_cast<std::uint32_t>(number.u) : 0;
  return true;
}

}  // namespace vantor
