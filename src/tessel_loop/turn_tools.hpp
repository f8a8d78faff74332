#pragma once
// Which tools a turn offers the model, and how a prepare-next-turn directive changes the run's
// settings for the following turns.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tessel_loop/final_answer.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/hooks.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_loop {

// The active tool names of a run: when present, only these tools are offered; absent offers every
// tool. An empty set offers none (but the final-answer tool in the tool mode).
using ActiveToolNames = std::optional<std::set<std::string>>;

// The run's own copies of the settings a directive may change (besides the conversation and the
// active names).
struct TurnSettings {
  std::string model;
  tessel_types::ToolList tools;
  std::shared_ptr<const vantor::ResponseFormat> response_format;  // null: none
  std::optional<float> temperature;
  std::shared_ptr<const tessel_types::ThinkingLevel> thinking_level;  // null: none
};

struct TurnTools {
  // In the order of the run's tools; in the tool mode the final-answer tool is among them.
  tessel_types::ToolList tools;
  FinalAnswerMode mode = kDefaultFinalAnswerMode;
};

// The tools whose names are active, in the order of `tools`; every tool when `active` is absent.
// An active name that no tool has exactly fails with the internal error
// "active tool '{}' is not registered" (the first such name in the set's order).
std::expected<tessel_types::ToolList, tessel_types::AgentError> active_tool_subset(const tessel_types::ToolList& tools,
                                                                                    const ActiveToolNames& active);

// The tools to offer this turn. Heuristic mode: `active_tool_subset`. Tool mode: a fresh
// `BuiltinFinalAnswerTool` joins the end of the list before the subset is taken (so
// "final_answer" is a valid active name) and is appended when the active names left it out, so
// every turn of a tool-mode run offers it.
std::expected<TurnTools, tessel_types::AgentError> tools_for_turn(const tessel_types::ToolList& tools,
                                                                  const ActiveToolNames& active, FinalAnswerMode mode);

// Applies a prepare-next-turn directive: each part it sets replaces the run's value (the
// conversation, model, thinking level, temperature (which it may clear), tools, response format
// (which it may clear) and active names). A directive that sets no active names keeps the run's
// active names, so a hook that says nothing about tools never re-enables tools the caller turned
// off. The result is then checked with `tools_for_turn`; its error is returned, and the changes
// stay applied even then.
std::expected<void, tessel_types::AgentError> apply_next_turn_directive(tessel_types::AgentContext& conversation,
                                                                        TurnSettings& settings, ActiveToolNames& active,
                                                                        tessel_types::NextTurnDirective directive,
                                                                        FinalAnswerMode mode);

// The messages a directive's conversation adds after the run's: present when `replacement` starts
// with every message of `current`, unchanged and in order; none when it drops or changes one.
std::optional<std::span<const tessel_types::AgentMessage>> messages_added(
    const std::vector<tessel_types::AgentMessage>& current, const std::vector<tessel_types::AgentMessage>& replacement);

}  // namespace tessel_loop
