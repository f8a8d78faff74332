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
  std::optional<vantor::ThinkingLevel> thinking_level;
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

  // Root first, the cursor's entry last; empty when there is no cursor.
  SessionResult<std::vector<SessionEntry>> read_active_path();

  SessionResult<BuiltContext> build_context();

 private:
  std::shared_ptr<SessionStorage> storage_;
};

}  // namespace tessel_agent::session
