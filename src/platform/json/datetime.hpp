#pragma once
// UTC date-times in records: RFC 3339 text, written with "Z" and the shortest exact fraction; a
// string the date-time reader refuses fails with that reader's text.

#include <expected>
#include <string>
#include <string_view>

#include "platform/datetime.hpp"
#include "platform/json/codec.hpp"

namespace platform::json {

template <>
struct Codec<UtcDateTime> : StringForm<UtcDateTime, Codec<UtcDateTime>> {
  static constexpr std::string_view kExpecting = "an RFC 3339 formatted date and time string";
  static std::expected<UtcDateTime, std::string> parse(std::string_view text);
  static std::string format(const UtcDateTime& value) { return value.to_rfc3339(); }
};

}  // namespace platform::json
