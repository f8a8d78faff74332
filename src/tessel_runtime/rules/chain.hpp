#pragma once
// An ordered chain of approval rules: the first rule that names the tool and whose predicate
// holds decides, and the fallback decides when none does. Rules after the deciding one, and the
// predicates of rules that do not name the tool, are never asked, so a rate limit counts only
// the calls that reach it.
//
//   RuleChain chain = RuleChainBuilder()
//                         .rule({"bash", std::make_unique<RegexField>(*RegexField::create("command", "rm ")),
//                                RuleDecision::Deny})
//                         .rule({"*", std::make_unique<Contains>(Contains{{"read", "bash"}}), RuleDecision::Allow})
//                         .build();   // fallback: Deny

#include <string_view>
#include <utility>
#include <vector>

#include "tessel_runtime/rules/rule.hpp"

namespace tessel_runtime::rules {

class RuleChain {
 public:
  RuleChain() = default;
  RuleChain(std::vector<Rule> rules, RuleDecision fallback) : rules_(std::move(rules)), fallback_(fallback) {}

  RuleDecision decide(std::string_view tool_name, const platform::json::Value& args) const;

  const std::vector<Rule>& rules() const { return rules_; }
  RuleDecision fallback() const { return fallback_; }

 private:
  std::vector<Rule> rules_;
  RuleDecision fallback_ = RuleDecision::Deny;
};

class RuleChainBuilder {
 public:
  RuleChainBuilder rule(Rule rule) &&;
  RuleChainBuilder fallback(RuleDecision decision) &&;
  RuleChain build() &&;

 private:
  std::vector<Rule> rules_;
  RuleDecision fallback_ = RuleDecision::Deny;
};

}  // namespace tessel_runtime::rules
