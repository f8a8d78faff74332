#include "platform/lines.hpp"

#include <algorithm>

namespace platform {

std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  // Room for every line at once (a count of line feeds costs far less than growing the list).
  if (max_lines == std::numeric_limits<std::size_t>::max()) {
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  }
  while (!text.empty() && lines.size() < max_lines) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace platform
