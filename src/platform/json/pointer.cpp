#include "platform/json/pointer.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace platform::json {

namespace {

// A reference token with its escapes undone in one pass: "~1" is "/" and "~0" is "~". Read left
// to right, a "~" that an escape produced is never read again, so "~01" is "~1" and not "/", as
// undoing every "~1" first and every "~0" after it gives.
void unescape(std::string_view token, std::string& out) {
  out.clear();
  out.reserve(token.size());
  for (std::size_t at = 0; at < token.size(); ++at) {
    const char c = token[at];
    if (c == '~' && at + 1 < token.size() && (token[at + 1] == '1' || token[at + 1] == '0')) {
      out.push_back(token[++at] == '1' ? '/' : '~');
    } else {
      out.push_back(c);
    }
  }
}

// A reference token as an array index: digits only, no leading zero but "0", within 64 bits.
bool array_index(std::string_view token, std::uint64_t& index) {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return false;
  index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (index > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    index = index * 10 + digit;
  }
  return true;
}

const Value* select(const Value& at, std::string_view token) {
  if (at.is_object()) {
    const auto& members = at.get_ref<const Value::object_t&>();
    const auto found = members.find(token);
    return found == members.end() ? nullptr : &found->second;
  }
  if (at.is_array()) {
    const auto& elements = at.get_ref<const Value::array_t&>();
    std::uint64_t index = 0;
    if (!array_index(token, index) || index >= elements.size()) return nullptr;
    return &elements[static_cast<std::size_t>(index)];
  }
  return nullptr;
}

}  // namespace

const Value* resolve_pointer(const Value& document, std::string_view pointer) {
  if (pointer.empty()) return &document;
  if (pointer.front() != '/') return nullptr;
  const Value* at = &document;
  std::string unescaped;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = std::min(pointer.find('/', start), pointer.size());
    std::string_view token = pointer.substr(start, end - start);
    if (token.find('~') != std::string_view::npos) {
      unescape(token, unescaped);
      token = unescaped;
    }
    at = select(*at, token);
    if (at == nullptr || end == pointer.size()) return at;
    start = end + 1;
  }
}

}  // namespace platform::json
