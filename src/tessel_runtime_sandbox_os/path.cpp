#include "tessel_runtime_sandbox_os/path.hpp"

namespace tessel_runtime_sandbox_os {

std::filesystem::path join_onto(const std::filesystem::path& base, const std::filesystem::path& path) {
  // The standard join replaces the base with an absolute right side, adds no separator after an
  // empty base or one that ends in a separator, and one otherwise.
  return base / path;
}

std::vector<std::string> path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components;
  std::size_t at = 0;
  if (!text.empty() && text.front() == '/') {
    components.emplace_back("/");
  }
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string_view name(text.data() + at, end - at);
    bool leading = at == 0;
    if (!name.empty() && (name != "." || leading)) {
      components.emplace_back(name);
    }
    at = end + 1;
  }
  return components;
}

std::string component_key(const std::filesystem::path& path) {
  // "/" cannot occur inside a name, so joining the names with it keeps distinct sequences apart;
  // the root component is itself "/" and comes first.
  std::string key;
  for (const auto& component : path_components(path)) {
    if (!key.empty() && key != "/") key += '/';
    key += component;
  }
  return key;
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  auto components = path_components(path);
  if (components.empty() || (components.size() == 1 && components.front() == "/")) {
    return std::nullopt;
  }
  components.pop_back();
  std::filesystem::path parent;
  for (const auto& component : components) {
    parent /= component;
  }
  return parent;
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace tessel_runtime_sandbox_os
