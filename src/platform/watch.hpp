#pragma once
// A watch cell: one sender publishes the latest value, any number of receivers read it and wait
// for it to change. Only the latest value is kept; a receiver that waits after several changes
// sees the newest one once. The sender is move-only; receivers are copyable (a copy starts with
// the same "seen" mark). When the sender is gone, waits for a change end with Closed.
//
// Example:
//
//   auto [phase_sender, phase] = platform::watch_channel<Phase>(Phase::Idle);
//   phase_sender.send(Phase::Turning);
//   // elsewhere: wait until the phase is idle again
//   auto idle = phase.wait_for([](const Phase& p) { return p == Phase::Idle; }, token);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/cancellation.hpp"
#include "platform/channel_end.hpp"
#include "platform/channel_result.hpp"

namespace platform {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  std::condition_variable changed;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};

template <typename T>
struct WatchSenderEnd {
  static void release(WatchState<T>& state) {
    {
      std::lock_guard lock(state.mutex);
      state.sender_alive = false;
    }
    state.changed.notify_all();
  }
};

template <typename T>
struct WatchReceiverEnd {
  static void acquire(WatchState<T>& state) {
    std::lock_guard lock(state.mutex);
    ++state.receivers;
  }
  static void release(WatchState<T>& state) {
    std::lock_guard lock(state.mutex);
    --state.receivers;
  }
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender : public detail::ChannelEnd<detail::WatchState<T>, detail::WatchSenderEnd<T>> {
 public:
  // Replaces the value and wakes every waiting receiver (also when no receiver exists).
  void send(T value) {
    auto& state = *this->state_;
    T previous = std::move(value);
    {
      std::lock_guard lock(state.mutex);
      std::swap(state.value, previous);
      ++state.version;
    }
    state.changed.notify_all();
  }

  T borrow() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(this->state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  using detail::ChannelEnd<detail::WatchState<T>, detail::WatchSenderEnd<T>>::ChannelEnd;
};

template <typename T>
class WatchReceiver : public detail::ChannelEnd<detail::WatchState<T>, detail::WatchReceiverEnd<T>> {
 public:
  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(this->state_->mutex);
    seen_ = this->state_->version;
    return this->state_->value;
  }

  // Whether a value was sent since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->version != seen_;
  }

  // Waits until a value this receiver has not seen is there and marks it seen. Closed when the
  // sender is gone and nothing unseen is left.
  std::expected<void, RecvError> changed(const CancellationToken& token, Deadline deadline = kNoDeadline) {
    auto& state = *this->state_;
    std::unique_lock lock(state.mutex);
    WaitResult waited = wait_until(lock, state.changed, token, deadline,
                                   [&] { return state.version != seen_ || !state.sender_alive; });
    if (waited == WaitResult::Cancelled) return std::unexpected(RecvError::Cancelled);
    if (waited == WaitResult::TimedOut) return std::unexpected(RecvError::TimedOut);
    if (state.version == seen_) return std::unexpected(RecvError::Closed);
    seen_ = state.version;
    return {};
  }

  // Waits until the current value satisfies `accept` (checked first on the value there now, then
  // on every change) and returns that value, marked seen. `accept` runs under the cell's lock, so
  // it must be quick and must not touch the cell. Closed when the sender is gone and the last
  // value does not satisfy it.
  template <typename Accept>
  RecvResult<T> wait_for(Accept&& accept, const CancellationToken& token, Deadline deadline = kNoDeadline) {
    auto& state = *this->state_;
    std::unique_lock lock(state.mutex);
    WaitResult waited = wait_until(lock, state.changed, token, deadline,
                                   [&] { return accept(std::as_const(state.value)) || !state.sender_alive; });
    if (waited == WaitResult::Cancelled) return std::unexpected(RecvError::Cancelled);
    if (waited == WaitResult::TimedOut) return std::unexpected(RecvError::TimedOut);
    seen_ = state.version;
    if (!accept(std::as_const(state.value))) return std::unexpected(RecvError::Closed);
    return state.value;
  }

 private:
  using End = detail::ChannelEnd<detail::WatchState<T>, detail::WatchReceiverEnd<T>>;
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : End(std::move(state)) {
    std::lock_guard lock(this->state_->mutex);
    ++this->state_->receivers;
    seen_ = this->state_->version;
  }

  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace platform
