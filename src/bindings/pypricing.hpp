#pragma once
// Prices and the budget from Python: `create_pricing_provider` (a fixed table),
// `create_pricing_provider_callback` (a callable asked per response), `create_budget_exceeded_hook`,
// and the opaque classes `PricingProvider` and `BudgetExceededHook` that carry them to the builder.

#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/held_refs.hpp"
#include "tessel_runtime/control/budget.hpp"
#include "tessel_types/cost.hpp"

namespace bindings {

// Backs `korvo.PricingProvider`. Holders get handles of it (hand_over).
struct PyPricingProvider {
  std::shared_ptr<const tessel_types::PricingProvider> provider;
  HeldRefs held{};  // the callable of a callback provider
  bool sole_holder() const { return provider.use_count() == 1; }
};

// Backs `korvo.BudgetExceededHook`. Holders get handles of it (hand_over).
struct PyBudgetExceededHook {
  std::shared_ptr<tessel_runtime::control::BudgetExceededHook> hook;
  HeldRefs held{};  // the callable
  bool sole_holder() const { return hook.use_count() == 1; }
};

pybind11::object make_pricing_provider_class(pybind11::module_& module);
pybind11::object make_create_pricing_provider(pybind11::module_& module);
pybind11::object make_create_pricing_provider_callback(pybind11::module_& module);
pybind11::object make_budget_exceeded_hook_class(pybind11::module_& module);
pybind11::object make_create_budget_exceeded_hook(pybind11::module_& module);

}  // namespace bindings
