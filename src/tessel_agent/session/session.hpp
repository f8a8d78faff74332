#pragma once
// The handle through which the harness uses its session: appending at the tip of the current
// branch, reading the active path, and rebuilding the model's context from it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel_agent/session/storage.hpp"

namespace tessel_agent::session {

// The model-facing view of a path. A setting is absent when no change entry of its kind was
// taken into account.
struct BuiltContext {
  std::vector<AgentMessage> messages;
  std::optional<std::string> model;
  std::optional<tessel_types::ThinkingLevel> thinking_level;
  std::optional<std::vector<std::string>> active_tools;

  friend bool operator==(const BuiltContext&, const BuiltContext&) = default;
};

// The context a path (root first) gives the model. After the path's last compaction it is that
// compaction's summary followed by everything from its first kept entry on (from the start of
// the path when that entry is not on it), and only change entries from there on count.
BuiltContext build_context_from_entries(const std::vector<SessionEntry>& entries);

class Session {
 public:
  explicit Session(std::shared_ptr<SessionStorage> storage) : storage_(std::move(storage)) {}

  const std::shared_ptr<SessionStorage>& storage() const { return storage_; }

  // Appends the payload as a child of the active cursor and moves the cursor onto it; a model
  // change also sets the session's model. Returns the new entry's id.
  //
  // Not atomic: it reads the cursor, then appends, then moves the cursor, each under the
  // storage's lock on its own. Two appends running at once on one session can both attach to
  // the same cursor and fork the branch, so callers serialise their appends to a session.
  // A failure leaves in place what the steps before it did.
  SessionResult<EntryId> append(SessionEntryPayload payload);
  // The same under an id made beforehand (a compaction that keeps nothing names its own entry).
  SessionResult<EntryId> append_as(EntryId id, SessionEntryPayload payload);

  // Root first, the cursor's entry last; empty when there is no cursor.
  SessionResult<std::vector<SessionEntry>> read_active_path();
  // The end of the active path that holds its last `compactions` compaction entries and the entry
  // each keeps first, read without the rest (SessionStorage::path_tail); with one, the live region
  // the context is rebuilt from. Empty, and whole, when there is no cursor.
  SessionResult<PathTail> read_active_tail(std::size_t compactions);

  // Reads the active path's live region only: its cost does not grow with the history that
  // compactions summarised.
  SessionResult<BuiltContext> build_context();

  SessionResult<SessionMetadata> metadata() { return storage_->metadata(); }

  // Moves the cursor to `from`, appends a branch point below it and moves the cursor onto that.
  // EntryNotFound, with nothing changed, when `from` is not stored: a branch hanging off a
  // missing entry could never be read back. A failing step leaves the earlier ones done.
  SessionResult<EntryId> fork_branch(const EntryId& from, std::optional<std::string> label);

  // Moves the cursor to `target` (nothing is written when it is there already); EntryNotFound
  // when `target` is not stored.
  SessionResult<void> navigate_to(const EntryId& target);

  // Deletes `id` with everything below it and the chain of single-child ancestors above it (up
  // to and including the root when the chain reaches it). A cursor on a deleted entry moves to
  // the kept entry the chain hangs off, or is cleared when there is none. EntryNotFound, with
  // nothing deleted, when `id` or an ancestor on the chain is not stored. Both walks stop at an
  // entry they already took, so the cyclic links of a damaged file cannot trap them.
  SessionResult<void> delete_branch(const EntryId& id);

 private:
  std::shared_ptr<SessionStorage> storage_;
};

}  // namespace tessel_agent::session
