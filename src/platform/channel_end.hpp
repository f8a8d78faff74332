#pragma once
// The handle that every channel end (sender or receiver) is: it shares the channel's state and
// tells the state when it goes away, so the other side can see the channel close.

#include <memory>
#include <utility>

namespace platform::detail {

// `Ends` says what an end does to the state: `release(State&)` when the end goes away (dropped,
// or assigned over), and for copyable ends `acquire(State&)` when a copy is made.
template <typename State, typename Ends>
class ChannelEnd {
 public:
  ChannelEnd(const ChannelEnd& other)
    requires requires(State& state) { Ends::acquire(state); }
      : state_(other.state_) {
    Ends::acquire(*state_);
  }
  ChannelEnd(ChannelEnd&& other) noexcept = default;
  ChannelEnd& operator=(ChannelEnd other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelEnd() { reset(); }

 protected:
  explicit ChannelEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Gives the end up now; later calls do nothing.
  void reset() {
    if (!state_) return;
    Ends::release(*state_);
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace platform::detail
