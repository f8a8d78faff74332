#pragma once
// The tool gate of an LLM step: the step's agent may call only the tools its step allows, plus the
// always-allowed names (every engine-wide tool, and the five sub-agent tools when the step allows
// "spawn_agent"). Two halves, both immutable once made, so one pair serves the step's harness and
// the harnesses of its sub-agents at the same time:
// - WorkflowGateHook narrows the tools offered from the second turn on, following the run state's
//   current step;
// - the approval hook from build_gate_approval_hook refuses, in every turn, a call to any other
//   tool with "rule denied"; the run goes on and the model reads the refusal.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessel_runtime/spawn/tool_names.hpp"
#include "tessel_runtime/workflow/model.hpp"
#include "tessel_runtime/workflow/run_state.hpp"
#include "tessel_types/hooks.hpp"

namespace tessel_runtime::workflow {

// The tools the engine installs in a step that allows "spawn_agent".
using spawn::kSubAgentToolNames;

// Step id to the names the step allows: an LLM step's allowed_tools, an executor step's none.
using StepToolTable = std::map<std::string, std::vector<std::string>, std::less<>>;
StepToolTable step_tool_table(const Workflow& workflow);

// The always-allowed names of `step`: the engine-wide tools' names, and the sub-agent tools' when
// the step allows "spawn_agent".
std::set<std::string> gate_always_allowed(const Step::Llm& step, const std::vector<std::string>& engine_tool_names);

class WorkflowGateHook final : public tessel_types::PrepareNextTurnHook {
 public:
  WorkflowGateHook(RunStateHandle state, StepToolTable step_tools, std::set<std::string> always_allowed)
      : state_(std::move(state)), step_tools_(std::move(step_tools)), always_allowed_(std::move(always_allowed)) {}

  // Only active_tools is set: the current step's names (none for an id absent from the table)
  // and the always-allowed ones, each once. The run-state lock is held only to copy the id.
  std::expected<tessel_types::NextTurnDirective, tessel_types::AgentError> prepare(
      const tessel_types::PrepareNextTurnContext& context) override;

 private:
  const RunStateHandle state_;
  const StepToolTable step_tools_;
  const std::set<std::string> always_allowed_;
};

// One rule for every tool ("*"), holding when the tool's name is exactly one of `allowed_tools`
// or `always_allowed`; everything else falls to the fallback, deny.
std::shared_ptr<tessel_types::BeforeToolCallHook> build_gate_approval_hook(
    const std::vector<std::string>& allowed_tools, const std::vector<std::string>& always_allowed);

}  // namespace tessel_runtime::workflow
