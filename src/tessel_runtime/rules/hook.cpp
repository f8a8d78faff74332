/*
 * Turns the chain's verdict on a call's tool name and arguments into the hook's decision.
 */
#include "tessel_runtime/rules/hook.hpp"

#include <string>

namespace tessel_runtime::rules {

tessel_types::BeforeToolCallDecision RuleBasedApprovalHook::on_call(const tessel_types::BeforeToolCallContext& context) {
  using Decision = tessel_types::BeforeToolCallDecision;
  if (chain_.decide(context.tool_name, context.args) == RuleDecision::Allow) return Decision::Allow{};
  // Reached on a matching Deny rule and on a Deny fallback alike, with the same text.
  return Decision::Deny{
      tessel_types::ToolResult{{tessel_types::ContentBlock::Text{std::string(kRuleDeniedText)}}, nullptr, false}};
}

}  // namespace tessel_runtime::rules
