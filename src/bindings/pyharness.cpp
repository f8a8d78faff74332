/*
 * Exposes one shared core harness to Python as a class whose methods convert their arguments,
 * register as a user of the wrapper object and then call the core. Calls that wait for a run go
 * through a wait that wakes for signals, and errors the core returns as values become
 * RuntimeError. The user count and the exclusive flag in the wrapper decide who may enter:
 * ordinary calls share the object, while leaving a with block needs it alone. Both are changed
 * only with the interpreter lock held, which is what makes checking and then setting them sound.
 * The settings and event methods join the same class before it is returned.
 */
#include "bindings/pyharness.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/arguments.hpp"
#include "bindings/module.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/python_thread.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using namespace std::chrono_literals;
using tessel_agent::AgentHarness;

// Given to each signal-checking wait below, so that Ctrl-C during a long run is noticed after
// about this time and not only when the run ends.
constexpr std::chrono::milliseconds kSignalCheckInterval = 200ms;
// How long an interrupted run is given to hand the harness back before the signal is raised.
constexpr std::chrono::milliseconds kInterruptedRunGrace = 2s;

// Fits any result with a boolean test and an error() that has to_string(). A success value is
// ignored, so callers that need it must read it themselves.
template <typename Result>
void raise_on_error(const Result& result) {
  if (!result) raise_runtime_error(result.error().to_string());
}

// Runs a prompt or a continuation, waking for signals. A raised signal drops the run: the harness
// lets go of it and returns to idle, which is waited for (briefly) so that the caller finds the
// harness idle when the exception reaches it. Nothing else waits: a refusal (another run holds
// the harness) is raised at once, and a native failure has no run of this call left to wait for.
template <typename Run>
void run_waiting(const std::shared_ptr<AgentHarness>& harness, Run run) {
  // Empty until the wait returns normally. The catch block always rethrows, so the dereference at
  // the end is reached only with a value in place.
  std::optional<std::expected<void, tessel_types::HarnessError>> result;
  try {
    // The task gets its own copy of the shared pointer, so the harness outlives it even when an
    // interrupted wait leaves this function before the run has let go.
    result.emplace(block_on_with_signal_check(
        [harness, run = std::move(run)](const platform::CancellationToken& token) { return run(*harness, token); },
        kSignalCheckInterval));
  } catch (py::error_already_set& error) {
    // A signal's exception and a native panic both arrive as error_already_set, so the type tells
    // them apart: KeyboardInterrupt gets the grace wait, a panic goes straight to the rethrow.
    if (!error.matches(native_panic_error_type())) {
      // The run being dropped may still need the interpreter lock, for a Python callback for
      // example. Waiting with the lock held could keep it from finishing and use up the whole
      // grace period. The inner scope ends before the rethrow, so the lock is held again by then.
      py::gil_scoped_release released;
      // The deadline bounds the delay: a run that has not let go after 2 s no longer holds back
      // the exception, and the harness may then still be busy when the caller sees it.
      harness->wait_for_idle({}, platform::deadline_after(kInterruptedRunGrace));
    }
    throw;
  }
  // Stands outside the try block because a refusal by the core is an error value, not an
  // exception, and so gets no grace wait.
  raise_on_error(*result);
}

// A callback that runs on a thread driving the runtime (a pricing callback, a step builder) may make
// blocking calls, but not one that waits for a run to end: that run may be the one waiting for the
// callback (its own harness's, for a pricing callback), and the wait would never end.
void refuse_waiting_for_a_run_in_a_callback(std::string_view call) {
  // Both conditions must hold. A callback on a thread that does not drive the runtime may wait,
  // and so may a runtime thread that is not inside a callback.
  if (platform::is_runtime_thread() && inside_callback()) {
    raise_runtime_error(std::string(call) +
                        "() cannot be called from a pricing callback or a step builder: the run it waits for may be "
                        "the one waiting for the callback to return; wait from another thread");
  }
}

// Hands back the same Python object, so `with harness as h` binds h to the harness itself.
// Entering registers no use, which leaves the object open to other threads for the whole block.
Typed<"korvo.AgentHarness"> harness_method_self(Typed<"korvo.AgentHarness"> self) { return self; }

