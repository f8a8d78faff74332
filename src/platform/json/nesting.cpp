#include "platform/json/nesting.hpp"

#include <cstring>

namespace platform::json {

namespace {

// Where the string whose text starts at `from` ends: its closing quotation mark, the first one
// not escaped (behind an odd number of backslashes); the size of `text` when there is none.
std::size_t closing_quote(std::string_view text, std::size_t from) {
  const char* const begin = text.data();
  for (std::size_t at = from; at < text.size();) {
    const void* found = std::memchr(begin + at, '"', text.size() - at);
    if (found == nullptr) return text.size();
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
    std::size_t backslashes = 0;
    while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return text.size();
}

}  // namespace

bool nests_deeper_than(const Value& value, int levels) {
  if (!value.is_array() && !value.is_object()) return false;
  if (levels <= 0) return true;
  for (const Value& inner : value) {
    if (nests_deeper_than(inner, levels - 1)) return true;
  }
  return false;
}

std::uint32_t text_nesting(std::string_view text) {
  std::uint32_t depth = 0;
  std::uint32_t deepest = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    switch (text[at]) {
      case '"':
        at = closing_quote(text, at + 1);
        if (at >= text.size()) return deepest;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace platform::json
