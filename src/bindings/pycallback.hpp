#pragma once
// Calling Python callables from the core: the callable with its coroutine flag, the call itself,
// the move of each call onto the runtime's blocking pool, and the conversions that hooks and
// tools share. Runtime worker threads never run Python code: they copy what a call needs into
// owned values and wait while a blocking-pool thread holds the interpreter lock and calls.
//
//   CallbackPair callback = CallbackPair::wrap(py_callable);       // with the interpreter lock
//   auto outcome = dispatch_callback([callback, turn]() {          // from any runtime thread
//     py::dict context;
//     context["turn_index"] = turn;
//     return call_callback_with_mode(callback, std::move(context)).is_none();
//   });
//   if (!outcome) log(outcome.error().text);

#include <pybind11/pybind11.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/pyagent.hpp"
#include "bindings/python_thread.hpp"
#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "tessel_types/hooks.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/tool.hpp"
#include "tessel_types/thinking_level.hpp"

namespace bindings {

// A Python callable and whether it is a coroutine function, decided once when it is wrapped.
struct CallbackPair {
  PyRef callback;
  bool is_async = false;

  // Needs the interpreter lock. A failing detection counts as a plain function.
  static CallbackPair wrap(pybind11::object callable);
};

// Whether `inspect.iscoroutinefunction(callable)` answers the bool True; false, silently, when
// the check fails in any way. Needs the interpreter lock.
bool detect_async(pybind11::handle callable);

// "{type's qualified name}: {str(exception)}", with "<exception str() failed>" after the colon
// when str() raises. Needs the interpreter lock.
std::string exception_text(pybind11::error_already_set& error);

// Calls the callable with the argument(s) as positional arguments and, for a coroutine function,
// runs the coroutine to its end (on the registered event loop when it runs, else on a fresh
// one). Throws pybind11::error_already_set with what the call raised. Needs the interpreter lock.
pybind11::object call_callback_with_mode(const CallbackPair& callback, pybind11::object argument);
pybind11::object call_callback_with_mode(const CallbackPair& callback, pybind11::object argument, double number);

// How a dispatched call went wrong: a Python exception (its text), or the blocking work itself
// failed (the runtime's description of the failed task), or the caller gave up the wait for it
// (`given_up`, also a join failure, "join cancelled"): the callable did not fail then.
struct CallbackFailure {
  bool join_failed = false;
  std::string text;
  bool given_up = false;
  // Not called, as the interpreter is shutting down (also a join failure).
  bool interpreter_gone = false;
};

// For a callback whose answer a durable task would record (a workflow's judge or executor), when
// the interpreter is shutting down and could not call it: the process is ending, and that is no
// outcome of the step's work. Waits until `abandon` is cancelled (the run given up, or the step
// cancelled), so that nothing is recorded in its place: the task stays as it was last saved, for
// a later run to go on with.
inline void wait_out_the_exit(const platform::CancellationToken& abandon) {
  [[maybe_unused]] const auto waited = abandon.wait_until(platform::kNoDeadline);
}

namespace detail {
// Inside a catch block: the text of the Python failure being handled (an error_already_set, or a
// pybind11 exception that has not reached Python yet); rethrows anything else.
std::string current_python_failure_text();
}  // namespace detail

// Runs `work` on a blocking-pool thread with the interpreter lock held, as a callback's call
// (with_python_callback), and waits for it, or until `abandon` is cancelled: the call then runs
// on to its end on its thread and its answer is dropped (a failure marked `given_up`). `work`
// owns what it captures. A Python exception becomes a failure with its text; a failed task, or an
// interpreter that is shutting down, a join failure.
template <typename Work>
auto dispatch_callback(Work&& work, const platform::CancellationToken& abandon = platform::CancellationToken())
    -> std::expected<std::invoke_result_t<std::decay_t<Work>&>, CallbackFailure> {
  using Result = std::invoke_result_t<std::decay_t<Work>&>;
  using Outcome = std::expected<Result, CallbackFailure>;
  auto handle = platform::spawn_blocking([work = std::forward<Work>(work)]() mutable -> Outcome {
    std::optional<Outcome> outcome;
    const bool ran = with_python_callback([&] {
      try {
        outcome.emplace(work());
      } catch (pybind11::error_already_set&) {
        outcome.emplace(std::unexpected(CallbackFailure{false, detail::current_python_failure_text()}));
      } catch (pybind11::builtin_exception&) {
        outcome.emplace(std::unexpected(CallbackFailure{false, detail::current_python_failure_text()}));
      }
    });
    if (!ran) return std::unexpected(CallbackFailure{true, "the Python interpreter is shutting down", false, true});
    return std::move(*outcome);
  });
  auto joined = handle.join(abandon);
  if (!joined) {
    const bool given_up = joined.error().kind == platform::JoinError::Kind::Cancelled;
    return std::unexpected(CallbackFailure{true, joined.error().text(), given_up});
  }
  return std::move(*joined);
}

// The messages' JSON form (an array of role-tagged records), ready to become a Python list.
platform::json::Value messages_value(const std::vector<tessel_types::AgentMessage>& messages);

// Python forms shared by the hooks. Need the interpreter lock.
pybind11::list agent_messages_to_list(const std::vector<tessel_types::AgentMessage>& messages);
pybind11::dict agent_context_to_dict(const tessel_types::AgentContext& context);
pybind11::dict tool_result_to_dict(const tessel_types::ToolResult& result);

// A tool result from a JSON value, leniently: unreadable content is no content, a missing
// "details" is null, anything but a boolean "terminate" is false.
tessel_types::ToolResult parse_tool_result_from_value(const platform::json::Value& value);

namespace pyhooks {
// "off" or "none", "minimal", "low", "medium", "high", "xhigh" after Unicode lowercasing, with no
// trimming; anything else (a budget text too) is no level. Needs the interpreter lock.
std::optional<tessel_types::ThinkingLevel> parse_thinking_level(pybind11::handle text);
}  // namespace pyhooks

// The TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an instance
// of '{expected}'" for None), the text of a failed cast, set as the pending error; to be thrown.
// Needs the interpreter lock.
[[nodiscard]] pybind11::error_already_set cast_error(pybind11::handle object, const char* expected);

}  // namespace bindings
