#pragma once
// Blocking calls from Python: the routines through which a Python method runs core work. Each
// releases the interpreter lock for the whole wait, stops a native failure of the work and raises
// it as `korvo.NativePanicError`, and is refused (NativePanicError) on a thread that drives the
// runtime: a runtime task thread, or a thread already inside one of these routines.
//
// Call them with the interpreter lock held; they raise by throwing pybind11::error_already_set.
//
//   // A long wait: wakes every 200 ms for Python's signal check; Ctrl-C cancels the work. The
//   // work owns what it captures: the call may return before the task has ended.
//   auto outcome = bindings::block_on_with_signal_check(
//       [harness](const platform::CancellationToken& token) { return harness->prompt(text, token); },
//       std::chrono::milliseconds(200));
//
//   // A quick call whose error value becomes RuntimeError with the error's text.
//   auto entries = bindings::detach_catch_panic_result([&] { return session->read_all(); });

#include <pybind11/pybind11.h>

#include <chrono>
#include <concepts>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bindings/pyagent.hpp"
#include "platform/panic.hpp"
#include "platform/runtime.hpp"

namespace bindings {

// The text of a native failure: what() of an exception, a thrown text, else
// "unknown panic (non-string panic payload)".
std::string panic_payload_to_string(const std::exception_ptr& payload);

// Sets an exception of `type` whose message is the whole of `text` as the pending Python error,
// and gives what to throw. A text that holds what Python handed over (an exception's message, a
// callback's answer, a class name) is raised through here, never as a C string, which would end
// it at a NUL inside. Bytes that are not UTF-8 are replaced, as in the log.
//
//   throw python_error(PyExc_ValueError, "unknown decision: " + text);
[[nodiscard]] pybind11::error_already_set python_error(PyObject* type, std::string_view text);

// Sets `korvo.NativePanicError` with `text` as the pending Python error and throws.
[[noreturn]] void raise_native_panic(const std::string& text);

// Sets RuntimeError with `text` as the pending Python error and throws.
[[noreturn]] void raise_runtime_error(const std::string& text);

// The display text of a core error value: its message(), text() or what(), a text it converts
// to, its own to_string(), or to_string(error) found next to its type.
template <typename Error>
std::string error_display_text(const Error& error) {
  if constexpr (requires { { error.message() } -> std::convertible_to<std::string_view>; }) {
    return std::string(std::string_view(error.message()));
  } else if constexpr (requires { { error.text() } -> std::convertible_to<std::string_view>; }) {
    return std::string(std::string_view(error.text()));
  } else if constexpr (requires { { error.what() } -> std::convertible_to<std::string_view>; }) {
    return std::string(std::string_view(error.what()));
  } else if constexpr (std::convertible_to<const Error&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { { error.to_string() } -> std::convertible_to<std::string>; }) {
    return std::string(error.to_string());
  } else {
    return to_string(error);
  }
}

namespace detail {

// Raises NativePanicError when the calling thread drives the runtime.
void refuse_on_runtime_thread();

// Holds a work's result, void included, across the interpreter lock's release.
template <typename Result>
struct Outcome {
  std::optional<Result> value;
  template <typename Work>
  void run(Work& work, const platform::CancellationToken& token) {
    value.emplace(platform::detail::invoke_task(work, token));
  }
  Result take() { return std::move(*value); }
};
template <>
struct Outcome<void> {
  template <typename Work>
  void run(Work& work, const platform::CancellationToken& token) {
    platform::detail::invoke_task(work, token);
  }
  void take() {}
};

// Runs `work` on the calling thread with the interpreter lock released, as a thread driving the
// runtime when `driving`; a native failure is returned, not thrown.
template <typename Work, typename Result = platform::detail::TaskResult<std::decay_t<Work>>>
KORVO_LETS_FORCED_UNWIND_THROUGH std::exception_ptr run_released(Work& work, Outcome<Result>& outcome, bool driving) {
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::optional<platform::RuntimeThreadScope> scope;
    if (driving) scope.emplace();
    try {
      outcome.run(work, platform::CancellationToken());
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
      throw;
#endif
    } catch (...) {
      failure = std::current_exception();
    }
  }
  PyEval_RestoreThread(saved);
  return failure;
}

// Waits for a joined task with the interpreter lock released, waking every `interval` to run
// Python's signal check with the lock taken. Returns the join's outcome; throws the signal
// handler's exception (after aborting the task) when one raises. With `until_stopped`, an
// aborted task is still waited for (checking signals as before) until it has ended, so nothing
// of it runs on once the exception is raised; a second signal meanwhile raises at once.
template <typename T>
std::expected<T, platform::JoinError> wait_checking_signals(platform::JoinHandle<T>& handle,
                                                             std::chrono::milliseconds interval,
                                                             bool until_stopped = false) {
  const platform::CancellationToken never;
  std::optional<pybind11::error_already_set> raised;
  PyThreadState* saved = PyEval_SaveThread();
  platform::RuntimeThreadScope driving;
  for (;;) {
    // The interval counts from the end of the previous check; a result that is there when the
    // interval ends wins over the check.
    auto joined = handle.join(never, platform::deadline_after(interval));
    if (joined || joined.error().kind != platform::JoinError::Kind::TimedOut) {
      PyEval_RestoreThread(saved);
      if (raised) throw std::move(*raised);
      return joined;
    }
    PyEval_RestoreThread(saved);
    if (PyErr_CheckSignals() != 0) {
      // The abort waits for a change on disk under way (a file write of the work): Python runs
      // meanwhile. The handler's exception stays pending on this thread.
      saved = PyEval_SaveThread();
      handle.abort();
      PyEval_RestoreThread(saved);
      if (raised || !until_stopped) throw pybind11::error_already_set();
      raised.emplace();  // fetched: raised once the task has stopped
    }
    saved = PyEval_SaveThread();
  }
}

}  // namespace detail

