/*
 * Builds the directive for a next turn by copying a baseline from the harness state under its
 * lock, merging the registered hook's answer over it, and only then wrapping the tools, so that a
 * list from either source gets the run's tool-call hooks.
 */
#include "tessel_agent/harness/prepare_next_turn.hpp"

#include <algorithm>

#include "tessel_loop/composite.hpp"
#include "tessel_loop/hooked_tool.hpp"

namespace tessel_agent {

tessel_types::ToolList RunToolWrapper::wrap(const tessel_types::ToolList& tools) {
  std::lock_guard lock(mutex_);
  tessel_types::ToolList wrapped;
  wrapped.reserve(tools.size());
  for (const auto& tool : tools) {
    // Matches by pointer: wrapping {A} gives {H1}, and wrapping {H1, B} later gives {H1, H2}, with
    // H1 not wrapped twice.
    if (std::ranges::find(made_, tool) != made_.end()) {
      wrapped.push_back(tool);
      continue;
    }
    auto hooked = std::make_shared<tessel_loop::HookedTool>(tool, before_, after_);
    made_.push_back(hooked);
    wrapped.push_back(std::move(hooked));
  }
  return wrapped;
}

std::expected<tessel_types::NextTurnDirective, tessel_types::AgentError> DefaultPrepareNextTurn::prepare(
    const tessel_types::PrepareNextTurnContext& context) {
  auto directive = inner_->with([](const HarnessInner& inner) {
    const HarnessState& state = inner.state;
    tessel_types::NextTurnDirective baseline;
    baseline.model = state.model;
    baseline.tools = state.tools;
    baseline.response_format =
        state.response_format ? std::make_shared<const vantor::ResponseFormat>(*state.response_format) : nullptr;
    baseline.temperature = state.temperature;
    baseline.thinking_level = std::make_shared<const tessel_types::ThinkingLevel>(state.thinking_level);
    baseline.active_tools = state.active_tools;
    return baseline;
  });
  // Asked after the state lock is released, so the hook may use the harness itself. If it fails,
  // the baseline is dropped and its error returned.
  if (user_hook_) {
    auto answered = user_hook_->prepare(context);
    if (!answered) return std::unexpected(std::move(answered.error()));
    tessel_loop::merge_directive(directive, std::move(*answered));
  }
  if (directive.tools) directive.tools = tools_->wrap(*directive.tools);
  return directive;
}

}  // namespace tessel_agent
