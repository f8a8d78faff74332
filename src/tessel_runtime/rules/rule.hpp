#pragma once
// One approval rule: the tool it names ("*" for every tool, otherwise an exact, case-sensitive
// name), the predicate that must hold, and the decision when it applies.

#include <cstdint>
#include <memory>
#include <string>

#include "tessel_runtime/rules/predicate.hpp"

namespace tessel_runtime::rules {

enum class RuleDecision : std::uint8_t { Allow = 0, Deny = 1 };

struct Rule {
  std::string tool_name;
  std::unique_ptr<Predicate> predicate;
  RuleDecision on_match = RuleDecision::Deny;

  // Whether the rule names this tool; the predicate is asked only then.
  bool names(std::string_view tool) const { return tool_name == "*" || tool_name == tool; }
};

}  // namespace tessel_runtime::rules