// Runs `work` as a runtime task (called with the task's token when it takes one) and waits for
// it, releasing the interpreter lock, waking every `interval` for Python's signal check. When a
// signal handler raises, the task's token is cancelled, the wait is abandoned and the handler's
// exception propagates. Returns the work's result. Off Python's main thread, where no signal
// handler runs, the work runs on the calling thread with the lock released.
//
// The call may return while the task still runs (a signal abandons the wait; the task ends when
// it next looks at its token). So the work is handed over, not lent: it is passed as a temporary
// or moved in, and everything it captures is owned by it (values, shared handles), never a
// reference or pointer into the caller's frame.
//
// With `until_stopped`, a signal raises only once the task has ended (it ends at its next look at
// the token): the caller is then sure that nothing of the work runs on beside what it does next.
template <typename Work>
auto block_on_with_signal_check(Work&& work, std::chrono::milliseconds interval, bool until_stopped = false) {
  static_assert(!std::is_lvalue_reference_v<Work>,
                "hand the work over (a temporary or std::move): the task may outlive this call");
  using Result = platform::detail::TaskResult<std::decay_t<Work>>;
  detail::refuse_on_runtime_thread();
  if (!_PyOS_IsMainThread()) {
    // Python runs signal handlers on its main thread only, so a wait on any other thread has no
    // check to wake for: the work runs right here, and a waiting caller costs no second thread.
    runtime();
    auto owned = std::forward<Work>(work);
    detail::Outcome<Result> outcome;
    if (auto failure = detail::run_released(owned, outcome, true)) raise_native_panic(panic_payload_to_string(failure));
    return outcome.take();
  }
  std::optional<platform::JoinHandle<Result>> handle;
  try {
    handle.emplace(runtime().spawn(std::forward<Work>(work)));
  } catch (const pybind11::error_already_set&) {
    throw;
  } catch (...) {
    raise_native_panic(panic_payload_to_string(std::current_exception()));
  }
  auto joined = detail::wait_checking_signals(*handle, interval, until_stopped);
  if (!joined) {
    raise_native_panic(joined.error().kind == platform::JoinError::Kind::Panicked
                           ? panic_payload_to_string(joined.error().panic)
                           : joined.error().text());
  }
  if constexpr (!std::is_void_v<Result>) return std::move(*joined);
}

namespace detail {

// Runs `work` on the calling thread, as a thread driving the runtime, with the interpreter lock
// released; returns its result, or raises its native failure.
template <typename Work>
auto run_released_or_raise(Work& work) {
  using Result = platform::detail::TaskResult<std::decay_t<Work>>;
  Outcome<Result> outcome;
  if (auto failure = run_released(work, outcome, true)) raise_native_panic(panic_payload_to_string(failure));
  return outcome.take();
}

}  // namespace detail

// Runs `work` to its end with the interpreter lock released and no signal check; returns its
// result whatever its type.
template <typename Work>
auto detach_catch_panic(Work&& work) {
  detail::refuse_on_runtime_thread();
  runtime();
  return detail::run_released_or_raise(work);
}

// As detach_catch_panic for work that waits for nothing of the runtime, only for moments of locks
// and files (a copy of a state, a save): it is made on a thread that drives the runtime too, such as
// the one on which a step builder or a pricing callback runs.
template <typename Work>
auto detach_catch_panic_brief(Work&& work) {
  return detail::run_released_or_raise(work);
}

// As detach_catch_panic for work that returns std::expected<V, E>: returns the value, or raises
// RuntimeError whose single argument is the error's display text.
template <typename Work>
auto detach_catch_panic_result(Work&& work) {
  auto result = detach_catch_panic(std::forward<Work>(work));
  if (!result) raise_runtime_error(error_display_text(result.error()));
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
}

// Runs a closure that waits by itself (and may take the interpreter lock for its own signal
// checks, see signal_raised) with the interpreter lock released. A native failure raises
// NativePanicError; a Python exception left pending by the closure is raised.
template <typename Closure>
auto detach_catch_panic_pyresult(Closure&& closure) {
  using Result = platform::detail::TaskResult<std::decay_t<Closure>>;
  detail::Outcome<Result> outcome;
  if (auto failure = detail::run_released(closure, outcome, false)) raise_native_panic(panic_payload_to_string(failure));
  if (PyErr_Occurred()) throw pybind11::error_already_set();
  return outcome.take();
}

// Inside a detach_catch_panic_pyresult closure: takes the interpreter lock, runs Python's signal
// check, gives the lock back. True when a signal handler raised; its exception stays pending and
// is raised when the closure returns.
bool signal_raised();

}  // namespace bindings
