/*
 * Delivers broadcast events to Python in two ways: iterators whose next call waits for one event,
 * and calls that gather the events of a run into a list. Both wait on a receiver with the
 * interpreter lock released and build the dictionaries once they hold it again. An iterator keeps
 * its receiver, its settings and its count of successive time-outs from call to call, while a
 * collecting call subscribes anew each time. The call that also sends the prompt must subscribe
 * before it spawns the run, and it learns of a failed prompt through a cancellation token shared
 * with the run's task.
 */
#include "bindings/event_stream.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/event_dicts.hpp"
#include "bindings/pyeventdict.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyharness.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using namespace std::chrono_literals;
using tessel_agent::AgentHarness;
using tessel_agent::AgentHarnessEvent;
using tessel_agent::HarnessEventHandle;
using tessel_agent::HarnessEventReceiver;

constexpr std::chrono::milliseconds kSignalCheckInterval = 200ms;
// How long an interrupted run is given to hand the harness back before the signal is raised.
constexpr std::chrono::milliseconds kInterruptedRunGrace = 2s;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// now + `ms`; a time-out too long for the clock waits without end.
platform::Deadline deadline_after_ms(std::uint64_t ms) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyClock::duration::max());
  // Half the clock's range is kept free so that adding the current time cannot overflow. With a
  // 64-bit nanosecond clock the limit is 4611686018427 ms, about 146 years. Testing first also
  // keeps huge unsigned values from turning negative in the signed milliseconds below.
  if (ms >= static_cast<std::uint64_t>(kLongest.count()) / 2) return platform::kNoDeadline;
  return platform::deadline_after(std::chrono::milliseconds(ms));
}

// One overload per item type lets next_event stay a single template. The pointer forms dereference
// without a test, so a sender must not broadcast a null event.
py::dict event_to_dict(const std::shared_ptr<const AgentHarnessEvent>& event) { return harness_event_to_dict(*event); }
py::dict event_to_dict(const std::shared_ptr<const tessel_types::AgentEvent>& event) {
  return agent_event_to_dict(*event);
}
py::dict event_to_dict(const tessel_runtime::workflow::WorkflowEvent& event) { return workflow_event_to_dict(event); }

