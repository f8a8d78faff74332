#pragma once
// Cancellation tokens and the one wait primitive every blocking operation is built on.
//
// A token is a shared flag: copies share one state, `cancel()` sets it for good and runs the
// registered callbacks. A child token is cancelled with its parent (and its parent's parent),
// never the reverse. Every operation that may block takes a token, checks it before it starts
// and wakes at once when it is cancelled while waiting.
//
// Example:
//
//   platform::CancellationToken run_token;
//   platform::CancellationToken step_token = run_token.child_token();
//   auto registration = step_token.on_cancel([] { /* wake something up */ });
//   switch (step_token.wait_for(std::chrono::seconds(5))) {
//     case platform::WaitResult::Cancelled: ...   // someone called run_token.cancel()
//     case platform::WaitResult::TimedOut: ...
//     case platform::WaitResult::Ready: ...       // not returned by a plain token wait
//   }
//
//   // Waiting on your own condition, woken by notify or by cancellation:
//   std::unique_lock lock(mutex);
//   auto result = platform::wait_until(lock, condition, token, platform::deadline_after(timeout),
//                                      [&] { return !queue.empty(); });

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// A deadline that never passes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + `timeout`, saturating at kNoDeadline instead of overflowing.
Deadline deadline_after(SteadyClock::duration timeout);

// The outcome of a wait. When several hold at once, cancellation wins over readiness, and
// readiness wins over an expired deadline.
enum class WaitResult : std::uint8_t { Ready, Cancelled, TimedOut };

class CancellationToken;

// Keeps a cancellation callback registered; destroying it removes the callback. When the
// callback is running on another thread at that moment, the destructor waits for it to return,
// so whatever the callback touches may be destroyed right after the registration.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Removes the callback now (same guarantee as the destructor).
  void reset();

 private:
  friend class CancellationToken;
  struct State;
  CancelRegistration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A fresh root token, not cancelled.
  CancellationToken();

  // A token cancelled when this one is; cancelling the child leaves this one alone. A child of a
  // cancelled token starts cancelled.
  CancellationToken child_token() const;

  // Sets the flag and runs the registered callbacks on the calling thread, in registration order,
  // then cancels the children. Calling it again sets nothing and runs nothing, but returns only
  // once the first call has run every callback (at once on the thread running them), so that every
  // caller finds done what the callbacks wait for. Never call it while holding a lock that a
  // callback or a waiter on this token needs.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` once when the token is cancelled: at once, on the calling thread, when it
  // already is. The callback must not throw.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Sleeps until the token is cancelled (Cancelled) or the deadline passes (TimedOut).
  WaitResult wait_until(Deadline deadline) const;
  WaitResult wait_for(SteadyClock::duration timeout) const { return wait_until(deadline_after(timeout)); }

  // Whether two tokens share one state.
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  using State = CancelRegistration::State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The wait primitive: blocks on `condition` (with `lock` held on entry and on return) until
// `ready()` holds, `token` is cancelled, or `deadline` passes. `ready` is evaluated with the lock
// held. The caller's notifier must change the state under the same mutex before notifying.
//
// While it sleeps, a cancellation of `token` locks the mutex briefly to wake it; so do not cancel
// the token while holding that mutex.
template <typename Ready>
WaitResult wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                      const CancellationToken& token, Deadline deadline, Ready&& ready) {
  for (;;) {
    if (token.is_cancelled()) return WaitResult::Cancelled;
    if (ready()) return WaitResult::Ready;
    if (SteadyClock::now() >= deadline) return WaitResult::TimedOut;
    // The registration is made and removed without the lock: its callback takes the lock, and a
    // callback running on another thread is waited for when the registration goes away.
    std::mutex* mutex = lock.mutex();
    lock.unlock();
    {
      CancelRegistration wake = token.on_cancel([mutex, &condition] {
        std::lock_guard guard(*mutex);
        condition.notify_all();
      });
      lock.lock();
      while (!token.is_cancelled() && !ready()) {
        if (deadline == kNoDeadline) {
          condition.wait(lock);
        } else if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
          break;
        }
      }
      lock.unlock();
    }
    lock.lock();
  }
}

}  // namespace platform
