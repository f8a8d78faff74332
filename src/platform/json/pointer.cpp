#include "platform/json/pointer.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace platform::json {

namespace {

void replace_all(std::string& text, std::string_view from, char to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), 1, to);
    ++at;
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
    // Two passes in this order, so "~01" is "~1" and not "/".
    if (token.find('~') != std::string_view::npos) {
      unescaped.assign(token);
      replace_all(unescaped, "~1", '/');
      replace_all(unescaped, "~0", '~');
      token = unescaped;
    }
    at = select(*at, token);
    if (at == nullptr || end == pointer.size()) return at;
    start = end + 1;
  }
}

}  // namespace platform::json