// Holds the iterator's exclusive use for one `__next__`.
template <typename Item>
class Busy {
 public:
  explicit Busy(EventIteratorOf<Item>& iterator) : iterator_(iterator) {
    // Testing and setting the flag happen before the wait gives up the interpreter lock, so a
    // second thread that calls next during the wait gets the error and does not share the
    // receiver. Throwing here leaves the flag set for its holder, because the destructor does not
    // run for an object whose constructor threw.
    if (iterator_.busy) raise_runtime_error("Already borrowed");
    iterator_.busy = true;
  }
  ~Busy() { iterator_.busy = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  EventIteratorOf<Item>& iterator_;
};

// Waits once and turns the outcome into a dictionary or StopIteration. The busy flag is taken
// first and is released on each way out, exceptions included.
template <typename Item>
py::dict next_event(EventIteratorOf<Item>& self) {
  Busy<Item> busy(self);
  if (!self.receiver) throw py::stop_iteration();
  auto& receiver = *self.receiver;
  const platform::Deadline deadline = deadline_after_ms(self.timeout_ms);
  auto received = detach_catch_panic([&] { return receiver.recv(platform::CancellationToken(), deadline); });
  if (received) {
    // An event breaks the row of time-outs. The reset comes before the conversion, so it holds
    // even if building the dictionary raises.
    self.consecutive_timeouts = 0;
    return event_to_dict(*received);
  }
  switch (received.error().error) {
    case platform::RecvError::Lagged: {
      py::dict lagged;
      lagged["type"] = py::str("lagged");
      // A loss is reported as an item of its own and does not end the iteration; the receiver
      // stays in place for the next call.
      lagged["skipped"] = py::int_(received.error().lost);
      return lagged;
    }
    case platform::RecvError::TimedOut: {
      // The count stops at its maximum so that it cannot wrap to 0. It is raised before the
      // comparison: a limit of 3 gives two timeout dictionaries and then StopIteration, and a
      // limit of 0 acts like 1 because the count is at least 1 here.
      if (self.consecutive_timeouts < kU32Max) ++self.consecutive_timeouts;
      if (self.consecutive_timeouts >= self.max_consecutive_timeouts) throw py::stop_iteration();
      py::dict timeout;
      timeout["type"] = py::str("timeout");
      return timeout;
    }
    default:
      throw py::stop_iteration();
  }
}

// Builds the Python class for each of the three iterator types, which differ only in item type and
// texts. Returning self from __iter__ means that a for loop reads from the same receiver as direct
// next calls.
template <typename Iterator>
py::object iterator_class(py::module_& module, const char* name, const char* doc, const char* made_by) {
  return opaque_class<Iterator>(module, name, doc, made_by, [](py::class_<Iterator>& cls) {
    cls.def("__iter__", [](Typed<"typing.Self"> self) { return self; }, "The iterator itself.")
        .def(
            "__next__", [](Iterator& self) { return next_event(self); },
            "The next event's dict; waits up to timeout_ms for it (StopIteration at the end).");
  });
}

// Python's signal handler raised while a collector waited; its exception is pending.
struct SignalRaised {};

// The next event, nothing (the time-out passed, the harness is gone, events were lost, or `stop`
// was cancelled), or a raised signal. Runs with the interpreter lock released, waking every 200 ms
// for the signal check; the deadline is checked before the first receive, so a time-out of 0
// returns at once.
std::expected<std::optional<HarnessEventHandle>, SignalRaised> recv_event_with_signal_check(
    HarnessEventReceiver& receiver, std::uint64_t timeout_ms, const platform::CancellationToken& stop) {
  // Fixed once per call, so waking for the signal check does not lengthen the wait as a whole.
  const platform::Deadline deadline = deadline_after_ms(timeout_ms);
  for (;;) {
    const auto now = platform::SteadyClock::now();
    if (now >= deadline) return std::nullopt;
    // Waits in slices that end at the deadline at the latest: a time-out of 500 ms wakes after
    // about 200, 400 and 500 ms. The test above ensures that the time left is positive.
    const platform::Deadline wake = deadline - now > kSignalCheckInterval ? now + kSignalCheckInterval : deadline;
    auto received = receiver.recv(stop, wake);
    if (received) return *received;
    // A timed-out slice is not yet the caller's time-out; the loop goes round and the check at its
    // top decides that. Any other receive error ends the wait with nothing.
    if (received.error().error != platform::RecvError::TimedOut) return std::nullopt;
    if (signal_raised()) return std::unexpected(SignalRaised{});
  }
}

// With both flags false, the gathering stopped early: a gap was too long, events were lost, the
// sender went away or the stop token was cancelled.
struct Collected {
  std::vector<HarnessEventHandle> events;
  // The run's last event ("settled" or "aborted") was among them.
  bool ended = false;
  bool signal = false;
};

Collected collect_events(HarnessEventReceiver& receiver, std::uint64_t timeout_ms,
                         const platform::CancellationToken& stop = {}) {
  Collected collected;
  for (;;) {
    // Each wait gets the full time-out, so it bounds the gap between events and not the total:
    // with 30000 ms, a run that sends an event every 20 s is followed to its end. The result has
    // two layers, a signal outside and "no event" inside, hence the double dereference further
    // down.
    auto next = recv_event_with_signal_check(receiver, timeout_ms, stop);
    if (!next) {
      collected.signal = true;
      return collected;
    }
    if (!*next) return collected;
    const HarnessEventHandle& event = **next;
    // Stored before its kind is tested, so the event that ends the run is part of the list.
    collected.events.push_back(event);
    if (std::holds_alternative<AgentHarnessEvent::Settled>(event->value) ||
        std::holds_alternative<AgentHarnessEvent::Aborted>(event->value)) {
      collected.ended = true;
      return collected;
    }
  }
}

// The dictionaries of the collected events in arrival order; an event that does not convert is
// left out.
py::list event_list(const std::vector<HarnessEventHandle>& events) {
  py::list list;
  for (const auto& event : events) {
    try {
      list.append(harness_event_to_dict(*event));
    } catch (py::error_already_set&) {
    }
  }
  return list;
}

// Looks through two nested variants: the harness error must hold an agent error, and that one must
// be Aborted. Any other harness error counts as a real failure.
bool is_aborted(const tessel_types::HarnessError& error) {
  const auto* agent = std::get_if<tessel_types::HarnessError::Agent>(&error.value);
  return agent != nullptr && std::holds_alternative<tessel_types::AgentError::Aborted>(agent->error.value);
}

Typed<"list[dict]"> prompt_and_collect(PyAgentHarness& self, Str text, Int timeout) {
  // The arguments are read before the harness is claimed or a run started, so a bad one raises
  // without side effects.
  std::string message(str_argument(text, "text"));
  const std::uint64_t timeout_ms = unsigned_argument(timeout, "timeout_ms", kU64Max);
  SharedUse use(self);
  // A shared owner of its own, copied into the task as well, because after a signal the task is
  // not awaited and may outlive this call.
  std::shared_ptr<AgentHarness> harness = self.harness;
  // Subscribed before the run starts, so none of its events is missed.
  HarnessEventReceiver receiver = harness->subscribe();
  detail::refuse_on_runtime_thread();
  using PromptResult = std::expected<void, tessel_types::HarnessError>;
  std::optional<platform::JoinHandle<PromptResult>> task;
  // Cancelled when the prompt fails, a refusal included: nothing of its own is left to collect, and
  // the events of a run that holds the harness are not waited for.
  platform::CancellationToken failed;
  // Python errors pass unchanged, while any other exception from getting the runtime or spawning
  // is raised as a native panic. Both paths must leave the function, since the code below uses the
  // task without testing that it exists.
  try {
    task.emplace(runtime().spawn([harness, message = std::move(message), failed](const platform::CancellationToken& token) {
      PromptResult result = harness->prompt(message, token);
      // Cancelling before the return wakes the collector at once, so a refused prompt is reported
      // without waiting out timeout_ms.
      if (!result) failed.cancel();
      return result;
    }));
  } catch (const py::error_already_set&) {
    throw;
  } catch (...) {
    raise_native_panic(panic_payload_to_string(std::current_exception()));
  }

  // Carries plain C++ results out of the section that runs without the interpreter lock, so the
  // Python list is built only afterwards. On the signal path "joined" stays empty, and the code
  // after the section relies on the pending exception having been raised by then.
  struct Outcome {
    Collected collected;
    bool cancel_requested = false;
    std::optional<std::expected<PromptResult, platform::JoinError>> joined;
  };
  Outcome outcome = detach_catch_panic_pyresult([&] {
    Outcome result;
    result.collected = collect_events(receiver, timeout_ms, failed);
    if (result.collected.signal) {
      // Dropping the run where it is, and giving the harness a moment to become idle again, so
      // the caller who catches the signal finds it usable. The task is let go of, not awaited.
      task->abort();
      harness->wait_for_idle({}, platform::deadline_after(kInterruptedRunGrace));
      return result;
    }
    // The events were cut short although the prompt had not failed, so the run is cancelled here
    // and the flag records that this call did it. If the prompt failed by itself, the task is
    // already finishing and its own error must be reported.
    if (!result.collected.ended && !failed.is_cancelled()) {
      task->abort();
      result.cancel_requested = true;
    }
    // Joined after a cancellation too, so that the prompt's result is known before the code
    // decides between a list and an error.
    result.joined = task->join();
    return result;
  });

  const auto& joined = *outcome.joined;
  if (!joined) raise_runtime_error(joined.error().text());
  const PromptResult& prompted = *joined;
  if (!prompted) {
    // Both conditions are needed: an abort that this call did not ask for, or another error that
    // arrives after the cancellation, is raised and not hidden behind a partial list.
    if (outcome.cancel_requested && is_aborted(prompted.error())) return event_list(outcome.collected.events);
    raise_runtime_error(prompted.error().to_string());
  }
  // Read after the join, since a prompt can return success and still leave an error in the harness
  // state.
  if (auto last_error = harness->state().last_error) raise_runtime_error(*last_error);
  return event_list(outcome.collected.events);
}

// Unlike prompt_and_collect, this neither starts nor cancels a run, and a list that was cut short
// comes back without an error. A run that had ended before the subscription sends nothing more, so
// the call then waits for its time-out.
Typed<"list[dict]"> collect_until_settled(PyAgentHarness& self, Int timeout) {
  const std::uint64_t timeout_ms = unsigned_argument(timeout, "timeout_ms", kU64Max);
  SharedUse use(self);
  HarnessEventReceiver receiver = self.harness->subscribe();
  runtime();
  Collected collected = detach_catch_panic_pyresult([&] { return collect_events(receiver, timeout_ms); });
  return event_list(collected.events);
}

}  // namespace

