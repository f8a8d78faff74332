#pragma once
// The Python class `AgentHarness`: runs, queues and state of one core harness, and the usage
// dictionary.

#include <pybind11/pybind11.h>

#include <memory>

#include "tessel_agent/harness/core.hpp"
#include "tessel_types/cost.hpp"

namespace bindings {

// Backs `korvo.AgentHarness`; made only by `HarnessBuilder.build()`.
struct PyAgentHarness {
  explicit PyAgentHarness(std::shared_ptr<tessel_agent::AgentHarness> core) : harness(std::move(core)) {}

  std::shared_ptr<tessel_agent::AgentHarness> harness;
  // Calls in progress on this object, waiting ones included; only `__exit__` needs none. Changed
  // under the interpreter lock only.
  int users = 0;
};

pybind11::object make_agent_harness_class(pybind11::module_& module);

// A new Python object around a freshly built harness.
pybind11::object wrap_harness(std::shared_ptr<tessel_agent::AgentHarness> harness);

// The totals in a fixed key order: the five token totals, "total_cost", then "by_model" (each
// entry's five token counts, "cost" and "call_count"). Needs the interpreter lock.
pybind11::dict cost_aggregate_to_dict(const tessel_types::CostAggregate& aggregate);

}  // namespace bindings
