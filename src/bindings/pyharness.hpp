#pragma once
// The Python class `AgentHarness`: runs, queues and state of one core harness, and the usage
// dictionary. Its settings, message and branch methods (pyharness_settings.cpp) and its event
// methods (event_stream.cpp) are added to the same class by their own files.

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "bindings/counted_call.hpp"
#include "bindings/held_refs.hpp"
#include "tessel_agent/harness/core.hpp"
#include "tessel_types/cost.hpp"

namespace bindings {

// Backs `korvo.AgentHarness`; made only by `HarnessBuilder.build()`.
struct PyAgentHarness {
  explicit PyAgentHarness(std::shared_ptr<tessel_agent::AgentHarness> core) : harness(std::move(core)) {}

  std::shared_ptr<tessel_agent::AgentHarness> harness;
  // Calls in progress on this object, waiting ones included, abort() excepted (it aborts as
  // `__exit__` does); only `__exit__` needs none. Changed under the interpreter lock only, as is
  // `exclusive`.
  int users = 0;
  // `__exit__` has the object to itself: its abort may wait for a change on disk with the
  // interpreter lock released, and no other call comes in meanwhile.
  bool exclusive = false;
  // The handles of the extension objects it was built with.
  HeldRefs held{};
  // No call on it is in progress and no run holds the harness. A run starts only inside a call,
  // so the answer turns to false only under the interpreter lock.
  bool sole_holder() const { return users == 0 && !exclusive && harness.use_count() == 1; }
};

// Registers a call as a user of the object for its whole duration; RuntimeError "Already mutably
// borrowed" while `__exit__` has it.
class SharedUse : public CountedCall {
 public:
  explicit SharedUse(PyAgentHarness& self) : CountedCall(self.users, self.exclusive) {}
};

// "idle", "turning", "compacting" or "branching".
std::string_view phase_name(tessel_types::HarnessPhase phase);

pybind11::object make_agent_harness_class(pybind11::module_& module);

// The methods that change settings, read the conversation and work on branches.
void add_harness_settings_methods(pybind11::class_<PyAgentHarness>& cls);
// `events`, `prompt_and_collect` and `collect_until_settled`.
void add_harness_event_methods(pybind11::class_<PyAgentHarness>& cls);

// A new Python object around a freshly built harness, taking over the records of the Python
// references the harness holds.
pybind11::object wrap_harness(std::shared_ptr<tessel_agent::AgentHarness> harness, HeldRefs& held);

// The totals in a fixed key order: the five token totals, "total_cost", then "by_model" (each
// entry's five token counts, "cost" and "call_count"). Needs the interpreter lock.
pybind11::dict cost_aggregate_to_dict(const tessel_types::CostAggregate& aggregate);

}  // namespace bindings