py::object make_harness_event_iterator_class(py::module_& module) {
  return iterator_class<PyHarnessEventIterator>(
      module, "HarnessEventIterator",
      "The events of one AgentHarness as dicts, made by AgentHarness.events(). Each next() waits up to "
      "timeout_ms for an event; a wait that finds none gives {\"type\": \"timeout\"}, and the "
      "max_consecutive_timeouts-th in a row ends the iteration (with the defaults, the first 5 s gap ends it). "
      "Lost events give {\"type\": \"lagged\", \"skipped\": n}; the iteration also ends when the harness is gone.",
      "they are made by AgentHarness.events()");
}

py::object make_event_iterator_class(py::module_& module) {
  return iterator_class<PyEventIterator>(
      module, "EventIterator",
      "The events of one agent loop as dicts, with the same time-out and lag rules as HarnessEventIterator; no "
      "function of korvo makes one (AgentHarness.events() makes a HarnessEventIterator).",
      "no function of korvo makes one (AgentHarness.events() makes a HarnessEventIterator)");
}

py::object make_workflow_event_iterator_class(py::module_& module) {
  return iterator_class<PyWorkflowEventIterator>(
      module, "WorkflowEventIterator",
      "The events of one WorkflowEngine as dicts, made by WorkflowEngine.subscribe(), with the same time-out "
      "and lag rules as HarnessEventIterator. The iteration also ends once the engine is gone and the events "
      "kept for this iterator are read.",
      "they are made by WorkflowEngine.subscribe()");
}

