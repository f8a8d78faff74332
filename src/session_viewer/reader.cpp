#include "session_viewer/reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/json/json.hpp"
#include "platform/lines.hpp"
#include "platform/utf8.hpp"

namespace session_viewer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMetaFile = "meta.json";
constexpr std::string_view kEntriesFile = "entries.jsonl";
// The children-index key of entries without a parent.
constexpr std::string_view kRootKey = "ROOT";
// The names the session store gives the files of a session directory.
constexpr std::array<std::string_view, 2> kStoreFiles = {kMetaFile, kEntriesFile};

std::string display(const fs::path& path) { return platform::utf8_lossy(path.native()); }

// A failure whose message names the path it is about.
std::unexpected<ReadError> failure(std::string message, std::string cause) {
  return std::unexpected(ReadError(std::move(message), std::move(cause), true));
}

// A failure of the root given whose message names no path.
std::unexpected<ReadError> root_failure(std::string message, std::string cause) {
  return std::unexpected(ReadError(std::move(message), std::move(cause), false));
}

// Why a file of a session could not be read: the cause's text, and whether there is no regular
// file to read at all (none by that name, a dangling link, a directory, a FIFO, a device).
struct Unread {
  std::string cause;
  bool no_file = false;
};

// The whole regular file at `path` (followed through symbolic links). The open does not wait and
// takes regular files only: a FIFO or a link to a device fails its session rather than hang the
// reader or be read without end, also when it was swapped in after the directory was listed.
std::expected<std::string, Unread> read_regular_file(const fs::path& path) {
  auto opened = platform::open_regular_file(path);
  if (!opened) {
    const platform::FileFailure& failure = opened.error();
    if (failure.kind == platform::FileFailure::Kind::NotRegular) {
      return std::unexpected(Unread{"not a regular file", true});
    }
    const int number = failure.error_number;
    return std::unexpected(
        Unread{std::error_code(number, std::system_category()).message(), number == ENOENT || number == EISDIR});
  }
  auto text = platform::read_all(opened->get());
  if (!text) return std::unexpected(Unread{std::error_code(text.error(), std::system_category()).message()});
  return std::move(*text);
}

// Whether `dir` is a session directory: it holds, by name and of any type (a dangling link too), a
// file the session store writes there. A session whose meta.json went missing or is no file is
// then read, and fails with its warning, rather than passed over like the directories a root holds
// that are no sessions (a step's sub-agents/).
bool holds_session(const fs::path& dir) {
  return std::ranges::any_of(kStoreFiles, [&](std::string_view name) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(dir / name, ignored));
  });
}

