#pragma once
// Reading events from Python: the iterator that `AgentHarness.events()` returns, its twin over
// loop events (registered, made by nothing), the one over a workflow engine's events, and the two
// collectors. Every reader is a receiver of an event broadcast and sees only what is sent after it
// subscribed.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/broadcast.hpp"
#include "tessel_agent/harness/event.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_types/events.hpp"

namespace bindings {

// One event dictionary per `__next__`; {"type": "lagged", "skipped": n} after lost events,
// {"type": "timeout"} for a wait that found nothing while the consecutive time-outs stay below
// the maximum, and the end of the iteration at the maximum or when the harness is gone.
// `Item` is what the broadcast carries.
template <typename Item>
struct EventIteratorOf {
  std::optional<platform::BroadcastReceiver<Item>> receiver;
  std::uint64_t timeout_ms = 5000;
  std::uint32_t max_consecutive_timeouts = 1;
  std::uint32_t consecutive_timeouts = 0;
  // A thread is inside `__next__`; a second one is refused ("Already borrowed"). Changed under
  // the interpreter lock only.
  bool busy = false;
};

// Backs `korvo.HarnessEventIterator`.
using PyHarnessEventIterator = EventIteratorOf<std::shared_ptr<const tessel_agent::AgentHarnessEvent>>;
// Backs `korvo.EventIterator`.
using PyEventIterator = EventIteratorOf<std::shared_ptr<const tessel_types::AgentEvent>>;
// Backs `korvo.WorkflowEventIterator`.
using PyWorkflowEventIterator = EventIteratorOf<tessel_runtime::workflow::WorkflowEvent>;

pybind11::object make_harness_event_iterator_class(pybind11::module_& module);
pybind11::object make_event_iterator_class(pybind11::module_& module);
pybind11::object make_workflow_event_iterator_class(pybind11::module_& module);

// The time-out rule's two settings, read from Python integers (the binding layer's argument errors
// name them).
struct EventIteratorSettings {
  std::uint64_t timeout_ms = 5000;
  std::uint32_t max_consecutive_timeouts = 1;
};
EventIteratorSettings read_event_iterator_settings(pybind11::handle timeout_ms,
                                                   pybind11::handle max_consecutive_timeouts);

// A new iterator over `receiver`; makes the shared runtime when it does not exist yet.
template <typename Item>
std::unique_ptr<EventIteratorOf<Item>> make_event_iterator(platform::BroadcastReceiver<Item> receiver,
                                                           EventIteratorSettings settings);

}  // namespace bindings
