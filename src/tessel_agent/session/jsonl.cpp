/*
 * Keeps a session in two files and serves it from memory. Metadata is read or written when the
 * storage opens and replaced whole on each change; entries are loaded by the first operation that
 * goes through `with_entries`, which holds the lock while the work runs. Each change reaches the
 * disk before it reaches the tree or, save for a deleted cursor, the metadata. Lines that cannot
 * be read or are of unknown type are held as text beside the tree, so that a rewrite after a
 * deletion can put them back.
 */
#include "tessel_agent/session/jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/debug_form.hpp"
#include "platform/fd.hpp"
#include "platform/file_read.hpp"
#include "platform/file_replace.hpp"
#include "platform/lines.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tessel_agent/session/json_forms.hpp"

namespace tessel_agent::session {

namespace fs = std::filesystem;
using tessel_types::IoError;

namespace {

constexpr std::string_view kLogTarget = "tessel_agent::session::jsonl";
// Used both for files replaced whole and for an entries file that the first append creates, so the
// two ways of writing give the same access.
constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirectoryMode = 0700;

// Both overloads end in the same `Io` error: one takes an errno value from the POSIX calls, the
// other the code of a filesystem call. An errno has to be passed on before another call can
// overwrite it.
SessionError io_error(int os_error) { return SessionError{SessionError::Io{IoError::from_errno(os_error)}}; }
SessionError io_error(std::error_code code) { return SessionError{SessionError::Io{IoError::from_code(code)}}; }

// Whether the path exists; an error other than absence is reported.
SessionResult<bool> path_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Absence is tested before `error`, because the library may set an error code for a missing path
  // too; the other order would turn a new session into a failure.
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return std::unexpected(io_error(error));
  return true;
}

SessionResult<std::string> read_whole_file(const fs::path& path) {
  auto contents = platform::read_file(path);
  if (!contents) return std::unexpected(io_error(contents.error()));
  return std::move(*contents);
}

// Whether the file ends in the middle of a line, as a write cut short by a crash leaves it.
SessionResult<bool> ends_inside_a_line(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(io_error(errno));
  // An empty file has no line to be inside of, and the offset of its last byte, computed below as
  // size - 1, would be -1.
  if (info.st_size == 0) return false;
  char last = 0;
  // Reads at an offset without moving the file position, but needs a descriptor open for reading
  // as well as writing.
  if (::pread(fd, &last, 1, info.st_size - 1) != 1) return std::unexpected(io_error(errno));
  return last != '\n';
}

// Replaces the file whole; another store or process replacing it at the same time publishes a
// whole file of its own, never a mix.
SessionResult<void> atomic_write(const fs::path& path, std::string_view bytes) {
  if (auto replaced = platform::replace_file(path, bytes, platform::ReplaceOptions{.permissions = kFileMode});
      !replaced) {
    return std::unexpected(io_error(replaced.error()));
  }
  return {};
}

constexpr std::string_view kMetaFile = "meta.json";
constexpr std::string_view kEntriesFile = "entries.jsonl";

// What writers of the session in `dir` killed on the way left behind.
std::size_t remove_stale_temporaries_of_session(const fs::path& dir) {
  return platform::remove_stale_temporaries(dir / kMetaFile) + platform::remove_stale_temporaries(dir / kEntriesFile);
}

// Entries of a type this build does not know cannot be written back from memory with their own
// fields, so `add_loaded` keeps the original line of each.
bool is_unknown(const SessionEntry& entry) {
  return std::holds_alternative<SessionEntryPayload::Unknown>(entry.payload.value);
}

}  // namespace

JsonlSessionStorage::JsonlSessionStorage(const fs::path& dir, SessionMetadata metadata)
    : entries_path_(dir / kEntriesFile), meta_path_(dir / kMetaFile), meta_(std::move(metadata)) {}

