#pragma once
// Sessions on disk, one directory per session:
//   <root>/<session id>/meta.json      the metadata, pretty JSON, replaced whole on each change
//   <root>/<session id>/entries.jsonl  one compact entry per line, appended; rewritten in id
//                                      order when entries are deleted
// The entries are read once, when an operation first needs them, and then served from memory.
// Files are made readable by their owner only: sessions hold whole conversations.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel_agent/session/storage.hpp"
#include "tessel_agent/session/tree_ops.hpp"

namespace tessel_agent::session {

// Only `append_entry` advances `updated_at`, in memory; the next write of `meta.json` carries it.
// Every operation holds the storage's lock across its file input and output.
class JsonlSessionStorage final : public TreeBackedStorage {
 public:
  // Takes the metadata from `dir/meta.json` when there is one (dropping `metadata`), else writes
  // `metadata` there. Neither reads nor creates `entries.jsonl`. First removes the temporary
  // files of the two that writers killed on the way left behind.
  static SessionResult<std::shared_ptr<JsonlSessionStorage>> open(const std::filesystem::path& dir,
                                                                  SessionMetadata metadata);

  SessionResult<SessionMetadata> metadata() override;
  // One write of the line with its line end, after a line end of its own when the file's last
  // line was left without one (a crash in a write), so that the two never fuse. A write that fails
  // (a full disk) leaves the file and the storage as they were; the next append, once there is
  // room, lands as if it had not been tried.
  SessionResult<void> append_entry(SessionEntry entry) override;
  SessionResult<std::optional<EntryId>> active_cursor() override;
  SessionResult<void> set_active_cursor(const EntryId& id) override;
  SessionResult<void> update_metadata_name(std::optional<std::string> name) override;
  SessionResult<void> update_metadata_model(std::optional<std::string> model) override;
  // Rewrites `entries.jsonl` (through a temporary file of its own) in ascending id order, keeping
  // unchanged the lines this version cannot read; memory changes only once the new file is in place.
  SessionResult<void> delete_entries(const std::vector<EntryId>& ids) override;

 protected:
  SessionResult<void> read_tree(const std::function<void(const SessionTree&)>& read) override;

 private:
  JsonlSessionStorage(const std::filesystem::path& dir, SessionMetadata metadata);

  // Runs `work` under the lock once the entries are loaded; the load's warnings are logged after
  // the lock is released.
  SessionResult<void> with_entries(const std::function<SessionResult<void>()>& work);
  SessionResult<void> ensure_loaded(std::vector<std::string>& warnings);
  void add_loaded(SessionEntry entry, std::string_view line);
  // Writes `candidate` to `meta.json` and, once it is there, makes it the metadata.
  SessionResult<void> persist_meta(SessionMetadata candidate);

  std::mutex mutex_;
  std::filesystem::path entries_path_;
  std::filesystem::path meta_path_;
  SessionMetadata meta_;
  SessionTree tree_;
  bool loaded_ = false;
  // Where the part of a failed append begins that could not be cut off at once (rare: cutting a
  // file shorter hardly fails); the next append cuts it first.
  std::optional<off_t> left_from_;
  // Kept for the rewrite after a deletion, so that it never destroys what a newer version wrote
  // or a crash damaged: lines that did not parse, and the lines of entries of unknown type.
  std::vector<std::string> unreadable_lines_;
  std::unordered_map<EntryId, std::string> unknown_entry_lines_;
};

// Removes, in `root` and every directory below it (symbolic links are not followed), the
// temporary files that writers of a session's two files killed on the way left behind: only
// those of the writers' own naming that no living writer holds. Best effort; returns how many.
std::size_t remove_stale_session_temporaries(const std::filesystem::path& root);

class JsonlSessionRepo final : public SessionRepo {
 public:
  // Touches nothing on disk.
  explicit JsonlSessionRepo(std::filesystem::path root) : root_(std::move(root)) {}

  // Makes `<root>/<new session id>/` (and any missing parents) holding only `meta.json`.
  SessionResult<std::shared_ptr<SessionStorage>> create(std::optional<std::string> name,
                                                        std::optional<std::string> model) override;

 private:
  std::filesystem::path root_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<SessionStorage>> sessions_;
};

}  // namespace tessel_agent::session
