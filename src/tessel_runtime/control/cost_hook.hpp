#pragma once
// Cost accounting: after every provider response that reports usage, its tokens are added to the
// harness's shared total and, when the pricing provider knows the model, its cost in US dollars,
// to the total and to the per-model entry ("provider/model", or the model alone when the
// response names no provider). Unpriced calls count in the token totals only.
//
// A price that is not a finite, non-negative number counts as no price and is logged as a
// warning: one bad price would otherwise make the total unusable for good (the budget could
// never trigger again, and the total could not be written and read back).

#include <memory>

#include "tessel_agent/harness/options.hpp"
#include "tessel_types/cost.hpp"
#include "tessel_types/hooks.hpp"

namespace tessel_runtime::control {

class CostAccumulatorHook final : public tessel_types::AfterProviderResponseHook {
 public:
  CostAccumulatorHook(tessel_agent::SharedCost aggregate, std::shared_ptr<const tessel_types::PricingProvider> pricing)
      : aggregate_(std::move(aggregate)), pricing_(std::move(pricing)) {}

  void after_response(const tessel_types::ProviderResponseInfo& info) override;

 private:
  tessel_agent::SharedCost aggregate_;
  std::shared_ptr<const tessel_types::PricingProvider> pricing_;
};

}  // namespace tessel_runtime::control
