#pragma once
// The record through which one run of the agent loop reports what it does. An event is made
// once and never changed; whoever keeps or forwards one shares it through a shared handle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_types {

// The final answer that a run's `MessageEnd` event carries.
struct FinalAnswerView {
  // Both borrowed from the event.
  std::string_view message_id;
  std::string_view turn_id;
  // The message's text blocks joined without separator.
  std::string text;
};

class AgentEvent {
 public:
  struct AgentStart {};
  // The messages the run added, in order.
  struct AgentEnd { std::vector<AgentMessage> new_messages; };
  struct TurnStart { std::uint32_t index = 0; };
  // The turn's final message and each call's outcome in call order (empty without calls).
  struct TurnEnd {
    std::uint32_t index = 0;
    AssistantMessage message;
    std::vector<ToolCallOutcome> tool_results;
  };
  struct MessageStart { std::string message_id; };
  // A snapshot of the message as assembled so far.
  struct MessageUpdate { std::string message_id; AssistantMessage message; };
  struct MessageEnd { std::string message_id; AssistantMessage message; };
  struct TextDelta { std::string message_id; std::string text; };
  struct ThinkingDelta {
    std::string message_id;
    std::string thinking;
    std::optional<std::string> signature;
  };
  struct ToolCallStart { std::string message_id; std::string tool_use_id; std::string tool_name; };
  // A fragment of the call's argument JSON text.
  struct ToolCallArgsDelta { std::string tool_use_id; std::string partial_input; };
  struct ToolCallEnd { std::string tool_use_id; platform::json::Value args; };
  struct ToolExecutionStart { std::string tool_use_id; std::string tool_name; platform::json::Value args; };
  struct ToolExecutionUpdate { std::string tool_use_id; ToolResult result; };
  struct ToolExecutionEnd { std::string tool_use_id; ToolOutcome result; };
  struct Error { AgentError error; };
  // `attempt` counts the retries made before this one (0 for the first); `delay_ms` is already
  // limited by the configured maximum; `error` is the provider error's display text.
  struct RetryAttempt {
    std::uint32_t attempt = 0;
    std::uint32_t max_retries = 0;
    std::uint64_t delay_ms = 0;
    std::string error;
  };

  using Value = std::variant<AgentStart, AgentEnd, TurnStart, TurnEnd, MessageStart, MessageUpdate, MessageEnd,
                             TextDelta, ThinkingDelta, ToolCallStart, ToolCallArgsDelta, ToolCallEnd,
                             ToolExecutionStart, ToolExecutionUpdate, ToolExecutionEnd, Error, RetryAttempt>;

  template <AlternativeOf<Value> A>
  AgentEvent(A&& alternative) : value(std::forward<A>(alternative)) {}

  // The variant's name in lower snake case ("agent_start", ..., "retry_attempt").
  std::string_view tag() const;

  // Only a `MessageEnd` whose message is a final answer has one.
  std::optional<FinalAnswerView> as_final_answer() const;

  Value value;
};

}  // namespace tessel_types
