#pragma once
// Cost accounting: after every provider response that reports usage, its tokens are added to the
// harness's shared total and, when the pricing provider knows the model, its cost in US dollars,
// to the total and to the per-model entry ("provider/model", or the model alone when the
// response names no provider). Unpriced calls count in the token totals only.
//
// A price that is not a finite, non-negative number counts as no price and is logged as a
// warning: one bad price would otherwise make the total unusable for good (the budget could
// never trigger again, and the total could not be written and read back).
//
// The hook of a sub-agent's harness hands every response on to the counter of the harness that
// spawned it (its `parent`), which counts it at its own prices and hands it on in turn: a call
// counts once in the totals of the harness that made it and of each harness above, as it is
// made, so a child's calls count whatever its end, and whatever of its result reaches its parent.

#include <memory>

#include "tessel_agent/harness/options.hpp"
#include "tessel_types/cost.hpp"
#include "tessel_types/hooks.hpp"

namespace tessel_runtime::control {

class CostAccumulatorHook final : public tessel_types::AfterProviderResponseHook {
 public:
  CostAccumulatorHook(tessel_agent::SharedCost aggregate, std::shared_ptr<const tessel_types::PricingProvider> pricing,
                      std::shared_ptr<tessel_types::AfterProviderResponseHook> parent = nullptr)
      : aggregate_(std::move(aggregate)), pricing_(std::move(pricing)), parent_(std::move(parent)) {}

  void after_response(const tessel_types::ProviderResponseInfo& info) override;

 private:
  tessel_agent::SharedCost aggregate_;
  std::shared_ptr<const tessel_types::PricingProvider> pricing_;
  std::shared_ptr<tessel_types::AfterProviderResponseHook> parent_;
};

}  // namespace tessel_runtime::control
