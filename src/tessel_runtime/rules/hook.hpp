#pragma once
// Tool approval by a rule chain, as a before-tool-call hook: an allowed call runs, a denied one
// is answered with the result "rule denied", which the model reads in place of the tool's.

#include "tessel_runtime/rules/chain.hpp"
#include "tessel_types/hooks.hpp"

namespace tessel_runtime::rules {

inline constexpr std::string_view kRuleDeniedText = "rule denied";

class RuleBasedApprovalHook final : public tessel_types::BeforeToolCallHook {
 public:
  explicit RuleBasedApprovalHook(RuleChain chain) : chain_(std::move(chain)) {}

  tessel_types::BeforeToolCallDecision on_call(const tessel_types::BeforeToolCallContext& context) override;

  const RuleChain& chain() const { return chain_; }

 private:
  RuleChain chain_;
};

}  // namespace tessel_runtime::rules
