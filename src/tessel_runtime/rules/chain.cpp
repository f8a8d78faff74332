/*
 * Walks the rules in insertion order to reach a decision; the builder's rvalue-only steps move the
 * collected rules along until build() hands them to the chain.
 */
#include "tessel_runtime/rules/chain.hpp"

namespace tessel_runtime::rules {

RuleDecision RuleChain::decide(std::string_view tool_name, const platform::json::Value& args) const {
  for (const Rule& rule : rules_) {
    // A rule with a null predicate is skipped, even when it names the tool.
    if (rule.names(tool_name) && rule.predicate && rule.predicate->test(tool_name, args)) return rule.on_match;
  }
  return fallback_;
}

RuleChainBuilder RuleChainBuilder::rule(Rule rule) && {
  rules_.push_back(std::move(rule));
  return std::move(*this);
}

RuleChainBuilder RuleChainBuilder::fallback(RuleDecision decision) && {
  fallback_ = decision;
  return std::move(*this);
}

RuleChain RuleChainBuilder::build() && { return RuleChain(std::move(rules_), fallback_); }

}  // namespace tessel_runtime::rules
