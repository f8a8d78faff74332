#pragma once
// Lexical path rules shared by the local environment and the tools built on it. Nothing here
// touches the file system: "." and ".." are left to the operating system, "~" is an ordinary
// name, and symbolic links are not looked at.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel_runtime_sandbox_os {

// An absolute `path` unchanged; any other joined onto `base` with one separator between them.
std::filesystem::path join_onto(const std::filesystem::path& base, const std::filesystem::path& path);

// The components of a path as written: the root ("/") when it is absolute, a "." only when the
// path begins with one, then each name (".." included). Repeated and trailing separators and
// "." elsewhere make no component, so "src//a.txt", "src/./a.txt" and "src/a.txt/" all give
// {"src", "a.txt"}, while "./src/a.txt" gives {".", "src", "a.txt"}.
std::vector<std::string> path_components(const std::filesystem::path& path);

// One text per distinct component sequence: two paths give the same key exactly when their
// components are equal.
std::string component_key(const std::filesystem::path& path);

// The path without its last component; nothing for a root or an empty path, and an empty path
// for a single relative name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// Whether the text holds a NUL character. The operating system would read such a path only up to
// the NUL, acting on another path than the one shown.
bool contains_nul(std::string_view text);

}  // namespace tessel_runtime_sandbox_os
