#pragma once
// A one-shot channel: one value, sent at most once, received at most once. Both ends are
// move-only. The receiver gets Closed when the sender is dropped without sending (or after the
// value was taken); the sender's send fails when the receiver is gone.
//
// Example:
//
//   auto [reply, reply_receiver] = platform::oneshot_channel<int>();
//   std::thread worker([reply = std::move(reply)]() mutable { reply.send(42); });
//   auto answer = reply_receiver.recv(platform::CancellationToken());  // 42
//   worker.join();

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/cancellation.hpp"
#include "platform/channel_end.hpp"
#include "platform/channel_result.hpp"

namespace platform {

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;

  // A value is there, or none can come any more.
  bool settled() const { return value.has_value() || !sender_alive || taken; }
};

template <typename T>
struct OneshotSenderEnd {
  static void release(OneshotState<T>& state) {
    {
      std::lock_guard lock(state.mutex);
      state.sender_alive = false;
    }
    state.changed.notify_all();
  }
};

template <typename T>
struct OneshotReceiverEnd {
  static void release(OneshotState<T>& state) {
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state.mutex);
    state.receiver_alive = false;
    dropped.swap(state.value);
  }
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender : public detail::ChannelEnd<detail::OneshotState<T>, detail::OneshotSenderEnd<T>> {
 public:
  // Delivers the value and gives up the sender. False (the value is dropped) when the receiver
  // is gone or a value was sent already.
  bool send(T value) {
    if (!this->state_) return false;
    {
      std::lock_guard lock(this->state_->mutex);
      if (!this->state_->receiver_alive) return false;
      this->state_->value.emplace(std::move(value));
    }
    this->reset();
    return true;
  }

  // As `send`, but a refused value is handed back (the error side) instead of being dropped, so
  // the caller can take it elsewhere.
  std::expected<void, T> try_send(T value) {
    if (!this->state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(this->state_->mutex);
      if (!this->state_->receiver_alive || this->state_->value) return std::unexpected(std::move(value));
      this->state_->value.emplace(std::move(value));
    }
    this->reset();
    return {};
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    if (!this->state_) return true;
    std::lock_guard lock(this->state_->mutex);
    return !this->state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  using detail::ChannelEnd<detail::OneshotState<T>, detail::OneshotSenderEnd<T>>::ChannelEnd;
};

template <typename T>
class OneshotReceiver : public detail::ChannelEnd<detail::OneshotState<T>, detail::OneshotReceiverEnd<T>> {
 public:
  // The value; Empty while it may still come; Closed when the sender went without sending, or
  // the value was taken before.
  RecvResult<T> try_recv() {
    std::lock_guard lock(this->state_->mutex);
    return take();
  }

  RecvResult<T> recv(const CancellationToken& token, Deadline deadline = kNoDeadline) {
    auto& state = *this->state_;
    std::unique_lock lock(state.mutex);
    WaitResult waited = wait_until(lock, state.changed, token, deadline, [&] { return state.settled(); });
    if (waited == WaitResult::Cancelled) return std::unexpected(RecvError::Cancelled);
    if (waited == WaitResult::TimedOut) return std::unexpected(RecvError::TimedOut);
    return take();
  }

  // Gives the receiving end up and returns the value sent before that, if any. Every send after
  // it is refused, so a value is either returned here or handed back to its sender, never lost
  // between a last look and the drop.
  std::optional<T> close() {
    if (!this->state_) return std::nullopt;
    std::optional<T> value;
    {
      std::lock_guard lock(this->state_->mutex);
      value.swap(this->state_->value);
      if (value) this->state_->taken = true;
      this->state_->receiver_alive = false;  // in the same critical section as the last look
    }
    this->reset();
    return value;
  }

  // Whether try_recv would answer anything but Empty.
  bool is_settled() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->settled();
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  using detail::ChannelEnd<detail::OneshotState<T>, detail::OneshotReceiverEnd<T>>::ChannelEnd;

  RecvResult<T> take() {
    auto& state = *this->state_;
    if (state.value) {
      T value = std::move(*state.value);
      state.value.reset();
      state.taken = true;
      return value;
    }
    return std::unexpected(state.settled() ? RecvError::Closed : RecvError::Empty);
  }
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace platform
