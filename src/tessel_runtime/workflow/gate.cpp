/*
 * Works out which tool names a step may use and builds the two hooks that apply them. The names
 * come from the workflow's steps and the engine's tools. One hook looks up the current step afresh
 * on each call, while the approval hook keeps the list it was built with.
 */
#include "tessel_runtime/workflow/gate.hpp"

#include <algorithm>

#include "tessel_runtime/rules/chain.hpp"
#include "tessel_runtime/rules/hook.hpp"
#include "tessel_runtime/rules/predicates.hpp"

namespace tessel_runtime::workflow {

StepToolTable step_tool_table(const Workflow& workflow) {
  StepToolTable table;
  for (const Step& step : workflow.steps) {
    const auto* llm = std::get_if<Step::Llm>(&step.value);
    // An executor step still gets an entry, an empty one, so its id is found but adds no names.
    table[step.id()] = llm != nullptr ? llm->allowed_tools : std::vector<std::string>{};
  }
  return table;
}

std::set<std::string> gate_always_allowed(const Step::Llm& step, const std::vector<std::string>& engine_tool_names) {
  std::set<std::string> names(engine_tool_names.begin(), engine_tool_names.end());
  // Only the exact name "spawn_agent" brings in the whole sub-agent set; listing another of those
  // tools allows just that one.
  if (std::ranges::find(step.allowed_tools, "spawn_agent") != step.allowed_tools.end()) {
    names.insert(kSubAgentToolNames.begin(), kSubAgentToolNames.end());
  }
  return names;
}

std::expected<tessel_types::NextTurnDirective, tessel_types::AgentError> WorkflowGateHook::prepare(
    const tessel_types::PrepareNextTurnContext&) {
  const std::string current_step = state_->current_step();
  std::set<std::string> names = always_allowed_;
  if (const auto listed = step_tools_.find(current_step); listed != step_tools_.end()) {
    names.insert(listed->second.begin(), listed->second.end());
  }
  tessel_types::NextTurnDirective directive;
  directive.active_tools = std::move(names);
  return directive;
}

std::shared_ptr<tessel_types::BeforeToolCallHook> build_gate_approval_hook(
    const std::vector<std::string>& allowed_tools, const std::vector<std::string>& always_allowed) {
  std::vector<std::string> names = allowed_tools;
  // A name in both lists appears twice here, which does not change whether it is contained.
  names.insert(names.end(), always_allowed.begin(), always_allowed.end());
  rules::RuleChain chain = rules::RuleChainBuilder()
                               .rule(rules::Rule{"*", std::make_unique<rules::Contains>(std::move(names)),
                                                 rules::RuleDecision::Allow})
                               .fallback(rules::RuleDecision::Deny)
                               .build();
  return std::make_shared<rules::RuleBasedApprovalHook>(std::move(chain));
}

}  // namespace tessel_runtime::workflow
