#include "tessel_runtime/workflow/executor/shell_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "platform/utf8.hpp"

namespace tessel_runtime::workflow::executor {

namespace {

bool is_boundary(std::string_view text, std::size_t position) {
  return position >= text.size() || (static_cast<unsigned char>(text[position]) & 0xC0) != 0x80;
}

std::size_t boundary_at_or_before(std::string_view text, std::size_t position) {
  while (position > 0 && !is_boundary(text, position)) --position;
  return position;
}

std::size_t boundary_at_or_after(std::string_view text, std::size_t position) {
  while (position < text.size() && !is_boundary(text, position)) ++position;
  return position;
}

std::string truncation_marker(std::size_t dropped) {
  return "\n... [truncated " + std::to_string(dropped) + " bytes] ...\n";
}

std::string dropped_note(std::uint64_t dropped) {
  return "\n[output truncated: " + std::to_string(dropped) + " more bytes were dropped]";
}

struct Shown {
  Truncated kept;
  // Where the shown text ends in the text that was cut.
  std::size_t end = 0;
};

// The output behind a text: the text's own bytes, or the bytes it was decoded from where invalid
// UTF-8 in them was replaced. Notes and markers count these.
class OutputBytes {
 public:
  explicit OutputBytes(const std::optional<std::string>& written) : written_(written ? &*written : nullptr) {}
  // How many bytes of output the first `position` bytes of the text show.
  std::size_t before(std::size_t position) const {
    return written_ == nullptr ? position : platform::utf8_lossy_source_length(*written_, position);
  }
  std::size_t all(std::string_view text) const { return written_ == nullptr ? text.size() : written_->size(); }

