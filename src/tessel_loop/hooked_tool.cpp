#include "tessel_loop/hooked_tool.hpp"

#include <cassert>
#include <optional>
#include <utility>

namespace tessel_loop {

using tessel_types::AfterToolCallDecision;
using tessel_types::BeforeToolCallDecision;
using tessel_types::ToolOutcome;

namespace {

// Never destroyed: threads may still read it while the process exits. Made as the program loads,
// not by the first tool call: a child forked while that call made it would wait for ever at its
// own first call.
const tessel_types::AssistantMessage& kNoMessage = *new tessel_types::AssistantMessage();

// Contexts made outside a run may carry no calling message; hooks then see an empty one.
const tessel_types::AssistantMessage& calling_message(const tessel_types::ToolContext& context) {
  return context.assistant_message ? *context.assistant_message : kNoMessage;
}

ToolOutcome apply_patch(ToolOutcome outcome, AfterToolCallDecision::Patch patch) {
  // A failure stands: a patch cannot turn it into a success.
  if (!outcome) return outcome;
  if (patch.content) outcome->content = std::move(*patch.content);
  if (patch.details) outcome->details = std::move(*patch.details);
  if (patch.terminate) outcome->terminate = *patch.terminate;
  return outcome;
}

}  // namespace

HookedTool::HookedTool(std::shared_ptr<tessel_types::Tool> tool,
                       std::shared_ptr<tessel_types::BeforeToolCallHook> before,
                       std::shared_ptr<tessel_types::AfterToolCallHook> after)
    : tool_(std::move(tool)), before_(std::move(before)), after_(std::move(after)) {
  assert(tool_ != nullptr);
}

ToolOutcome HookedTool::execute(platform::json::Value args, const tessel_types::ToolContext& context) const {
  const auto& message = calling_message(context);
  if (before_) {
    auto decision = before_->on_call({context.tool_call_id, tool_->name(), args, context.turn_index, message});
    if (auto* modify = std::get_if<BeforeToolCallDecision::Modify>(&decision.value)) {
      args = std::move(modify->args);
    } else if (auto* deny = std::get_if<BeforeToolCallDecision::Deny>(&decision.value)) {
      return std::move(deny->result);
    }
    // A run that ended while the hook decided starts no tool: nobody would read its result.
    if (context.cancel.is_cancelled()) return std::unexpected(tessel_types::ToolError::Aborted{});
  }
  ToolOutcome outcome = tool_->execute(args, context);
  if (!after_) return outcome;
  auto decision = after_->on_complete({context.tool_call_id, tool_->name(), args, context.turn_index, message, outcome});
  if (auto* patch = std::get_if<AfterToolCallDecision::Patch>(&decision.value)) {
    return apply_patch(std::move(outcome), std::move(*patch));
  }
  return outcome;
}

}  // namespace tessel_loop
