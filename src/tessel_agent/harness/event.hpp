#pragma once
// The harness's event record: every loop event, wrapped, and the harness's own events. Events are
// made once and shared by every subscriber of the harness's broadcast (capacity 256), never copied
// per subscriber.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/events.hpp"
#include "tessel_types/identity.hpp"
#include "tessel_types/skills.hpp"
#include "tessel_types/thinking_level.hpp"

namespace tessel_agent {

// Capacity of the harness event broadcast.
inline constexpr std::size_t kHarnessEventCapacity = 256;

// What one compaction did.
struct CompactionStats {
  std::size_t tokens_before = 0;
  std::size_t tokens_after = 0;
  std::size_t compressed_entries = 0;

  // `CompactionStats { tokens_before: 1, tokens_after: 2, compressed_entries: 3 }`
  std::string debug_string() const;
  friend bool operator==(const CompactionStats&, const CompactionStats&) = default;
};

class AgentHarnessEvent {
 public:
  // A loop event, re-broadcast unchanged; it keeps the loop event's own tag.
  struct Agent { tessel_types::AgentEvent event; };
  struct PhaseChange { tessel_types::HarnessPhase from; tessel_types::HarnessPhase to; };
  struct ModelUpdate { std::string from; std::string to; };
  struct ThinkingLevelUpdate { tessel_types::ThinkingLevel from; tessel_types::ThinkingLevel to; };
  struct ToolsUpdate { std::vector<std::string> added; std::vector<std::string> removed; };
  // Absent: every tool is active.
  struct ActiveToolsUpdate { std::optional<std::set<std::string>> active; };
  // Part of the record for every consumer, but sent by no operation.
  struct ResourcesUpdate {
    std::size_t skills = 0;
    std::size_t templates = 0;
    std::vector<tessel_types::SkillDiagnostic> diagnostics;
  };
  // Sent by no operation.
  struct SessionInfoUpdate { std::string name; };
  // The estimate of the history, and the history as the service is judged to count it.
  struct CompactionStart {
    std::size_t estimated_tokens = 0;
    std::uint64_t counted_tokens = 0;
  };
  struct CompactionEnd { std::optional<CompactionStats> stats; std::optional<std::string> error; };
  // Sent by no operation.
  struct QueueUpdate { std::size_t steer_len = 0; std::size_t follow_up_len = 0; };
  struct Savepoint { std::size_t entries_flushed = 0; };
  struct BranchForked { tessel_types::EntryId from; tessel_types::EntryId new_leaf; std::optional<std::string> label; };
  struct BranchSwitched { tessel_types::EntryId from; tessel_types::EntryId to; };
  struct BranchDeleted { tessel_types::EntryId leaf; };
  struct BranchSummarized { tessel_types::EntryId leaf; std::string summary; };
  struct HarnessToolCallStart { std::string tool_use_id; std::string tool_name; platform::json::Value args; };
  // `details` is null for a failed call.
  struct HarnessToolCallEnd {
    std::string tool_use_id;
    std::string tool_name;
    platform::json::Value details;
    bool is_error = false;
  };
  // The run ended normally, right after the loop's agent_end.
  struct Settled {};
  // The run was aborted; sent in place of the loop's aborted error.
  struct Aborted {};

  using Value = std::variant<Agent, PhaseChange, ModelUpdate, ThinkingLevelUpdate, ToolsUpdate, ActiveToolsUpdate,
                             ResourcesUpdate, SessionInfoUpdate, CompactionStart, CompactionEnd, QueueUpdate,
                             Savepoint, BranchForked, BranchSwitched, BranchDeleted, BranchSummarized,
                             HarnessToolCallStart, HarnessToolCallEnd, Settled, Aborted>;

  template <tessel_types::AlternativeOf<Value> A>
  AgentHarnessEvent(A&& alternative) : value(std::forward<A>(alternative)) {}
  AgentHarnessEvent(tessel_types::AgentEvent event) : value(Agent{std::move(event)}) {}

  // The Python "type" of the event: the loop event's tag for a wrapped one, else "phase_change",
  // "model_update", ..., "settled", "aborted".
  std::string_view tag() const;

  Value value;
};

}  // namespace tessel_agent
