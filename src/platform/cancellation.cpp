#include "platform/cancellation.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <utility>

namespace platform {

Deadline deadline_after(SteadyClock::duration timeout) {
  Deadline now = SteadyClock::now();
  if (timeout <= SteadyClock::duration::zero()) return now;
  if (timeout >= kNoDeadline - now) return kNoDeadline;
  return now + timeout;
}

struct CancelRegistration::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable callback_done;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // ordered by id: registration order
  std::uint64_t running_id = 0;                               // callback being run by cancel(), or 0
  std::thread::id running_thread;
  bool callbacks_ran = false;  // the first cancel() has run every callback
  // A child keeps its link to the parent alive; the parent refers to the child only weakly.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lock(mutex);
    if (cancelled.load(std::memory_order_relaxed)) {
      // A second caller returns when the first does: once what the callbacks wait for (a change
      // under way) has ended. Not on the thread running them, where a callback cancels again.
      if (running_thread != std::this_thread::get_id()) callback_done.wait(lock, [&] { return callbacks_ran; });
      return;
    }
    cancelled.store(true, std::memory_order_release);
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      running_id = first->first;
      std::function<void()> callback = std::move(first->second);
      callbacks.erase(first);
      lock.unlock();
      callback();
      callback = nullptr;  // destroy what it captured before another registration is touched
      lock.lock();
      running_id = 0;
      callback_done.notify_all();
    }
    callbacks_ran = true;
    callback_done.notify_all();
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (callbacks.erase(id) > 0) return;
    // Already taken by cancel(): wait until it has returned, unless this thread is the one
    // running it (a callback may drop its own registration).
    if (running_thread != std::this_thread::get_id()) {
      callback_done.wait(lock, [&] { return running_id != id; });
    }
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak_child = child;
  child->parent_link = on_cancel([weak_child] {
    if (auto alive = weak_child.lock()) alive->cancel();
  });
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  callback();
  return CancelRegistration();
}

WaitResult CancellationToken::wait_until(Deadline deadline) const {
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock lock(mutex);
  WaitResult result = platform::wait_until(lock, condition, *this, deadline, [] { return false; });
  return result;
}

}  // namespace platform