// One write per line, so that lines of concurrent readers do not interleave.
void warn(const std::string& text) {
  const std::string line = "warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Lines are split at "\n", counted from 1 with blank ones included, trimmed of Unicode white
// space (a "\r" before the "\n" with it) and skipped when nothing is left. A line that cannot be
// read (a write cut short by a crash, which the store then appends after) is skipped with a
// warning naming the file and the line, and the rest of the session still shows.
std::vector<SessionEntry> parse_entries(std::string_view text, const fs::path& path) {
  std::vector<SessionEntry> entries;
  const std::vector<std::string_view> lines = platform::split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = platform::trim_whitespace(lines[index]);
    if (line.empty()) continue;
    const std::string where = display(path) + " line " + std::to_string(index + 1);
    if (!platform::is_valid_utf8(line)) {
      warn("skip " + where + ": stream did not contain valid UTF-8");
      continue;
    }
    auto entry = platform::json::from_text<SessionEntry>(line);
    if (!entry) {
      warn("skip " + where + ": " + entry.error().message());
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::string> label_of(const platform::json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto type = payload.find("entry_type");
  if (type == payload.end() || !type->is_string() || type->get_ref<const std::string&>() != "label") {
    return std::nullopt;
  }
  const auto name = payload.find("name");
  if (name == payload.end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::vector<Branch> branches_of(const std::vector<SessionEntry>& entries, const std::optional<std::string>& cursor) {
  std::unordered_map<std::string_view, std::size_t> position_of;  // a repeated id: the later entry
  std::unordered_set<std::string_view> parent_keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    position_of[entries[i].id] = i;
    parent_keys.insert(entries[i].parent_id ? std::string_view(*entries[i].parent_id) : kRootKey);
  }
  std::vector<Branch> branches;
  for (const SessionEntry& leaf : entries) {
    if (parent_keys.contains(leaf.id)) continue;
    Branch branch;
    branch.path.push_back(leaf.id);
    // Parent links form a loop only in a damaged file; the walk stops before an id it has
    // already taken, so every path ends.
    std::unordered_set<std::string_view> on_path{leaf.id};
    const SessionEntry* current = &leaf;
    while (current->parent_id) {
      const auto parent = position_of.find(*current->parent_id);
      if (parent == position_of.end() || !on_path.insert(parent->first).second) break;
      branch.path.emplace_back(parent->first);
      current = &entries[parent->second];
    }
    std::reverse(branch.path.begin(), branch.path.end());
    branch.is_active = cursor && *cursor == leaf.id;
    branch.label = label_of(leaf.payload);
    branches.push_back(std::move(branch));
  }
  return branches;
}

std::optional<std::size_t> active_index_of(const std::vector<SessionEntry>& entries,
                                           const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const SessionEntry& entry) {
    return entry.id == *cursor;
  });
  if (found == entries.end()) return std::nullopt;
  return static_cast<std::size_t>(found - entries.begin());
}

}  // namespace

std::expected<SessionData, ReadError> read_one_session(const fs::path& dir) {
  auto meta_text = read_regular_file(dir / kMetaFile);
  if (!meta_text) return failure("read meta.json in " + display(dir), meta_text.error().cause);
  auto meta = platform::json::from_text<SessionMeta>(*meta_text);
  if (!meta) return failure("parse meta.json in " + display(dir), meta.error().message());

  SessionData session;
  session.meta = std::move(*meta);
  // Without a regular entries.jsonl the session has no entries yet.
  const fs::path entries_path = dir / kEntriesFile;
  auto text = read_regular_file(entries_path);
  if (text) {
    session.entries = parse_entries(*text, entries_path);
  } else if (!text.error().no_file) {
    return failure("read " + display(entries_path), text.error().cause);
  }
  session.branches = branches_of(session.entries, session.meta.active_cursor);
  session.active_index = active_index_of(session.entries, session.meta.active_cursor);
  return session;
}

std::expected<ViewerData, ReadError> read_sessions(const fs::path& dir) {
  std::error_code error;
  const fs::path root = fs::canonical(dir, error);
  if (error) return root_failure("canonicalize root", error.message());
  ViewerData data;
  data.root = display(root);

  if (holds_session(root)) {
    auto session = read_one_session(root);
    if (!session) return std::unexpected(std::move(session.error()));
    data.sessions.push_back(std::move(*session));
    return data;
  }

  fs::directory_iterator item(root, error);
  if (error) return failure("read_dir " + data.root, error.message());
  for (const fs::directory_iterator end; item != end;) {
    // The item's own type: a symbolic link to a session directory is not followed.
    const fs::file_status status = item->symlink_status(error);
    if (error) return root_failure(error.message(), "");
    if (fs::is_directory(status) && holds_session(item->path())) {
      auto session = read_one_session(item->path());
      if (session) {
        data.sessions.push_back(std::move(*session));
      } else {
        warn("skip session " + display(item->path()) + ": " + session.error().message());
      }
    }
    item.increment(error);
    if (error) return root_failure(error.message(), "");
  }
  std::stable_sort(data.sessions.begin(), data.sessions.end(), [](const SessionData& a, const SessionData& b) {
    return a.meta.updated_at > b.meta.updated_at;
  });
  return data;
}

}  // namespace session_viewer