SessionResult<std::shared_ptr<JsonlSessionStorage>> JsonlSessionStorage::open(const fs::path& dir,
                                                                              SessionMetadata metadata) {
  std::shared_ptr<JsonlSessionStorage> storage(new JsonlSessionStorage(dir, std::move(metadata)));
  // What a writer of this session killed on the way left behind goes before anything is written.
  remove_stale_temporaries_of_session(dir);
  auto found = path_exists(storage->meta_path_);
  if (!found) return std::unexpected(std::move(found.error()));
  // A directory without `meta.json` is a new session: the metadata given becomes the stored one.
  // If that write fails, no storage is handed out.
  if (!*found) {
    if (auto written = storage->persist_meta(storage->meta_); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return storage;
  }
  auto text = read_whole_file(storage->meta_path_);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stored = metadata_from_json(*text);
  if (!stored) return std::unexpected(SessionError{SessionError::Serialization{stored.error().message()}});
  storage->meta_ = std::move(*stored);
  return storage;
}

SessionResult<void> JsonlSessionStorage::persist_meta(SessionMetadata candidate) {
  // The file comes first: when the write fails, `meta_` still equals what was last accepted, and
  // the caller's change is dropped with `candidate`.
  if (auto written = atomic_write(meta_path_, metadata_to_pretty(candidate)); !written) return written;
  meta_ = std::move(candidate);
  return {};
}

void JsonlSessionStorage::add_loaded(SessionEntry entry, std::string_view line) {
  // The kept line follows the last line read for an id: a later unknown one replaces it, a later
  // known one removes it. Otherwise a rewrite would put an outdated line in place of the entry.
  // `entry.id` is read here, before the entry is moved into the tree.
  if (is_unknown(entry)) {
    unknown_entry_lines_.insert_or_assign(entry.id, std::string(line));
  } else {
    unknown_entry_lines_.erase(entry.id);
  }
  tree_.insert(std::move(entry));
}

SessionResult<void> JsonlSessionStorage::ensure_loaded(std::vector<std::string>& warnings) {
  // Only a finished load sets `loaded_`, so after a failed read the next operation tries again. A
  // missing file counts as a finished load with no entries. Runs under the lock taken by
  // `with_entries`.
  if (loaded_) return {};
  auto found = path_exists(entries_path_);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    loaded_ = true;
    return {};
  }
  auto text = read_whole_file(entries_path_);
  if (!text) return std::unexpected(std::move(text.error()));
  // Bytes that are not UTF-8 (a write cut inside a character) spoil their line only, like any
  // other damage.
  for (std::string_view line : platform::split_lines(*text)) {
    // Only the parser sees the trimmed text; what is kept for a rewrite is the untrimmed line.
    // Blank lines are not kept, so a rewrite drops them.
    const std::string_view trimmed = platform::trim_whitespace(line);
    if (trimmed.empty()) continue;
    std::expected<SessionEntry, platform::json::Error> entry =
        platform::is_valid_utf8(trimmed)
            ? entry_from_line(trimmed)
            : std::unexpected(platform::json::Error("stream did not contain valid UTF-8", std::nullopt));
    if (!entry) {
      warnings.push_back("session entry unparseable, skipping: " + entry.error().message() +
                         "; path: " + platform::debug_quoted(entries_path_.string()));
      // Copied into a string, since `line` is a view into `text`, which ends with this function.
      unreadable_lines_.emplace_back(line);
      continue;
    }
    add_loaded(std::move(*entry), line);
  }
  loaded_ = true;
  return {};
}

SessionResult<void> JsonlSessionStorage::with_entries(const std::function<SessionResult<void>()>& work) {
  std::vector<std::string> warnings;
  SessionResult<void> result;
  {
    // The mutex is not recursive: `work`, and so the callback given to `read_tree`, must not call
    // an operation of this storage that locks, or it would wait for itself.
    std::lock_guard lock(mutex_);
    result = ensure_loaded(warnings);
    if (result) result = work();
  }
  // Reached after a failed load or failed work too, so warnings gathered on the way are still
  // logged.
  for (const std::string& warning : warnings) {
    KORVO_LOG_WARN(kLogTarget, warning);
  }
  return result;
}

