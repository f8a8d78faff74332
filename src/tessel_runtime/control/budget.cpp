/*
 * Copies the shared total, compares it with the limit, and only past the limit lets the exceeded
 * hook decide.
 */
#include "tessel_runtime/control/budget.hpp"

namespace tessel_runtime::control {

bool BudgetControlAdapter::requests_stop() {
  const tessel_types::CostAggregate spent =
      aggregate_->with([](const tessel_types::CostAggregate& total) { return total; });
  // Spending exactly the limit is still within it: 2.0 against 2.0 requests no stop.
  if (limit_ >= spent.total_cost) return false;
  if (!exceeded_hook_) return false;
  return !exceeded_hook_->on_budget_exceeded(spent, limit_);
}

bool BudgetControlAdapter::should_stop(const tessel_types::ShouldStopContext& /*context*/) {
  return requests_stop() || abstention_ == BudgetAbstention::SoleHook;
}

}  // namespace tessel_runtime::control
