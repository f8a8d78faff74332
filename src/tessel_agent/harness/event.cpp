/*
 * Gives harness events and compaction statistics their text forms: a name looked up by the
 * variant's active alternative, and a field-by-field debug rendering.
 */
#include "tessel_agent/harness/event.hpp"

#include <array>

#include "platform/debug_form.hpp"

namespace tessel_agent {

std::string CompactionStats::debug_string() const {
  return platform::DebugStruct("CompactionStats")
      .field("tokens_before", std::to_string(tokens_before))
      .field("tokens_after", std::to_string(tokens_after))
      .field("compressed_entries", std::to_string(compressed_entries))
      .finish();
}

// The array takes its size from the variant, so an extra name fails to compile, but a missing one
// leaves an empty tag at the end.
std::string_view AgentHarnessEvent::tag() const {
  // In the order of the alternatives; the first (a loop event) answers with its own tag.
  static constexpr std::array<std::string_view, std::variant_size_v<Value>> kTags{
      "",
      "phase_change",
      "model_update",
      "thinking_level_update",
      "tools_update",
      "active_tools_update",
      "resources_update",
      "session_info_update",
      "compaction_start",
      "compaction_end",
      "queue_update",
      "savepoint",
      "branch_forked",
      "branch_switched",
      "branch_deleted",
      "branch_summarized",
      "harness_tool_call_start",
      "harness_tool_call_end",
      "settled",
      "aborted",
  };
  if (const auto* wrapped = std::get_if<Agent>(&value)) return wrapped->event.tag();
  // Index 0 has already returned above, so its empty entry is never read; a ModelUpdate has index
  // 2 and gives "model_update".
  return kTags[value.index()];
}

}  // namespace tessel_agent