SessionResult<void> JsonlSessionStorage::read_tree(const std::function<void(const SessionTree&)>& read) {
  return with_entries([&]() -> SessionResult<void> {
    // The tree is lent under the lock; a reference or pointer into it must not outlive the
    // callback, as a later append or deletion changes it.
    read(tree_);
    return {};
  });
}

SessionResult<SessionMetadata> JsonlSessionStorage::metadata() {
  std::lock_guard lock(mutex_);
  return meta_;
}

SessionResult<std::optional<EntryId>> JsonlSessionStorage::active_cursor() {
  std::lock_guard lock(mutex_);
  return meta_.active_cursor;
}

SessionResult<void> JsonlSessionStorage::set_active_cursor(const EntryId& id) {
  std::lock_guard lock(mutex_);
  // Changes a copy, here and in the two methods below, so that a failed write leaves `meta_`
  // untouched. The entries are not loaded for this, and the id is not looked up among them.
  SessionMetadata candidate = meta_;
  candidate.active_cursor = id;
  return persist_meta(std::move(candidate));
}

SessionResult<void> JsonlSessionStorage::update_metadata_name(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  SessionMetadata candidate = meta_;
  candidate.name = std::move(name);
  return persist_meta(std::move(candidate));
}

SessionResult<void> JsonlSessionStorage::update_metadata_model(std::optional<std::string> model) {
  std::lock_guard lock(mutex_);
  SessionMetadata candidate = meta_;
  candidate.model = std::move(model);
  return persist_meta(std::move(candidate));
}

SessionResult<void> JsonlSessionStorage::append_entry(SessionEntry entry) {
  return with_entries([&]() -> SessionResult<void> {
    std::string bytes = entry_to_line(entry);
    bytes.push_back('\n');
    // Opened for reading too, because `ends_inside_a_line` reads the last byte through it. With
    // O_APPEND each write lands at the current end, also after the cut below has moved it.
    platform::UniqueFd file(::open(entries_path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC,
                               static_cast<mode_t>(kFileMode)));
    if (file.get() < 0) return std::unexpected(io_error(errno));
    // What a failed append could not cut off goes now; should that fail again, the line end
    // below keeps it apart from this entry.
    if (left_from_ && ::ftruncate(file.get(), *left_from_) == 0) left_from_.reset();
    auto torn = ends_inside_a_line(file.get());
    if (!torn) return std::unexpected(std::move(torn.error()));
    if (*torn) bytes.insert(bytes.begin(), '\n');
    if (auto appended = platform::append_whole(file.get(), bytes); !appended) {
      // The earliest start is kept. If a failed append left bytes from offset 500 and a second one
      // fails from 520, cutting at 500 removes both remainders, while cutting at 520 would leave
      // the first.
      if (!left_from_) left_from_ = appended.error().left_from;
      return std::unexpected(io_error(appended.error().error));
    }
    // The new entry now stands after any remainder that could not be cut, so a later cut at the
    // old offset would take this entry with it.
    left_from_.reset();
    if (file.close() != 0) return std::unexpected(io_error(errno));

    // The kept line of an earlier unknown entry with this id must go, or the next rewrite would
    // write it instead of the entry just appended. The id is read before the move below.
    unknown_entry_lines_.erase(entry.id);
    tree_.insert(std::move(entry));
    meta_.updated_at = platform::UtcDateTime::now();
    return {};
  });
}

