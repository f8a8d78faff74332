#pragma once
// Reading a harness's events from Python: the iterator that `AgentHarness.events()` returns, its
// twin over loop events (registered, made by nothing), and the two collectors. Every reader is a
// receiver of the harness's event broadcast and sees only what is sent after it subscribed.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/broadcast.hpp"
#include "tessel_agent/harness/event.hpp"
#include "tessel_types/events.hpp"

namespace bindings {

// One event dictionary per `__next__`; {"type": "lagged", "skipped": n} after lost events,
// {"type": "timeout"} for a wait that found nothing while the consecutive time-outs stay below
// the maximum, and the end of the iteration at the maximum or when the harness is gone.
template <typename Event>
struct EventIteratorOf {
  std::optional<platform::BroadcastReceiver<std::shared_ptr<const Event>>> receiver;
  std::uint64_t timeout_ms = 5000;
  std::uint32_t max_consecutive_timeouts = 1;
  std::uint32_t consecutive_timeouts = 0;
  // A thread is inside `__next__`; a second one is refused ("Already borrowed"). Changed under
  // the interpreter lock only.
  bool busy = false;
};

// Backs `korvo.HarnessEventIterator`.
using PyHarnessEventIterator = EventIteratorOf<tessel_agent::AgentHarnessEvent>;
// Backs `korvo.EventIterator`.
using PyEventIterator = EventIteratorOf<tessel_types::AgentEvent>;

pybind11::object make_harness_event_iterator_class(pybind11::module_& module);
pybind11::object make_event_iterator_class(pybind11::module_& module);

}  // namespace bindings
