#pragma once
// Budget control: a should-stop hook that compares the harness's total cost with a limit in US
// dollars. At or under the limit it never asks for a stop. Over it, it asks the optional
// exceeded hook every time (no earlier answer is remembered) and requests a stop exactly when
// that hook answers false; without an exceeded hook the limit is only watched.
//
// The loop consults should-stop hooks only after an answer that called no tools, so a budget
// passed during a tool turn takes effect at the next final answer.
//
// When it does not request a stop, the budget control abstains: a harness with a budget must end
// its runs exactly as it would without one. The loop reads false as "run another turn" and
// combines several hooks' answers with OR, so no single answer abstains everywhere: alone it
// answers true (the answer ends the run, as with no hook at all), beside other should-stop hooks
// false (it leaves the decision to them). The builder, which knows the final hook list, says which.

#include <memory>

#include "tessel_agent/harness/options.hpp"
#include "tessel_types/cost.hpp"
#include "tessel_types/hooks.hpp"

namespace tessel_runtime::control {

class BudgetExceededHook {
 public:
  virtual ~BudgetExceededHook() = default;
  // `aggregate` is a copy, taken with the total unlocked. True lets the run go on.
  virtual bool on_budget_exceeded(const tessel_types::CostAggregate& aggregate, double limit) = 0;
};

// How the budget control answers when it requests no stop.
enum class BudgetAbstention : std::uint8_t {
  // It is the only should-stop hook: answer true, which ends the run on its final answer.
  SoleHook,
  // Other should-stop hooks decide: answer false, which leaves their OR unchanged.
  BesideOtherHooks,
};

class BudgetControlAdapter final : public tessel_types::ShouldStopHook {
 public:
  BudgetControlAdapter(tessel_agent::SharedCost aggregate, double limit, std::shared_ptr<BudgetExceededHook> exceeded_hook,
                       BudgetAbstention abstention)
      : aggregate_(std::move(aggregate)), limit_(limit), exceeded_hook_(std::move(exceeded_hook)),
        abstention_(abstention) {}

  bool should_stop(const tessel_types::ShouldStopContext& context) override;

  // Whether the budget asks for a stop now, without the abstaining answer.
  bool requests_stop();

  double limit() const { return limit_; }

 private:
  tessel_agent::SharedCost aggregate_;
  double limit_;
  std::shared_ptr<BudgetExceededHook> exceeded_hook_;
  BudgetAbstention abstention_;
};

}  // namespace tessel_runtime::control
