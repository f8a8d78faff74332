/*
 * Gives each agent event its tag string and picks the final answer out of a finished message. Both
 * methods only read the event's variant: the tag comes from a table indexed by alternative.
 */
#include "tessel_types/events.hpp"

#include <array>

namespace tessel_types {

namespace {

// In the order of the alternatives of AgentEvent::Value.
constexpr std::array<std::string_view, std::variant_size_v<AgentEvent::Value>> kEventTags = {
    "agent_start",         "agent_end",       "turn_start",          "turn_end",
    "message_start",       "message_update",  "message_end",         "text_delta",
    "thinking_delta",      "tool_call_start", "tool_call_args_delta", "tool_call_end",
    "tool_execution_start", "tool_execution_update", "tool_execution_end", "error",
    "retry_attempt",
};

}  // namespace

// The table and the variant must keep the same order: swapping two alternatives alone still
// compiles but swaps their tags. An added alternative without a tag gets an empty one.
std::string_view AgentEvent::tag() const { return kEventTags[value.index()]; }

// Yields a value only for a MessageEnd whose message kind is FinalAnswer; other events and other
// kinds give nullopt.
std::optional<FinalAnswerView> AgentEvent::as_final_answer() const {
  const auto* end = std::get_if<MessageEnd>(&value);
  // The null test comes first, so the message is read only when the event is a MessageEnd.
  if (end == nullptr || end->message.kind != AssistantMessageKind::FinalAnswer) return std::nullopt;
  return FinalAnswerView{end->message_id, end->message.turn_id, end->message.text_content()};
}

}  // namespace tessel_types
