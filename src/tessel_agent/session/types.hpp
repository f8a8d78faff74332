#pragma once
// The records of a session tree: entries with their payloads, and the session's metadata. Every
// record is a plain value that owns what it holds; copying one copies everything.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/json/value.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/identity.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/thinking_level.hpp"

namespace tessel_agent::session {

using tessel_types::AgentMessage;
using tessel_types::EntryId;
using tessel_types::SessionError;

// A compaction: the summary stands for the history before `first_kept_entry` when the context is
// rebuilt.
struct CompactionEntry {
  AgentMessage summary_message;
  EntryId first_kept_entry;
  std::uint64_t tokens_before = 0;
  bool from_hook = false;
  std::optional<platform::json::Value> details;

  friend bool operator==(const CompactionEntry&, const CompactionEntry&) = default;
};

// A summary of the branch that ends at `leaf_id` and starts at `from_entry`.
struct BranchSummaryEntry {
  EntryId leaf_id;
  EntryId from_entry;
  std::string summary;
  std::uint64_t token_count = 0;

  friend bool operator==(const BranchSummaryEntry&, const BranchSummaryEntry&) = default;
};

// What one entry records, tagged by "entry_type" in its JSON forms.
class SessionEntryPayload {
 public:
  // A conversation message of any role.
  using Message = AgentMessage;
  struct ModelChange {
    std::string to;
    std::optional<std::string> provider;
    std::optional<std::string> model_id;
    friend bool operator==(const ModelChange&, const ModelChange&) = default;
  };
  struct ThinkingLevelChange {
    tessel_types::ThinkingLevel to;
    friend bool operator==(const ThinkingLevelChange&, const ThinkingLevelChange&) = default;
  };
  struct ActiveToolsChange {
    std::vector<std::string> active;
    friend bool operator==(const ActiveToolsChange&, const ActiveToolsChange&) = default;
  };
  using Compaction = CompactionEntry;
  // A label attached to the entry's parent.
  struct Label {
    std::string name;
    friend bool operator==(const Label&, const Label&) = default;
  };
  struct SessionInfo {
    std::string name;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
  };
  // Never looked into by the store.
  struct Custom {
    std::string type;
    platform::json::Value data;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  struct BranchPoint {
    EntryId from;
    std::optional<std::string> label;
    friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
  };
  using BranchSummary = BranchSummaryEntry;
  // A payload whose tag this version does not know; what it held is not kept.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Value = std::variant<Message, ModelChange, ThinkingLevelChange, ActiveToolsChange,
                             Compaction, Label, SessionInfo, Custom, BranchPoint, BranchSummary,
                             Unknown>;

  SessionEntryPayload() : value(Unknown{}) {}
  template <tessel_types::AlternativeOf<Value> A>
  SessionEntryPayload(A&& alternative) : value(std::forward<A>(alternative)) {}

  friend bool operator==(const SessionEntryPayload&, const SessionEntryPayload&) = default;

  Value value;
};

// One node of the session tree.
struct SessionEntry {
  EntryId id;
  // Absent only for a root.
  std::optional<EntryId> parent_id;
  platform::UtcDateTime timestamp;
  SessionEntryPayload payload;

  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

// The message an entry carries, or the compaction it records; none for any other entry.
inline const tessel_types::AgentMessage* message_of(const SessionEntry& entry) {
  return std::get_if<SessionEntryPayload::Message>(&entry.payload.value);
}
inline const CompactionEntry* compaction_of(const SessionEntry& entry) {
  return std::get_if<SessionEntryPayload::Compaction>(&entry.payload.value);
}

// The end of a path, root first, and whether it starts at the root.
struct PathTail {
  std::vector<SessionEntry> entries;
  bool whole = false;
};

struct SessionMetadata {
  // Free text, never parsed; the repositories fill it with a fresh version-7 UUID.
  std::string id;
  std::optional<std::string> name;
  platform::UtcDateTime created_at;
  platform::UtcDateTime updated_at;
  std::optional<std::string> model;
  // The entry the next appended entry hangs off.
  std::optional<EntryId> active_cursor;
  // Kept as read; nothing in this system sets it.
  std::optional<std::string> parent_session_path;

  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

// The one-byte kind of a payload. The codes follow the payload's alternatives except that
// `Unknown` comes ahead of `Custom`; a code above 10 names no kind.
enum class EntryKind : std::uint8_t {
  Message = 0,
  ModelChange = 1,
  ThinkingLevelChange = 2,
  ActiveToolsChange = 3,
  Compaction = 4,
  Label = 5,
  SessionInfo = 6,
  Unknown = 7,
  Custom = 8,
  BranchPoint = 9,
  BranchSummary = 10,
};

EntryKind entry_kind(const SessionEntryPayload& payload);

}  // namespace tessel_agent::session
