/*
 * Runs many hooks as one by looping over `hooks_` on the calling thread, so a slow hook holds up
 * the ones after it. Notification kinds just pass the call along, while deciding kinds either
 * gather answers into a local result, feed one answer to the next hook, or return at the first
 * decisive one. No state outlives a call: a partial result is dropped when a hook fails.
 * Before-run and before-compact also look at the hook wait token before each hook.
 */
#include "tessel_loop/composite.hpp"

#include <iterator>
#include <optional>

namespace tessel_loop {

using tessel_types::AfterToolCallDecision;
using tessel_types::AgentContext;
using tessel_types::AgentError;
using tessel_types::BeforeCompactDecision;
using tessel_types::BeforeRunResult;
using tessel_types::BeforeToolCallDecision;
using tessel_types::NextTurnDirective;

// Messages and prompt gathered so far are lost with `combined` on an error or a cancellation, so
// the caller gets either the whole result or none of it. The token is read only ahead of a hook: a
// cancellation during the last one still returns the result, as does an empty list.
std::expected<BeforeRunResult, AgentError> CompositeBeforeRunHook::before_run(
    const tessel_types::BeforeRunContext& context) {
  BeforeRunResult combined;
  for (const auto& hook : hooks_) {
    // A run abandoned before or between the hooks asks none of the rest.
    if (tessel_types::hook_wait_token().is_cancelled()) return std::unexpected(AgentError::Aborted{});
    auto result = hook->before_run(context);
    if (!result) return std::unexpected(std::move(result.error()));
    combined.additional_messages.insert(combined.additional_messages.end(),
                                        std::make_move_iterator(result->additional_messages.begin()),
                                        std::make_move_iterator(result->additional_messages.end()));
    if (result->system_prompt) combined.system_prompt = std::move(result->system_prompt);
  }
  return combined;
}

void CompositeBeforeTurnHook::before_turn(const tessel_types::TurnSnapshot& snapshot, std::uint32_t turn_index) {
  for (const auto& hook : hooks_) hook->before_turn(snapshot, turn_index);
}

void CompositeAfterTurnHook::after_turn(const tessel_types::AfterTurnContext& context) {
  for (const auto& hook : hooks_) hook->after_turn(context);
}

void CompositeBeforeProviderRequestHook::before_request(const tessel_types::StreamOptions& options) {
  for (const auto& hook : hooks_) hook->before_request(options);
}

void CompositeAfterProviderResponseHook::after_response(const tessel_types::ProviderResponseInfo& info) {
  for (const auto& hook : hooks_) hook->after_response(info);
}

// For answers Modify{a}, Allow, Modify{b} the second and third hooks are asked about a, and the
// result is Modify{b}. An Allow leaves an earlier modification standing.
BeforeToolCallDecision CompositeBeforeToolCallHook::on_call(const tessel_types::BeforeToolCallContext& context) {
  // Every hook after a modification is asked about the modified call, so a rule or gate
  // registered later still judges what will actually run.
  std::optional<platform::json::Value> modified;
  for (const auto& hook : hooks_) {
    // Rebuilt for each hook because the arguments may have changed since the last one; the id,
    // name, turn index and assistant message stay those of the original call.
    const tessel_types::BeforeToolCallContext asked{context.tool_use_id, context.tool_name,
                                                    modified ? *modified : context.args, context.turn_index,
                                                    context.assistant_message};
    auto decision = hook->on_call(asked);
    if (auto* modify = std::get_if<BeforeToolCallDecision::Modify>(&decision.value)) {
      modified = std::move(modify->args);
    } else if (std::holds_alternative<BeforeToolCallDecision::Deny>(decision.value)) {
      // The refusal is returned as the hook gave it, and a modification gathered before it is
      // dropped.
      return decision;
    }
  }
  if (modified) return BeforeToolCallDecision::Modify{std::move(*modified)};
  return BeforeToolCallDecision::Allow{};
}

AfterToolCallDecision CompositeAfterToolCallHook::on_complete(const tessel_types::AfterToolCallContext& context) {
  AfterToolCallDecision last = AfterToolCallDecision::Passthrough{};
  for (const auto& hook : hooks_) {
    auto decision = hook->on_complete(context);
    // A Passthrough after a real decision must not overwrite it, so only other answers are stored.
    if (!std::holds_alternative<AfterToolCallDecision::Passthrough>(decision.value)) last = std::move(decision);
  }
  return last;
}

std::expected<AgentContext, AgentError> CompositeTransformContextHook::transform(AgentContext context) {
  for (const auto& hook : hooks_) {
    // The context is moved into the hook, so on failure the caller gets the error alone and not
    // the context it handed in. On success the assignment below refills `context` before the next
    // hook or the return reads it.
    auto transformed = hook->transform(std::move(context));
    if (!transformed) return std::unexpected(std::move(transformed.error()));
    context = std::move(*transformed);
  }
  return context;
}

bool CompositeShouldStopHook::should_stop(const tessel_types::ShouldStopContext& context) {
  bool stop = false;
  for (const auto& hook : hooks_) {
    // No short cut after a true: every hook sees every answer it may want to act on.
    if (hook->should_stop(context)) stop = true;
  }
  return stop;
}

std::expected<NextTurnDirective, AgentError> CompositePrepareNextTurnHook::prepare(
    const tessel_types::PrepareNextTurnContext& context) {
  NextTurnDirective gathered;
  for (const auto& hook : hooks_) {
    // Hooks are not shown what earlier ones gathered; overlaps are settled only by the merge.
    auto directive = hook->prepare(context);
    if (!directive) return std::unexpected(std::move(directive.error()));
    merge_directive(gathered, std::move(*directive));
  }
  return gathered;
}

BeforeCompactDecision CompositeBeforeCompactHook::before_compact(const tessel_types::BeforeCompactContext& context) {
  for (const auto& hook : hooks_) {
    // A cancelled wait answers Skip rather than Proceed, so an abandoned wait does not go on to
    // compact. With no hooks the token is not read and the answer is Proceed.
    if (tessel_types::hook_wait_token().is_cancelled()) return BeforeCompactDecision::Skip{};
    auto decision = hook->before_compact(context);
    if (!std::holds_alternative<BeforeCompactDecision::Proceed>(decision.value)) return decision;
  }
  return BeforeCompactDecision::Proceed{};
}

// An unset part means "no opinion", so a later directive can replace a gathered part but cannot
// clear it. With model A and temperature 0.2 gathered, a later directive that sets only model B
// leaves model B and temperature 0.2.
void merge_directive(NextTurnDirective& gathered, NextTurnDirective later) {
  if (later.context) gathered.context = std::move(later.context);
  if (later.model) gathered.model = std::move(later.model);
  if (later.tools) gathered.tools = std::move(later.tools);
  if (later.response_format) gathered.response_format = std::move(later.response_format);
  if (later.temperature) gathered.temperature = later.temperature;
  if (later.thinking_level) gathered.thinking_level = std::move(later.thinking_level);
  if (later.active_tools) gathered.active_tools = std::move(later.active_tools);
}

}  // namespace tessel_loop
