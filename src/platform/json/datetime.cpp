/*
 * Hands the text to `UtcDateTime::parse_rfc3339` and turns its error into the owned string that
 * the codec returns.
 */
#include "platform/json/datetime.hpp"

namespace platform::json {

std::expected<UtcDateTime, std::string> Codec<UtcDateTime>::parse(std::string_view text) {
  auto read = UtcDateTime::parse_rfc3339(text);
  if (!read) return std::unexpected(std::string(message(read.error())));
  return *read;
}

}  // namespace platform::json
