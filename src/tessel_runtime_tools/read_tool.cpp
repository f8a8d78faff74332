#include "tessel_runtime_tools/read_tool.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "tessel_runtime_tools/path_resolution.hpp"
#include "tessel_runtime_tools/tool_support.hpp"

namespace tessel_runtime_tools {

using platform::json::Value;
using tessel_types::EnvError;
using tessel_types::ToolOutcome;

namespace {

constexpr std::uint64_t kDefaultLimit = 300;
// Of files larger than this only the lines up to the end of the window are taken, and none is
// recorded.
constexpr std::uint64_t kLargeFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxListedEntries = 12;

// Offsets and limits come from the model and may lie near the top of the range.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A file read with what the arguments asked for; positions count lines from 0.
struct FileRead {
  const tessel_types::ExecutionEnv& env;
  const platform::CancellationToken& cancel;
  const SharedSnapshotStore& store;
  ToolPath path;
  std::string shown;  // the resolved path as the output and details show it
  std::optional<std::uint64_t> given_offset;
  std::optional<std::uint64_t> given_limit;
  bool raw = false;

  std::uint64_t limit() const { return given_limit.value_or(kDefaultLimit); }
  // The 1-based number of the first requested line as the model gave it.
  std::uint64_t offset1() const { return given_offset.value_or(1); }
  std::uint64_t start() const { return offset1() == 0 ? 0 : offset1() - 1; }
  bool paginated() const { return given_offset || given_limit; }

  // For every read that records nothing: an older snapshot may hold lines the file no longer has.
  void drop_snapshot() const {
    if (store) store->invalidate(path.resolved);
  }
};

// "[path#tag]" on a line of its own, above the numbered lines of a recorded file.
std::string snapshot_header(std::string_view path, std::string_view tag) {
  std::string header;
  header.append("[").append(path).append("#").append(tag).append("]\n");
  return header;
}

// Each line as "{n}:{text}", the first numbered first + 1, or in raw form the bare lines; one
// "\n" between lines. Nothing is escaped or shortened.
std::string format_lines(std::span<const std::string> lines, std::uint64_t first, bool raw) {
  std::string text;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text += '\n';
    if (!raw) text.append(std::to_string(first + index + 1)).append(":");
    text += lines[index];
  }
  return text;
}

std::string entry_name(const tessel_types::FileInfo& entry) {
  std::string name = entry.path.filename().native();
  return platform::is_valid_utf8(name) ? name : std::string();
}

ToolOutcome read_directory(const FileRead& read) {
  auto listed = read.env.list_dir(read.path.for_env, read.cancel);
  if (!listed) return std::unexpected(execution_failed(listed.error()));
  const Value details{{"path", read.shown}, {"is_dir", true}};
  if (listed->empty()) return text_result("(empty directory)", details);

  std::vector<std::pair<std::string, const tessel_types::FileInfo*>> entries;
  entries.reserve(listed->size());
  for (const auto& entry : *listed) entries.emplace_back(entry_name(entry), &entry);
  // std::string compares its bytes as unsigned characters.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const bool truncated = entries.size() > kMaxListedEntries;
  if (truncated) entries.resize(kMaxListedEntries);

  std::string text;
  for (const auto& [name, entry] : entries) {
    if (!text.empty()) text += '\n';
    if (entry->is_dir) {
      text += name + "/";
    } else if (entry->size == 0) {
      text += name;
    } else {
      text += name + " (" + std::to_string(entry->size) + " bytes)";
    }
  }
  if (truncated) text += "\n... (truncated)";
  return text_result(std::move(text), details);
}

// The byte count is the size the file information gave: reading the file whole only to count it
// would hold a large file in memory.
ToolOutcome read_binary(const FileRead& read, std::uint64_t size) {
  read.drop_snapshot();
  return text_result("[Binary file, " + std::to_string(size) + " bytes]",
                     Value{{"path", read.shown}, {"bytes", size}, {"binary", true}});
}

// The file's lines, or, when there are none to show, the call's outcome instead: the binary
// result for content that is not UTF-8, else the failure.
std::expected<std::vector<std::string>, ToolOutcome> read_lines(const FileRead& read, std::uint64_t size,
                                                                 std::optional<std::size_t> max_lines) {
  auto lines = read.env.read_text_lines(read.path.for_env, max_lines, read.cancel);
  if (lines) return std::move(*lines);
  if (std::holds_alternative<EnvError::InvalidUtf8>(lines.error().value)) return std::unexpected(read_binary(read, size));
  ToolOutcome failure = std::unexpected(execution_failed(lines.error()));
  return std::unexpected(std::move(failure));
}

// Files over the size threshold: only the lines up to the end of the window are read, the window
// keeps one leading line whether or not the call was paginated, and nothing is recorded.
ToolOutcome read_file_windowed(const FileRead& read, std::uint64_t size) {
  const std::uint64_t first = read.start() == 0 ? 0 : read.start() - 1;
  const std::uint64_t window_end = saturating_add(saturating_add(first, read.limit()), 4);
  auto lines = read_lines(read, size, window_end);
  if (!lines) return std::move(lines.error());
  read.drop_snapshot();
  const std::uint64_t n = lines->size();
  Value details{{"path", read.shown}, {"total_lines", n},  {"start_line", first + 1},
                {"raw", read.raw},    {"tag", nullptr},    {"large_file", true}};
  if (first >= n) {
    details["end_line"] = n;
    return text_result("(out of bounds: offset " + std::to_string(read.offset1()) + " is past the readable window of " +
                           std::to_string(n) + " lines; use :1 to start from the beginning)",
                       std::move(details));
  }
  const std::uint64_t end = std::min(n, window_end);
  details["end_line"] = end;
  details["paginated"] = read.paginated();
  std::span<const std::string> window(lines->begin() + first, lines->begin() + end);
  return text_result(format_lines(window, first, read.raw), std::move(details));
}

// What the window leaves out of reach, or nothing.
std::string window_note(const FileRead& read, std::uint64_t n, std::uint64_t s) {
  const std::uint64_t last = n > 1 ? n - 1 : 1;
  const std::string out_of_bounds = "\n(out of bounds: offset " + std::to_string(read.offset1()) + " exceeds " +
                                    std::to_string(n) + " lines; use :1 to start from the beginning or :" +
                                    std::to_string(last) + " for the last line)";
  if (read.given_offset && read.offset1() > n) return out_of_bounds;
  if (read.given_limit && saturating_add(s, *read.given_limit) > n) {
    return read.offset1() > n ? out_of_bounds : "\n(use :" + std::to_string(last) + " to read the last line)";
  }
  return {};
}

ToolOutcome read_file(const FileRead& read, std::uint64_t size) {
  if (size > kLargeFileBytes) return read_file_windowed(read, size);
  auto lines = read_lines(read, size, std::nullopt);
  if (!lines) return std::move(lines.error());

  const std::uint64_t n = lines->size();
  const std::uint64_t s = std::min(read.start(), n);
  std::uint64_t end = std::min(n, saturating_add(s, read.limit()));
  std::uint64_t leading = s;
  if (read.paginated()) {
    // One leading and up to three trailing lines of context.
    leading = s == 0 ? 0 : s - 1;
    end = std::min(n, saturating_add(end, 3));
  }
  const std::uint64_t first = std::min(leading, end);
  std::string body = format_lines(std::span<const std::string>(*lines).subspan(first, end - first), first, read.raw);

  std::optional<std::string> tag;
  if (read.raw) {
    read.drop_snapshot();
  } else if (read.store) {
    tag = read.store->record(read.path.resolved, std::move(*lines));
  }
  std::string text = tag ? snapshot_header(read.shown, *tag) + body : std::move(body);
  text += window_note(read, n, s);
  return text_result(std::move(text), Value{{"path", read.shown},
                                            {"total_lines", n},
                                            {"start_line", first + 1},
                                            {"end_line", end},
                                            {"raw", read.raw},
                                            {"tag", tag ? Value(*tag) : Value(nullptr)}});
}

}  // namespace