// The abort waits for a write or edit under way, which may take seconds: Python runs meanwhile.
// Not refused on a thread that drives the runtime (a callback may abort), as the abort only waits
// for that change, never for the runtime.
void abort_letting_python_run(std::shared_ptr<AgentHarness> harness) {
  // The shared pointer was taken by value, so the abort does not depend on the Python wrapper
  // while the interpreter lock is released.
  detach_catch_panic_pyresult([&harness] { harness->abort(); });
}

// The only use of the object for the scope; RuntimeError "Already borrowed" while any other is held.
class ExclusiveUse {
 public:
  // Nothing between the check and the assignment releases the interpreter lock, so no other thread
  // can slip in between. The throw comes before the flag is set, and a constructor that throws
  // runs no destructor, so a refused attempt leaves another holder's flag as it was.
  explicit ExclusiveUse(PyAgentHarness& self) : self_(self) {
    if (self_.exclusive || self_.users > 0) raise_runtime_error("Already borrowed");
    self_.exclusive = true;
  }
  // Runs on unwinding too, so an abort that raises still opens the object again. The interpreter
  // lock must be held here, as in the constructor.
  ~ExclusiveUse() { self_.exclusive = false; }
  // A copy's destructor would clear the flag while the original still counts on it.
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  PyAgentHarness& self_;
};

}  // namespace

std::string_view phase_name(tessel_types::HarnessPhase phase) {
  // There is no default label, so a compiler that checks enum switches can point out a phase added
  // later and not named here.
  switch (phase) {
    case tessel_types::HarnessPhase::Idle:
      return "idle";
    case tessel_types::HarnessPhase::Turning:
      return "turning";
    case tessel_types::HarnessPhase::Compacting:
      return "compacting";
    case tessel_types::HarnessPhase::Branching:
      return "branching";
  }
  // Reached only for a value that is none of the four enumerators above.
  return "idle";
}

py::dict cost_aggregate_to_dict(const tessel_types::CostAggregate& aggregate) {
  // Python dicts keep insertion order, so the order of these assignments is the order callers see
  // when they iterate or print. Moving a line changes that output.
  py::dict result;
  result["total_input_tokens"] = aggregate.total_input_tokens;
  result["total_output_tokens"] = aggregate.total_output_tokens;
  result["total_cache_read_tokens"] = aggregate.total_cache_read_tokens;
  result["total_cache_write_tokens"] = aggregate.total_cache_write_tokens;
  result["total_reasoning_tokens"] = aggregate.total_reasoning_tokens;
  result["total_cost"] = aggregate.total_cost;
  // Set even when no model has an entry: "by_model" is then an empty dict, so callers can loop
  // over it without testing for the key.
  py::dict by_model;
  for (const auto& [key, cost] : aggregate.by_model) {
    py::dict entry;
    entry["input_tokens"] = cost.input_tokens;
    entry["output_tokens"] = cost.output_tokens;
    entry["cache_read_tokens"] = cost.cache_read_tokens;
    entry["cache_write_tokens"] = cost.cache_write_tokens;
    entry["reasoning_tokens"] = cost.reasoning_tokens;
    entry["cost"] = cost.cost;
    entry["call_count"] = cost.call_count;
    by_model[py::str(key)] = std::move(entry);
  }
  result["by_model"] = std::move(by_model);
  return result;
}

py::object wrap_harness(std::shared_ptr<AgentHarness> harness, HeldRefs& held) {
  auto wrapper = std::make_unique<PyAgentHarness>(std::move(harness));
  // The records move in before the Python object exists, so there is no moment at which Python
  // sees a harness whose references are not accounted for. The unique pointer then passes
  // ownership to that object without copying the wrapper.
  wrapper->held.take(held);
  return py::cast(std::move(wrapper));
}

