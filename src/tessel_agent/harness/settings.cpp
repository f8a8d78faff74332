// The settings a harness lets change at any time, with the session entries and events that
// record the model, thinking-level and tool changes.

#include <utility>

#include "tessel_agent/harness/core.hpp"

namespace tessel_agent {

using tessel_types::HarnessError;
using tessel_types::HarnessPhase;
using Payload = session::SessionEntryPayload;

namespace {

// Under the lock, after the state change: during a run, or a branch operation, the entry waits for
// a run's next flush (in call order with the run's own entries); otherwise, a prompt's steps
// before its run included, it is written at once, so that it keeps its place among the entries
// made after it whether or not that prompt's run ever starts. Tells whether to write it now.
bool queue_during_a_run(HarnessInner& inner, Payload& payload) {
  if (!inner.run_in_progress && inner.state.phase != HarnessPhase::Branching) return true;
  inner.state.pending_writes.push_back(std::move(payload));
  return false;
}

}  // namespace

std::expected<void, HarnessError> AgentHarness::record_setting(bool write_now, Payload payload,
                                                               AgentHarnessEvent event) const {
  if (write_now) {
    if (auto appended = session_.append(std::move(payload)); !appended) {
      return std::unexpected(HarnessError(std::move(appended.error())));
    }
  }
  emit(std::move(event));
  return {};
}

std::expected<void, HarnessError> AgentHarness::set_model(std::string model, std::optional<ModelInfo> model_info) const {
  Payload payload = Payload::ModelChange{model, std::nullopt, std::nullopt};
  using Change = std::optional<std::pair<bool, std::string>>;
  auto changed = inner_->with([&](HarnessInner& inner) -> std::expected<Change, HarnessError> {
    HarnessState& state = inner.state;
    if (state.model == model) return std::nullopt;
    // The new window must leave automatic compaction a cut, as at construction; a refusal
    // changes nothing.
    AutoCompactSettings settings = inner.compaction_settings();
    settings.model_info = model_info;
    if (auto unworkable = settings.unworkable()) {
      return std::unexpected(HarnessError(tessel_types::CompactionError::UnworkableSettings{std::move(*unworkable)}));
    }
    std::string old = std::exchange(state.model, model);
    state.model_info = model_info;
    return std::pair(queue_during_a_run(inner, payload), std::move(old));
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return {};
  return record_setting((*changed)->first, std::move(payload),
                        AgentHarnessEvent::ModelUpdate{std::move((*changed)->second), std::move(model)});
}

std::expected<void, HarnessError> AgentHarness::set_thinking_level(tessel_types::ThinkingLevel level) const {
  Payload payload = Payload::ThinkingLevelChange{level};
  auto [write_now, old] = inner_->with([&](HarnessInner& inner) {
    const tessel_types::ThinkingLevel previous = std::exchange(inner.state.thinking_level, level);
    return std::pair(queue_during_a_run(inner, payload), previous);
  });
  return record_setting(write_now, std::move(payload), AgentHarnessEvent::ThinkingLevelUpdate{old, level});
}

std::expected<void, HarnessError> AgentHarness::set_tools(tessel_types::ToolList tools) const {
  if (auto checked = tessel_types::check_tool_name_conflicts(tools); !checked) {
    return std::unexpected(HarnessError(tessel_types::AgentError::Internal{std::move(checked.error())}));
  }
  std::set<std::string> new_names;
  std::vector<std::string> listed;
  for (const auto& tool : tools) {
    listed.emplace_back(tool->name());
    new_names.emplace(tool->name());
  }
  Payload payload = Payload::ActiveToolsChange{std::move(listed)};
  AgentHarnessEvent::ToolsUpdate update;
  tessel_types::ToolList old_tools;
  const bool write_now = inner_->with([&](HarnessInner& inner) {
    HarnessState& state = inner.state;
    std::set<std::string> old_names;
    for (const auto& tool : state.tools) old_names.emplace(tool->name());
    std::ranges::set_difference(new_names, old_names, std::back_inserter(update.added));
    std::ranges::set_difference(old_names, new_names, std::back_inserter(update.removed));
    old_tools = std::exchange(state.tools, std::move(tools));
    // Only a run puts its wrapped copy in place of the list, to be undone at its end.
    if (inner.run_in_progress) state.tools_replaced_in_run = true;
    return queue_during_a_run(inner, payload);
  });
  // Released after the lock: the last handle of a tool may run its teardown.
  old_tools.clear();
  return record_setting(write_now, std::move(payload), std::move(update));
}

void AgentHarness::set_active_tools(std::optional<std::set<std::string>> tools) const {
  inner_->with([&](HarnessInner& inner) { inner.state.active_tools = tools; });
  emit(AgentHarnessEvent::ActiveToolsUpdate{std::move(tools)});
}

void AgentHarness::set_temperature(std::optional<float> temperature) const {
  inner_->with([&](HarnessInner& inner) { inner.state.temperature = temperature; });
}

void AgentHarness::set_max_tokens(std::uint32_t max_tokens) const {
  inner_->with([&](HarnessInner& inner) { inner.max_tokens = max_tokens; });
}

void AgentHarness::set_system_prompt(std::optional<std::string> prompt) const {
  inner_->with([&](HarnessInner& inner) { inner.state.system_prompt = std::move(prompt); });
}

}  // namespace tessel_agent
