#pragma once
// Multi-producer, single-consumer queues: bounded (`bounded_channel`) and unbounded
// (`unbounded_channel`). Senders are copyable (each copy counts as a sender); the receiver is
// move-only. The queue closes when every sender is gone (the receiver still drains what was
// queued, then gets Closed) or when the receiver is gone (senders get Closed; queued values are
// dropped).
//
// Example:
//
//   auto [sender, receiver] = platform::bounded_channel<std::string>(32);
//   if (sender.try_send("steer left") == platform::TrySendResult::Full) { /* dropped */ }
//   platform::CancellationToken token;
//   auto item = receiver.recv(token, platform::deadline_after(std::chrono::seconds(1)));
//   if (item) use(*item);
//   else if (item.error() == platform::RecvError::Closed) { /* every sender is gone */ }

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/cancellation.hpp"
#include "platform/channel_end.hpp"
#include "platform/channel_result.hpp"
#include "platform/panic.hpp"

namespace platform {

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;  // 0: unbounded
  std::mutex mutex;
  std::condition_variable readable;  // a value arrived, or the queue closed
  std::condition_variable writable;  // room appeared, or the queue closed
  std::deque<T> values;
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && values.size() >= capacity; }
  bool closed_for_senders() const { return !receiver_alive; }
};

template <typename T>
struct QueueSenders {
  static void acquire(QueueState<T>& state) {
    std::lock_guard lock(state.mutex);
    ++state.senders;
  }
  static void release(QueueState<T>& state) {
    bool last;
    {
      std::lock_guard lock(state.mutex);
      last = --state.senders == 0;
    }
    if (last) state.readable.notify_all();
  }
};

template <typename T>
struct QueueReceiver {
  static void release(QueueState<T>& state) {
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state.mutex);
      state.receiver_alive = false;
      dropped.swap(state.values);
    }
    state.writable.notify_all();
  }
};

template <typename T>
class QueueSenderBase : public ChannelEnd<QueueState<T>, QueueSenders<T>> {
 public:
  // Whether the receiver is gone: every send fails from now on.
  bool is_closed() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->closed_for_senders();
  }

  // Number of values queued and not yet taken by the receiver.
  std::size_t size() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->values.size();
  }

 protected:
  using ChannelEnd<QueueState<T>, QueueSenders<T>>::ChannelEnd;

  TrySendResult push_if_room(T&& value) {
    auto& state = *this->state_;
    {
      std::lock_guard lock(state.mutex);
      if (state.closed_for_senders()) return TrySendResult::Closed;
      if (state.full()) return TrySendResult::Full;
      state.values.push_back(std::move(value));
    }
    state.readable.notify_one();
    return TrySendResult::Accepted;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class BoundedSender : public detail::QueueSenderBase<T> {
 public:
  // Never blocks: Accepted, Full (the value is dropped) or Closed (likewise).
  TrySendResult try_send(T value) { return this->push_if_room(std::move(value)); }

  // Waits for room. The value is dropped unless the result is Accepted.
  SendResult send(T value, const CancellationToken& token, Deadline deadline = kNoDeadline) {
    auto& state = *this->state_;
    {
      std::unique_lock lock(state.mutex);
      WaitResult waited = wait_until(lock, state.writable, token, deadline,
                                     [&] { return state.closed_for_senders() || !state.full(); });
      if (waited != WaitResult::Ready) {
        // A wake-up meant for a slot may have reached this sender; hand it on to another one.
        if (!state.full()) state.writable.notify_one();
        return waited == WaitResult::Cancelled ? SendResult::Cancelled : SendResult::TimedOut;
      }
      if (state.closed_for_senders()) return SendResult::Closed;
      state.values.push_back(std::move(value));
    }
    state.readable.notify_one();
    return SendResult::Accepted;
  }

  std::size_t capacity() const { return this->state_->capacity; }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  using detail::QueueSenderBase<T>::QueueSenderBase;
};

template <typename T>
class UnboundedSender : public detail::QueueSenderBase<T> {
 public:
  // Never blocks: Accepted, or Closed when the receiver is gone (the value is dropped).
  TrySendResult send(T value) { return this->push_if_room(std::move(value)); }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using detail::QueueSenderBase<T>::QueueSenderBase;
};

template <typename T>
class Receiver : public detail::ChannelEnd<detail::QueueState<T>, detail::QueueReceiver<T>> {
 public:
  // The oldest queued value; Empty when none is queued, Closed when none can come any more.
  RecvResult<T> try_recv() {
    std::unique_lock lock(this->state_->mutex);
    return take(lock);
  }

  // Waits for the oldest value: the value, Closed, Cancelled or TimedOut.
  RecvResult<T> recv(const CancellationToken& token, Deadline deadline = kNoDeadline) {
    auto& state = *this->state_;
    std::unique_lock lock(state.mutex);
    WaitResult waited = wait_until(lock, state.readable, token, deadline,
                                   [&] { return !state.values.empty() || state.senders == 0; });
    if (waited != WaitResult::Ready) {
      // Hand a wake-up that may have been meant for this wait on to another receiving thread.
      if (!state.values.empty()) state.readable.notify_one();
      return std::unexpected(waited == WaitResult::Cancelled ? RecvError::Cancelled : RecvError::TimedOut);
    }
    return take(lock);
  }

  // Number of values queued now.
  std::size_t size() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->values.size();
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using detail::ChannelEnd<detail::QueueState<T>, detail::QueueReceiver<T>>::ChannelEnd;

  RecvResult<T> take(std::unique_lock<std::mutex>& lock) {
    auto& state = *this->state_;
    if (state.values.empty()) return std::unexpected(state.senders == 0 ? RecvError::Closed : RecvError::Empty);
    T value = std::move(state.values.front());
    state.values.pop_front();
    lock.unlock();
    state.writable.notify_one();
    return value;
  }
};

// A queue holding at most `capacity` values. A capacity of 0 is refused (native failure): a
// queue without room would make every try_send fail.
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) panic("bounded channel capacity must be > 0");
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace platform