EventIteratorSettings read_event_iterator_settings(py::handle timeout_ms, py::handle max_consecutive_timeouts) {
  EventIteratorSettings settings;
  settings.timeout_ms = unsigned_argument(timeout_ms, "timeout_ms", kU64Max);
  // The range check against the 32-bit maximum makes this narrowing lossless. Zero is let through
  // and takes effect as 1 in next_event.
  settings.max_consecutive_timeouts =
      static_cast<std::uint32_t>(unsigned_argument(max_consecutive_timeouts, "max_consecutive_timeouts", kU32Max));
  return settings;
}

// The iterator takes over the receiver and holds no reference to the sender, so it does not keep a
// harness or engine alive.
template <typename Item>
std::unique_ptr<EventIteratorOf<Item>> make_event_iterator(platform::BroadcastReceiver<Item> receiver,
                                                           EventIteratorSettings settings) {
  auto iterator = std::make_unique<EventIteratorOf<Item>>();
  iterator->receiver.emplace(std::move(receiver));
  runtime();
  iterator->timeout_ms = settings.timeout_ms;
  iterator->max_consecutive_timeouts = settings.max_consecutive_timeouts;
  return iterator;
}

// The template's body is in this source file, so other files can link only against the item types
// instantiated here. A new item type needs its own line and an event_to_dict overload.
template std::unique_ptr<PyHarnessEventIterator> make_event_iterator(
    platform::BroadcastReceiver<std::shared_ptr<const AgentHarnessEvent>>, EventIteratorSettings);
template std::unique_ptr<PyWorkflowEventIterator> make_event_iterator(
    platform::BroadcastReceiver<tessel_runtime::workflow::WorkflowEvent>, EventIteratorSettings);

void add_harness_event_methods(py::class_<PyAgentHarness>& cls) {
  cls.def(
         "events",
         [](PyAgentHarness& self, Int timeout_ms, Int max_consecutive_timeouts) {
           // Settings are checked before the subscription is made, so a bad argument creates no
           // receiver.
           const EventIteratorSettings settings = read_event_iterator_settings(timeout_ms, max_consecutive_timeouts);
           SharedUse use(self);
           // Cast here: the iterator's class is registered after this one, too late for the signature.
           return Typed<"korvo.HarnessEventIterator">(py::cast(make_event_iterator(self.harness->subscribe(), settings)));
         },
         "An iterator over the events sent from now on, one dict per next() with \"type\" first. A next() "
         "that waits timeout_ms without an event gives {\"type\": \"timeout\"}, unless it is the "
         "max_consecutive_timeouts-th such wait in a row, which ends the iteration (so by default the first "
         "5 s gap ends it; 0 counts as 1). After lost events: {\"type\": \"lagged\", \"skipped\": n}. A run "
         "ends with {\"type\": \"settled\"} or {\"type\": \"aborted\"}; the iterator does not stop there by "
         "itself.",
         py::arg("timeout_ms") = 5000, py::arg("max_consecutive_timeouts") = 1)
      .def("prompt_and_collect", &prompt_and_collect,
           "Send a prompt and return the dicts of every event of its run, the last being \"settled\" or "
           "\"aborted\". A run that ended with an error raises RuntimeError with that error. timeout_ms bounds "
           "each gap between two events: when it passes (or events are lost) the run is cancelled and the list "
           "gathered so far is returned, so a list that does not end with \"settled\" or \"aborted\" was cut "
           "short. Ctrl-C cancels the run and propagates.",
           py::arg("text"), py::arg("timeout_ms") = 30000)
      .def("collect_until_settled", &collect_until_settled,
           "Return the dicts of the events sent from now on until one is \"settled\" or \"aborted\" (that one "
           "included). Starts nothing: it sees a run already in progress or one another thread starts. When "
           "timeout_ms passes without an event, or events are lost, it returns what it has, so a list that does "
           "not end with \"settled\" or \"aborted\" was cut short.",
           py::arg("timeout_ms") = 30000);
}

}  // namespace bindings
