/*
 * Works out which tools a turn offers and applies a hook's directive to the settings that later
 * turns read. Filtering by active name is the base; the per-turn list adds the final-answer tool
 * on top of it, and applying a directive runs that same step just to check the outcome. A separate
 * comparison yields the messages one conversation adds to another.
 */
#include "tessel_loop/turn_tools.hpp"

#include <algorithm>
#include <utility>

namespace tessel_loop {

using tessel_types::AgentError;
using tessel_types::ToolList;

std::expected<ToolList, AgentError> active_tool_subset(const ToolList& tools, const ActiveToolNames& active) {
  if (!active) return tools;
  // All names are checked before any filtering, so an unknown name fails the call instead of
  // quietly shortening the list.
  for (const auto& name : *active) {
    const bool registered = std::ranges::any_of(tools, [&](const auto& tool) { return tool->name() == name; });
    if (!registered) return std::unexpected(AgentError::Internal{"active tool '" + name + "' is not registered"});
  }
  ToolList subset;
  std::ranges::copy_if(tools, std::back_inserter(subset),
                       [&](const auto& tool) { return active->contains(std::string(tool->name())); });
  return subset;
}

std::expected<TurnTools, AgentError> tools_for_turn(const ToolList& tools, const ActiveToolNames& active,
                                                    FinalAnswerMode mode) {
  if (mode == FinalAnswerMode::Heuristic) {
    auto subset = active_tool_subset(tools, active);
    if (!subset) return std::unexpected(std::move(subset.error()));
    return TurnTools{std::move(*subset), mode};
  }
  const auto final_answer = std::make_shared<BuiltinFinalAnswerTool>();
  // Works on a copy, so the run's own list never gains the final-answer tool and later turns do
  // not pile up duplicates.
  ToolList offered = tools;
  offered.push_back(final_answer);
  auto subset = active_tool_subset(offered, active);
  if (!subset) return std::unexpected(std::move(subset.error()));
  const bool has_final_answer =
      std::ranges::any_of(*subset, [](const auto& tool) { return tool->name() == kFinalAnswerToolName; });
  // With active names {"read"} the filter drops the tool and it is put back here; with no active
  // names it is already in the list.
  if (!has_final_answer) subset->push_back(final_answer);
  return TurnTools{std::move(*subset), mode};
}

std::expected<void, AgentError> apply_next_turn_directive(tessel_types::AgentContext& conversation,
                                                          TurnSettings& settings, ActiveToolNames& active,
                                                          tessel_types::NextTurnDirective directive,
                                                          FinalAnswerMode mode) {
  if (directive.context) conversation = std::move(*directive.context);
  if (directive.model) settings.model = std::move(*directive.model);
  // Tested and moved as a pointer, so null means "keep": a directive can change the level but not
  // clear it.
  if (directive.thinking_level) settings.thinking_level = std::move(directive.thinking_level);
  if (directive.temperature) settings.temperature = *directive.temperature;
  if (directive.tools) settings.tools = std::move(*directive.tools);
  if (directive.response_format) settings.response_format = std::move(*directive.response_format);
  if (directive.active_tools) active = std::move(directive.active_tools);
  // Only the error matters; the list built here is thrown away. The check must follow all the
  // assignments, since tools and active names may change together.
  auto checked = tools_for_turn(settings.tools, active, mode);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

std::optional<std::span<const tessel_types::AgentMessage>> messages_added(
    const std::vector<tessel_types::AgentMessage>& current, const std::vector<tessel_types::AgentMessage>& replacement) {
  // The size test must come first, because std::equal reads as many elements of `replacement` as
  // `current` has.
  if (replacement.size() < current.size() || !std::equal(current.begin(), current.end(), replacement.begin())) {
    return std::nullopt;
  }
  // The span points into `replacement` and is valid only while that vector lives unchanged. Sizes
  // 3 and 5 give the last two messages; equal conversations give an empty span, which is not the
  // same as none.
  return std::span(replacement).subspan(current.size());
}

}  // namespace tessel_loop
