#pragma once
// A broadcast channel with a fixed capacity: every receiver sees every value sent after it
// subscribed, in order. The channel keeps the last `capacity` values; a receiver that falls
// further behind loses the oldest ones and is told how many (Lagged), then goes on with the
// oldest value still kept. Senders are copyable; when every sender is gone, receivers get the
// values still kept for them and then Closed. A value sent while nobody is subscribed is dropped.
//
// Example:
//
//   auto sender = platform::broadcast_channel<Event>(256);
//   auto events = sender.subscribe();            // sees only what is sent from now on
//   sender.send(Event{...});
//   auto next = events.recv(token);
//   if (!next && next.error().error == platform::RecvError::Lagged) {
//     report_lost(next.error().lost);            // then keep receiving
//   }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/channel_end.hpp"
#include "platform/channel_result.hpp"
#include "platform/panic.hpp"

namespace platform {

// Why a broadcast receive gave no value; `lost` is set when `error` is Lagged.
struct BroadcastRecvError {
  RecvError error;
  std::uint64_t lost = 0;
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

template <typename T>
using BroadcastResult = std::expected<T, BroadcastRecvError>;

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity), ring(capacity) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable sent;  // a value arrived, or the last sender left
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // position the next value gets
  std::size_t senders = 1;
  std::size_t receivers = 0;

  std::uint64_t oldest_kept() const { return tail > capacity ? tail - capacity : 0; }
};

template <typename T>
struct BroadcastSenders {
  static void acquire(BroadcastState<T>& state) {
    std::lock_guard lock(state.mutex);
    ++state.senders;
  }
  static void release(BroadcastState<T>& state) {
    bool last;
    {
      std::lock_guard lock(state.mutex);
      last = --state.senders == 0;
    }
    if (last) state.sent.notify_all();
  }
};

template <typename T>
struct BroadcastReceiverEnd {
  static void release(BroadcastState<T>& state) {
    std::lock_guard lock(state.mutex);
    --state.receivers;
  }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender : public detail::ChannelEnd<detail::BroadcastState<T>, detail::BroadcastSenders<T>> {
 public:
  // Sends to every current receiver; returns how many there were (0: the value was dropped).
  std::size_t send(T value) {
    auto& state = *this->state_;
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::size_t receivers;
    {
      std::lock_guard lock(state.mutex);
      receivers = state.receivers;
      if (receivers == 0) return 0;
      auto& slot = state.ring[state.tail % state.capacity];
      overwritten.swap(slot);
      slot.emplace(std::move(value));
      ++state.tail;
    }
    state.sent.notify_all();
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(this->state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->receivers;
  }

  std::size_t capacity() const { return this->state_->capacity; }

 private:
  template <typename U>
  friend BroadcastSender<U> broadcast_channel(std::size_t capacity);
  using detail::ChannelEnd<detail::BroadcastState<T>, detail::BroadcastSenders<T>>::ChannelEnd;
};

template <typename T>
class BroadcastReceiver : public detail::ChannelEnd<detail::BroadcastState<T>, detail::BroadcastReceiverEnd<T>> {
 public:
  // The next value; Lagged (with the count lost) when values were overwritten before this
  // receiver got them; Empty when nothing new is there; Closed when every sender is gone and
  // nothing is left.
  BroadcastResult<T> try_recv() {
    std::lock_guard lock(this->state_->mutex);
    return take();
  }

  // As try_recv, but waits instead of answering Empty; Cancelled or TimedOut end the wait.
  BroadcastResult<T> recv(const CancellationToken& token, Deadline deadline = kNoDeadline) {
    auto& state = *this->state_;
    std::unique_lock lock(state.mutex);
    WaitResult waited =
        wait_until(lock, state.sent, token, deadline, [&] { return next_ < state.tail || state.senders == 0; });
    if (waited == WaitResult::Cancelled) return std::unexpected(BroadcastRecvError{RecvError::Cancelled});
    if (waited == WaitResult::TimedOut) return std::unexpected(BroadcastRecvError{RecvError::TimedOut});
    return take();
  }

  // A new receiver on the same channel that sees the values sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(this->state_); }

 private:
  using End = detail::ChannelEnd<detail::BroadcastState<T>, detail::BroadcastReceiverEnd<T>>;
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : End(std::move(state)) {
    std::lock_guard lock(this->state_->mutex);
    ++this->state_->receivers;
    next_ = this->state_->tail;
  }

  BroadcastResult<T> take() {
    auto& state = *this->state_;
    std::uint64_t oldest = state.oldest_kept();
    if (next_ < oldest) {
      std::uint64_t lost = oldest - next_;
      next_ = oldest;
      return std::unexpected(BroadcastRecvError{RecvError::Lagged, lost});
    }
    if (next_ < state.tail) {
      const auto& slot = state.ring[next_ % state.capacity];
      ++next_;
      return *slot;
    }
    return std::unexpected(BroadcastRecvError{state.senders == 0 ? RecvError::Closed : RecvError::Empty});
  }

  std::uint64_t next_ = 0;
};

// A capacity of 0 is refused (native failure).
template <typename T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) panic("broadcast channel capacity must be > 0");
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace platform