py::object make_agent_harness_class(py::module_& module) {
  // pybind11 refuses to register one C++ type twice, so a second call returns the class made by
  // the first and adds no methods again.
  if (py::object existing = existing_class<PyAgentHarness>()) return existing;
  py::class_<PyAgentHarness> cls = final_class<PyAgentHarness>(
      module, "AgentHarness",
      "An agent harness made by HarnessBuilder.build(): one conversation, prompted and steered from any thread.");
  cls.def(
         "prompt",
         [](PyAgentHarness& self, Str text) {
           // Converted before the use is registered, here as in steer, follow_up and next_turn, so
           // a bad argument raises its own error without ever counting as a call in progress.
           std::string message(str_argument(text, "text"));
           // Lives until the run has ended, so a with block's exit on another thread is refused
           // for the whole prompt. abort() registers no use and still gets in.
           SharedUse use(self);
           run_waiting(self.harness, [message = std::move(message)](const AgentHarness& harness,
                                                                   const platform::CancellationToken& token) {
             return harness.prompt(message, token);
           });
         },
         "Send a user message and wait until the run it starts has ended; the answer is then last_response(). "
         "A run that ends with an error or is aborted still returns None: its error is logged as a warning on "
         "the \"korvo\" logger and sent as an \"error\" event. RuntimeError when the run cannot start: when the "
         "harness is not idle, and when the automatic compaction (auto_compact) or a before-run hook that come "
         "before the run fails or is aborted (\"aborted\", after an \"aborted\" event), which leaves the message "
         "unsent. Ctrl-C drops the run and leaves the harness idle.",
         py::arg("text"))
      .def(
          "continue_run",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            run_waiting(self.harness, [](const AgentHarness& harness, const platform::CancellationToken& token) {
              return harness.continue_run(token);
            });
          },
          "Run the loop again on the conversation as it stands, without a new user message, and wait until that "
          "run has ended; like prompt(), it returns None also when the run ends with an error.")
      .def(
          "wait_for_idle",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            // Checked before anything blocks. When it raises, unwinding gives the registered use
            // back.
            refuse_waiting_for_a_run_in_a_callback("wait_for_idle");
            auto harness = self.harness;
            // A signal ends only this wait: the token goes to wait_for_idle and not to a run, so
            // whatever run it was waiting for goes on. That differs from prompt(), where the
            // signal drops the run.
            block_on_with_signal_check(
                [harness](const platform::CancellationToken& token) { harness->wait_for_idle(token); },
                kSignalCheckInterval);
          },
          "Wait until the harness is idle. RuntimeError from a pricing callback or a step builder, whose run may be "
          "the one that waits for it.")
      .def(
          "wait_for_settled",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            refuse_waiting_for_a_run_in_a_callback("wait_for_settled");
            auto harness = self.harness;
            block_on_with_signal_check(
                [harness](const platform::CancellationToken& token) { harness->wait_for_settled(token); },
                kSignalCheckInterval);
          },
          "Wait until the current run has settled or was aborted; returns at once when idle. RuntimeError from a "
          "pricing callback or a step builder, whose run may be the one that waits for it.")
      .def(
          "steer",
          [](PyAgentHarness& self, Str text) {
            std::string message(str_argument(text, "text"));
            // The core's answer to steer is discarded, so a message it does not accept raises
            // nothing in Python.
            SharedUse use(self);
            (void)self.harness->steer(std::move(message));
          },
          "Queue a message that the current run reads before its next turn; one sent while a prompt compacts or "
          "asks its before-run hooks joins its run's first request, after the prompt's own message. Lost when no "
          "run is in progress (a prompt that fails or is aborted before its run takes it with it), when the queue "
          "is full, or when the run has no next turn: a steer accepted during its last turn (while the final "
          "answer streams) is dropped when the run ends.",
          py::arg("text"))
      .def(
          "follow_up",
          [](PyAgentHarness& self, Str text) {
            std::string message(str_argument(text, "text"));
            SharedUse use(self);
            self.harness->follow_up(std::move(message));
          },
          "Queue a message that starts another turn when the current run would stop (also one sent while a prompt "
          "compacts or asks its before-run hooks); lost when no run is in progress (a prompt that fails or is "
          "aborted before its run takes it with it) or the queue is full.",
          py::arg("text"))
      .def(
          "next_turn",
          [](PyAgentHarness& self, Str text) {
            std::string message(str_argument(text, "text"));
            SharedUse use(self);
            self.harness->next_turn(std::move(message));
          },
          "Queue a message for the next prompt, which sends it before its own; accepted in every phase.",
          py::arg("text"))
      .def(
          "clear_steering_queue",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            // Idleness is judged inside the core, whose error is raised here. A phase check on
            // this side could be out of date by the time the queue is cleared.
            raise_on_error(self.harness->clear_steering_queue());
          },
          "Drop the queued steering messages; RuntimeError unless idle.")
      .def(
          "clear_follow_up_queue",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            raise_on_error(self.harness->clear_follow_up_queue());
          },
          "Drop the queued follow-up messages; RuntimeError unless idle.")
      .def(
          "clear_all_queues",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            raise_on_error(self.harness->clear_all_queues());
          },
          "Drop the queued steering, follow-up and next-turn messages; RuntimeError unless idle.")
      .def(
          "has_queued_messages",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            return self.harness->has_queued_messages();
          },
          "Whether any steering, follow-up or next-turn message is queued.")
      .def(
          "abort",
          // Counted as no use of the object: a with-block's exit beside it aborts as it does, and
          // waits for the same work, so neither refuses the other.
          [](PyAgentHarness& self) { abort_letting_python_run(self.harness); },
          "Stop the current run, if any, without waiting for it: at any point of a prompt, its automatic "
          "compaction and before-run hooks too, which are not waited for. Only a write or edit of a file that "
          "its tools have under way is waited for, so that it ends whole and nothing of the run changes a file "
          "afterwards; other Python threads run meanwhile. Several abort() calls at once each wait for it.")
      .def("__enter__", &harness_method_self, "The harness itself, for a with block.")
      .def(
          "__exit__",
          [](PyAgentHarness& self, py::handle, py::handle, py::handle) {
            // Claimed before the abort, which releases the interpreter lock. Claimed afterwards,
            // it would leave a gap in which another thread could start a prompt that outlives the
            // with block.
            ExclusiveUse use(self);
            abort_letting_python_run(self.harness);
            return false;
          },
          "Abort the current run, if any, as abort() does, and return False so that an exception of the with "
          "block goes on; RuntimeError \"Already borrowed\" while another thread is inside a call of this harness "
          "other than abort(). Beside another thread's abort() it waits as that abort does. While it waits for a "
          "write or edit under way, other threads run, and their calls of this harness, abort() excepted, raise "
          "RuntimeError \"Already mutably borrowed\".",
          py::arg("_exc_type"), py::arg("_exc_value"), py::arg("_traceback"))
      .def(
          "phase",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            return std::string(phase_name(self.harness->state().phase));
          },
          "The harness's phase: \"idle\", \"turning\" (a prompt or continuation, from its start to its end), "
          "\"compacting\" (a prompt's automatic compaction) or \"branching\".")
      .def(
          "usage",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            return cost_aggregate_to_dict(self.harness->usage());
          },
          "A snapshot of the token and cost totals: a dict with \"total_input_tokens\", "
          "\"total_output_tokens\", \"total_cache_read_tokens\", \"total_cache_write_tokens\", "
          "\"total_reasoning_tokens\" (every call that reported usage), \"total_cost\" (US dollars) and "
          "\"by_model\": {model: {\"input_tokens\", \"output_tokens\", \"cache_read_tokens\", "
          "\"cache_write_tokens\", \"reasoning_tokens\", \"cost\", \"call_count\"}} for the priced calls only.")
      .def(
          "reset_usage",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            self.harness->reset_usage();
          },
          "Start the token and cost totals (and the budget's spending) again from zero.")
      .def("__repr__", [](PyAgentHarness& self) {
        SharedUse use(self);
        // One snapshot serves both fields, so model and phase belong to the same moment. Two
        // state() calls could straddle a change made by a run on another thread.
        const tessel_agent::HarnessState state = self.harness->state();
        return "AgentHarness(model=" + state.model + ", phase=" + std::string(phase_name(state.phase)) + ")";
      }, "\"AgentHarness(model=<model>, phase=<phase>)\".");
  add_harness_settings_methods(cls);
  add_harness_event_methods(cls);
  forbid_construction(cls, "they are made by HarnessBuilder.build()");
  return cls;
}

}  // namespace bindings