 private:
  const std::string* written_;
};

Shown cut_utf8(std::string_view text, std::size_t max_bytes, TruncationStrategy strategy, const OutputBytes& bytes) {
  const std::size_t length = text.size();
  if (length <= max_bytes) return {{std::string(text), false}, length};
  auto head = [&] {
    const std::size_t end = boundary_at_or_before(text, max_bytes);
    return Shown{{std::string(text.substr(0, end)), true}, end};
  };
  switch (strategy) {
    case TruncationStrategy::Head:
      return head();
    case TruncationStrategy::Tail:
      return {{std::string(text.substr(boundary_at_or_after(text, length - max_bytes))), true}, length};
    case TruncationStrategy::HeadTail: {
      // Measured with the whole length, whose digits are at least as many as the dropped count's,
      // so the result never exceeds the cap.
      const std::size_t marker_size = truncation_marker(length).size();
      if (max_bytes <= marker_size) return head();
      const std::size_t budget = max_bytes - marker_size;
      const std::size_t head_end = boundary_at_or_before(text, budget / 2);
      const std::size_t tail_budget = budget - head_end;
      std::size_t tail_start = boundary_at_or_after(text, length - tail_budget);
      if (tail_start < head_end) tail_start = head_end;
      std::string kept(text.substr(0, head_end));
      kept += truncation_marker(bytes.before(tail_start) - bytes.before(head_end));
      kept += text.substr(tail_start);
      return {{std::move(kept), true}, length};
    }
  }
  return head();
}

platform::UniqueFd open_directory(int at, const char* path) {
  return platform::UniqueFd(::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Whether the directory held open is `base` or lies below it, going up from it by "..": by the
// directories themselves, not by names that a link swapped in could lead elsewhere. A directory on
// the way that may not be searched (no execute permission) cannot be left by "..", and fails with
// that error: the command could not enter it either.
std::expected<bool, std::error_code> lies_within(int directory, const struct stat& base) {
  platform::UniqueFd up;
  int at = directory;
  struct stat here{};
  if (::fstat(at, &here) != 0) return std::unexpected(last_error());
  // A bound on the depth, only to end the walk however the file system answers.
  for (int depth = 0; depth < 4096; ++depth) {
    if (same_file(here, base)) return true;
    platform::UniqueFd parent = open_directory(at, "..");
    struct stat above{};
    if (parent.get() < 0 || ::fstat(parent.get(), &above) != 0) return std::unexpected(last_error());
    if (same_file(above, here)) return false;  // the root
    up = std::move(parent);
    at = up.get();
    here = above;
  }
  return false;
}

}  // namespace

ExecutorResult<TruncationStrategy> parse_truncation_strategy(const platform::json::Value* value) {
  if (value == nullptr) return TruncationStrategy::Head;
  if (!value->is_string()) return executor_failure("shell config 'output_truncation' must be a string");
  const auto& name = value->get_ref<const std::string&>();
  if (name == "head") return TruncationStrategy::Head;
  if (name == "tail") return TruncationStrategy::Tail;
  if (name == "head_tail") return TruncationStrategy::HeadTail;
  return executor_failure("shell config 'output_truncation' '" + name + "' is not supported");
}

Truncated truncate_utf8(std::string_view text, std::size_t max_bytes, TruncationStrategy strategy) {
  return cut_utf8(text, max_bytes, strategy, OutputBytes(std::nullopt)).kept;
}

Truncated truncate_output(std::string_view text, const std::optional<tessel_types::OutputCut>& cut,
                          const std::optional<std::string>& written, std::size_t max_bytes,
                          TruncationStrategy strategy) {
  const OutputBytes bytes(written);
  if (!cut) return cut_utf8(text, max_bytes, strategy, bytes).kept;
  const std::string_view kept = text.substr(0, std::min(cut->kept, text.size()));
  // The note's count depends on how much is shown before it, and how much is shown on the room
  // the note leaves: each width of the count is tried from the narrowest, which leaves the most
  // room, until the count of what that room shows fits the width.
  for (std::size_t width = 1; width <= std::numeric_limits<std::uint64_t>::digits10 + 1; ++width) {
    const std::size_t note_size = dropped_note(0).size() - 1 + width;
    if (max_bytes < note_size) break;
    Shown shown = cut_utf8(kept, max_bytes - note_size, strategy, bytes);
    const std::string note = dropped_note(bytes.all(kept) - bytes.before(shown.end) + cut->dropped);
    if (note.size() > note_size) continue;
    return {std::move(shown.kept.text) + note, true};
  }
  // No note fits: the flag alone tells of the cut.
  return {cut_utf8(kept, max_bytes, strategy, bytes).kept.text, true};
}

bool has_unsafe_control_characters(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool is_safe_env_key(std::string_view key) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (key.empty() || !letter(key.front())) return false;
  for (char c : key.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_refused_env_key(std::string_view key) {
  static constexpr std::array<std::string_view, 8> kRefused{"PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS",
                                                            "BASHOPTS", "PS4", "GCONV_PATH"};
  for (std::string_view refused : kRefused) {
    if (key == refused) return true;
  }
  return key.starts_with("LD_");
}

bool has_unsafe_command_characters(std::string_view command) {
  for (std::size_t position = 0; position < command.size();) {
    const platform::DecodedChar decoded = platform::decode_utf8(command, position);
    position += decoded.length;
    if (!decoded.valid) continue;
    const char32_t c = decoded.code_point;
    if (c == 0 || platform::is_whitespace(c)) return true;
    if (c < 0x80 && std::string_view("\"$&';<>`|").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

ExecutorResult<std::optional<ShellCwd>> parse_shell_cwd(const platform::json::Value* value,
                                                        const std::filesystem::path& working_dir) {
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return executor_failure("shell config 'cwd' must be a string");
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  const auto refused = [] { return executor_failure("shell cwd must be a relative path without parent traversal"); };
  if (text.front() == '/') return refused();
  // Components between slashes: ".." anywhere and "." in front are refused; an inner "." and
  // empty components (repeated slashes) are skipped.
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view component = std::string_view(text).substr(start, end - start);
    if (component == ".." || (first && component == ".")) return refused();
    if (!component.empty()) first = false;
    start = end + 1;
  }
  ShellCwd cwd{working_dir / text, {}, {}};
  // One holding NUL, which the system would read only up to it, goes to the environment to refuse.
  if (cwd.path.native().find('\0') != std::string::npos) return cwd;
  // A link below the working directory may lead anywhere, and may be swapped for another at any
  // time: what is checked, and run in, is the directory opened here.
  cwd.directory = open_directory(AT_FDCWD, cwd.path.c_str());
  if (cwd.directory.get() < 0) {
    cwd.unopened = std::error_code(errno, std::system_category());
    return cwd;
  }
  struct stat base{};
  const std::expected<bool, std::error_code> within =
      ::stat(working_dir.c_str(), &base) == 0 ? lies_within(cwd.directory.get(), base) : std::unexpected(last_error());
  if (!within) {
    cwd.unopened = within.error();
    cwd.directory.reset();
    return cwd;
  }
  if (!*within) return executor_failure("shell cwd must not lead outside the working directory");
  return cwd;
}

std::string quote_shell_arg(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string build_shell_command(std::string_view command, const std::vector<std::string>& args) {
  std::string line(command);
  for (const std::string& arg : args) {
    line += ' ';
    line += quote_shell_arg(arg);
  }
  return line;
}

ExecutorResult<std::vector<std::pair<std::string, std::string>>> parse_env_entries(const platform::json::Value* value) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (value == nullptr) return entries;
  if (!value->is_object()) return executor_failure("shell config 'env' must be an object");
  for (const auto& [key, member] : value->items()) {
    if (!is_safe_env_key(key) || is_refused_env_key(key)) {
      return executor_failure("shell env key '" + key + "' is not allowed");
    }
    if (!member.is_string()) return executor_failure("shell env value for '" + key + "' must be a string");
    const auto& text = member.get_ref<const std::string&>();
    if (has_unsafe_control_characters(text)) return executor_failure("shell argument contains unsafe control characters");
    entries.emplace_back(key, text);
  }
  return entries;
}

ExecutorResult<std::vector<std::string>> parse_string_array(const platform::json::Value* value, std::string_view key) {
  std::vector<std::string> items;
  if (value == nullptr) return items;
  if (!value->is_array()) return executor_failure("shell config '" + std::string(key) + "' must be an array");
  for (const auto& element : *value) {
    if (!element.is_string()) return executor_failure("shell config '" + std::string(key) + "[]' must be a string");
    items.push_back(element.get<std::string>());
  }
  return items;
}

}  // namespace tessel_runtime::workflow::executor
