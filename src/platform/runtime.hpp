#pragma once
// The process-wide runtime: the threads on which tasks and blocking work run.
//
// Threads, not coroutines: a task is a function that may block its thread and honours the
// cancellation token it is given. Spawning returns a join handle; dropping the handle detaches
// the task (it runs on), `abort()` cancels the task's token. Work that may block for long and
// must not count as a runtime thread (Python callbacks) goes to the blocking pool.
//
// The runtime is made by the first call that needs it and is never destroyed; its threads are
// started on demand and end after some idle time, so nothing runs before the first spawn and
// nothing is torn down under a thread that is still running during process exit. Each pool has
// a limit of threads (4096 tasks, 512 blocking); past it new work waits for a free thread, and
// the first time a pool reaches its limit a warning is logged.
//
// Example:
//
//   platform::JoinHandle<int> answer = platform::spawn([](const platform::CancellationToken& token) {
//     return token.is_cancelled() ? -1 : 42;
//   });
//   auto result = answer.join();          // std::expected<int, platform::JoinError>
//
//   auto callback = platform::spawn_blocking([] { return call_into_python(); });
//   callback.join(run_token);             // Cancelled when run_token is cancelled first

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/cancellation.hpp"
#include "platform/forced_unwind.hpp"
#include "platform/oneshot.hpp"

namespace platform {

// Why a join gave no result.
struct JoinError {
  enum class Kind : std::uint8_t {
    Panicked,   // the task ended with a native failure; `panic` holds it
    Cancelled,  // the join's token was cancelled first (the task runs on)
    TimedOut,   // the join's deadline passed first (the task runs on)
    Lost,       // the result was taken by an earlier join, or the task's thread ended without one
  };
  Kind kind;
  std::exception_ptr panic;

  // "task panicked: <failure text>", "join cancelled", "join timed out" or "task result lost".
  std::string text() const;
};

namespace detail {

template <typename T>
using TaskOutcome = std::expected<T, std::exception_ptr>;

template <typename Work>
decltype(auto) invoke_task(Work& work, const CancellationToken& token) {
  if constexpr (std::is_invocable_v<Work&, const CancellationToken&>) {
    return work(token);
  } else {
    return work();
  }
}

template <typename Work>
using TaskResult = std::decay_t<decltype(invoke_task(std::declval<Work&>(), std::declval<const CancellationToken&>()))>;

// Runs the work and catches its native failure. The work (and all it owns) is destroyed before
// the outcome is published, so a joiner never races the task's own clean-up.
template <typename Work, typename Result = TaskResult<Work>>
KORVO_LETS_FORCED_UNWIND_THROUGH void run_task(Work&& work, const CancellationToken& token, OneshotSender<TaskOutcome<Result>>& result) {
  std::optional<TaskOutcome<Result>> outcome;
  try {
    auto local = std::move(work);
    if constexpr (std::is_void_v<Result>) {
      invoke_task(local, token);
      outcome.emplace();
    } else {
      outcome.emplace(invoke_task(local, token));
    }
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (thread exit or cancellation): let it go
#endif
  } catch (...) {
    outcome.emplace(std::unexpected(std::current_exception()));
  }
  result.send(std::move(*outcome));
}

enum class Pool : std::uint8_t { Tasks, Blocking };

// Queues a job on a pool, starting a thread when no idle one can take it.
void submit(Pool pool, std::move_only_function<void()> job);

// How long an idle pool thread waits for work before it ends (10 s); for tests, which shorten it
// to meet threads at the moment they end. Waits that start after the call use it.
void set_keep_alive(std::chrono::nanoseconds keep_alive);

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task's result; the task's work has been destroyed by then. Cancelled and
  // TimedOut leave the task running and the handle usable.
  std::expected<T, JoinError> join(const CancellationToken& token = CancellationToken(),
                                   Deadline deadline = kNoDeadline) {
    auto received = result_.recv(token, deadline);
    if (!received) {
      switch (received.error()) {
        case RecvError::Cancelled: return std::unexpected(JoinError{JoinError::Kind::Cancelled, nullptr});
        case RecvError::TimedOut: return std::unexpected(JoinError{JoinError::Kind::TimedOut, nullptr});
        default: return std::unexpected(JoinError{JoinError::Kind::Lost, nullptr});
      }
    }
    if (!received->has_value()) return std::unexpected(JoinError{JoinError::Kind::Panicked, received->error()});
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(**received);
    }
  }

  // Whether the task has ended (join would not wait).
  bool is_finished() const { return result_.is_settled(); }

  // Cancels the task's token. The task ends when it next looks at the token.
  void abort() const { token_.cancel(); }

  // The token the task was given.
  const CancellationToken& token() const { return token_; }

 private:
  friend class Runtime;
  JoinHandle(OneshotReceiver<detail::TaskOutcome<T>> result, CancellationToken token)
      : result_(std::move(result)), token_(std::move(token)) {}

  OneshotReceiver<detail::TaskOutcome<T>> result_;
  CancellationToken token_;
};

class Runtime {
 public:
  // The runtime of the process, made on first use.
  static Runtime& get();

  // Runs `work` on a runtime thread. `work` is called with the task's token (a child of
  // `parent`, cancelled by abort()) when it takes one, else with no argument.
  template <typename Work>
  JoinHandle<detail::TaskResult<std::decay_t<Work>>> spawn(Work&& work, const CancellationToken& parent) {
    return start(detail::Pool::Tasks, std::forward<Work>(work), parent.child_token());
  }
  template <typename Work>
  JoinHandle<detail::TaskResult<std::decay_t<Work>>> spawn(Work&& work) {
    return start(detail::Pool::Tasks, std::forward<Work>(work), CancellationToken());
  }

  // Runs `work` on a thread of the blocking pool, which does not count as a runtime thread. Work
  // that has started runs to its end even when its handle is dropped.
  template <typename Work>
  JoinHandle<detail::TaskResult<std::decay_t<Work>>> spawn_blocking(Work&& work) {
    return start(detail::Pool::Blocking, std::forward<Work>(work), CancellationToken());
  }

 private:
  Runtime() = default;

  template <typename Work>
  JoinHandle<detail::TaskResult<std::decay_t<Work>>> start(detail::Pool pool, Work&& work, CancellationToken token) {
    using Result = detail::TaskResult<std::decay_t<Work>>;
    auto [sender, receiver] = oneshot_channel<detail::TaskOutcome<Result>>();
    detail::submit(pool, [work = std::forward<Work>(work), sender = std::move(sender), token]() mutable {
      detail::run_task(std::move(work), token, sender);
    });
    return JoinHandle<Result>(std::move(receiver), std::move(token));
  }
};

template <typename Work>
auto spawn(Work&& work) {
  return Runtime::get().spawn(std::forward<Work>(work));
}
template <typename Work>
auto spawn(Work&& work, const CancellationToken& parent) {
  return Runtime::get().spawn(std::forward<Work>(work), parent);
}
template <typename Work>
auto spawn_blocking(Work&& work) {
  return Runtime::get().spawn_blocking(std::forward<Work>(work));
}

// Whether the calling thread drives the runtime: a runtime task thread, or a thread inside a
// RuntimeThreadScope. Blocking the runtime from such a thread is refused by the Python layer.
bool is_runtime_thread();

// Marks the current thread as driving the runtime while it lives (a thread that is blocked in a
// call from Python counts, so that Python code run on it cannot block on the runtime again).
class RuntimeThreadScope {
 public:
  RuntimeThreadScope();
  ~RuntimeThreadScope();
  RuntimeThreadScope(const RuntimeThreadScope&) = delete;
  RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;
};

}  // namespace platform
