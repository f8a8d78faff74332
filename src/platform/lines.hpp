#pragma once
// Splitting text into lines.
//
//   for (std::string_view line : platform::split_lines(text)) ...

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

namespace platform {

// The lines of `text`, each without its line feed and one carriage return before it; a last line
// without a line feed counts too and keeps a carriage return at its end. Empty text has no lines.
// At most `max_lines` lines are taken.
std::vector<std::string_view> split_lines(std::string_view text,
                                          std::size_t max_lines = std::numeric_limits<std::size_t>::max());

}  // namespace platform