SessionResult<void> JsonlSessionStorage::delete_entries(const std::vector<EntryId>& ids) {
  const std::unordered_set<EntryId> doomed(ids.begin(), ids.end());
  return with_entries([&]() -> SessionResult<void> {
    // Pointers into the tree's own entries, valid because the tree is not changed until the new
    // file has been written.
    std::vector<const SessionEntry*> remaining;
    remaining.reserve(tree_.size());
    for (const auto& [id, entry] : tree_.entry_map()) {
      if (!doomed.contains(id)) remaining.push_back(&entry);
    }
    std::ranges::sort(remaining, {}, &SessionEntry::id);
    std::string contents;
    for (const SessionEntry* entry : remaining) {
      // An entry of unknown type goes back as the line it was read from; the others are written
      // anew from memory.
      if (auto kept = unknown_entry_lines_.find(entry->id); kept != unknown_entry_lines_.end()) {
        contents += kept->second;
      } else {
        contents += entry_to_line(*entry);
      }
      contents.push_back('\n');
    }
    // Unreadable lines have no id to sort by, so they follow all the entries, in the order they
    // were read.
    for (const std::string& line : unreadable_lines_) {
      contents += line;
      contents.push_back('\n');
    }
    if (auto written = atomic_write(entries_path_, contents); !written) return written;
    // The offset belonged to the replaced file. Kept, a value of 500 would make the next append
    // cut the new file to 500 bytes.
    left_from_.reset();

    tree_.erase(doomed);
    for (const EntryId& id : doomed) unknown_entry_lines_.erase(id);
    if (meta_.active_cursor && doomed.contains(*meta_.active_cursor)) {
      SessionMetadata candidate = meta_;
      candidate.active_cursor.reset();
      // The entries are gone from the file already, so the cursor goes from memory even when
      // `meta.json` cannot be written.
      auto written = persist_meta(candidate);
      // `persist_meta` was given a copy, so `candidate` still holds the metadata without the
      // cursor here, whether the write succeeded or not.
      meta_ = std::move(candidate);
      return written;
    }
    return {};
  });
}

std::size_t remove_stale_session_temporaries(const fs::path& root) {
  std::error_code error;
  // A missing root, or one that is itself a symbolic link, ends here with 0.
  if (!fs::is_directory(fs::symlink_status(root, error))) return 0;
  // The iterator visits only what lies below the root, so the root is handled by itself.
  std::size_t removed = remove_stale_temporaries_of_session(root);
  fs::recursive_directory_iterator below(root, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && below != end; below.increment(error)) {
    // Kept apart from `error`, so that one entry whose status cannot be read is passed over
    // without ending the walk; an error in advancing does end it.
    std::error_code unreadable;
    if (below->symlink_status(unreadable).type() == fs::file_type::directory) {
      removed += remove_stale_temporaries_of_session(below->path());
    }
  }
  return removed;
}

SessionResult<std::shared_ptr<SessionStorage>> JsonlSessionRepo::create(std::optional<std::string> name,
                                                                        std::optional<std::string> model) {
  SessionMetadata metadata = new_session_metadata(std::move(name), std::move(model));
  // Copied before `metadata` is moved into `open`, as the id is needed again for the map.
  const std::string session_id = metadata.id;
  const fs::path dir = root_ / session_id;
  std::error_code error;
  fs::create_directories(root_, error);
  if (error) return std::unexpected(io_error(error));
  // Made by itself, not with the parents above, so that the session's directory gets its
  // owner-only mode at creation. One that already exists is accepted, and `open` then takes any
  // `meta.json` in it over the new metadata.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(kDirectoryMode)) != 0 && errno != EEXIST) {
    return std::unexpected(io_error(errno));
  }
  auto storage = JsonlSessionStorage::open(dir, std::move(metadata));
  if (!storage) return std::unexpected(std::move(storage.error()));
  // Locked only for the map, after the disk work is done. The map shares ownership, so a storage
  // lives on in the repo after the caller lets go of it.
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(session_id, *storage);
  return std::shared_ptr<SessionStorage>(*storage);
}

}  // namespace tessel_agent::session