ReadTool::ReadTool(SharedSnapshotStore store) : store_(std::move(store)) {}

std::string_view ReadTool::name() const { return "read"; }

std::string_view ReadTool::description() const {
  return "Read a file (with hashline anchoring when a snapshot store is attached) or list a directory.";
}

namespace {

// Never destroyed: threads may still read it while the process exits. Made as the program loads,
// not by the first call: a child forked while another thread made it would wait for ever at its
// own first call.
const Value& kParametersSchema = *new Value{
    {"type", "object"},
    {"required", Value::array({"path"})},
    {"properties",
     {{"path",
       {{"type", "string"},
        {"description", "Path to the file or directory to read (relative to the working dir or absolute)."}}},
      {"offset",
       {{"type", "integer"},
        {"description",
         "1-indexed starting line. When given together with `limit`, the returned range is expanded by 1 "
         "leading and 3 trailing context lines."}}},
      {"limit", {{"type", "integer"}, {"description", "Maximum number of lines to return starting at `offset`."}}},
      {"raw",
       {{"type", "boolean"},
        {"default", false},
        {"description", "If true, emit plain text with no header or line numbers and skip snapshot recording."}}}}},
};

}  // namespace

const Value& ReadTool::parameters_schema() const { return kParametersSchema; }

ToolOutcome ReadTool::execute(Value args, const tessel_types::ToolContext& context) const {
  const auto path = string_argument(args, "path");
  if (!path) return missing_string_field("path");
  const auto raw_member = args.find("raw");
  const bool raw = raw_member != args.end() && raw_member->is_boolean() && raw_member->get<bool>();
  FileRead read{*context.env,
                context.cancel,
                store_,
                resolve_tool_path(*context.env, *path),
                {},
                non_negative_integer_argument(args, "offset"),
                non_negative_integer_argument(args, "limit"),
                raw};
  read.shown = read.path.resolved.native();

  auto info = read.env.file_info(read.path.for_env, read.cancel);
  if (!info) return std::unexpected(execution_failed(info.error()));
  return info->is_dir ? read_directory(read) : read_file(read, info->size);
}

}  // namespace tessel_runtime_tools
