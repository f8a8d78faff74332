// The steering, follow-up and next-turn queues, the abort-token slot with `abort`, and the
// sub-agent hook slots.

#include <utility>

#include "tessel_agent/harness/core.hpp"

namespace tessel_agent {

using tessel_types::AgentMessage;
using tessel_types::HarnessError;
using tessel_types::HarnessPhase;

// The receiver dies when this returns, which leaves a sender whose sends are refused as Closed.
MessageSender closed_queue(std::size_t capacity) {
  auto [sender, receiver] = platform::bounded_channel<AgentMessage>(capacity);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(sender);
}

// Needs the state lock, which admission holds while calling it. The steering receiver comes first
// and the follow-up one second; both have the same type, so a swap would compile and misroute
// messages.
RunQueues HarnessInner::reset_channels() {
  auto [steer_sender, steer_receiver] = platform::bounded_channel<AgentMessage>(queue_capacity);
  auto [follow_up_sender, follow_up_receiver] = platform::bounded_channel<AgentMessage>(queue_capacity);
  steer_tx = std::move(steer_sender);
  follow_up_tx = std::move(follow_up_sender);
  return {std::move(steer_receiver), std::move(follow_up_receiver)};
}

namespace {

std::expected<void, QueueSendError> to_send_outcome(platform::TrySendResult sent) {
  switch (sent) {
    case platform::TrySendResult::Accepted: return {};
    case platform::TrySendResult::Full: return std::unexpected(QueueSendError::Full{});
    case platform::TrySendResult::Closed: break;
  }
  return std::unexpected(QueueSendError::Closed{});
}

// Whether the message was queued; a full or closed queue discards it.
bool send_queued(platform::Guarded<HarnessInner>& inner, MessageSender HarnessInner::*queue, AgentMessage message) {
  // Sending under the lock keeps an admission or a clear from replacing the sender midway.
  return inner.with(
      [&](HarnessInner& state) { return (state.*queue).try_send(std::move(message)) == platform::TrySendResult::Accepted; });
}

// Replaces the queue(s) that `clear` names with closed ones, only while idle.
template <typename Clear>
std::expected<void, HarnessError> clear_while_idle(platform::Guarded<HarnessInner>& inner, Clear&& clear) {
  // The phase check and the change share one critical section, so no run can be admitted between
  // them. During a run the swap would cut the run's receiver off from its sender.
  return inner.with([&](HarnessInner& state) -> std::expected<void, HarnessError> {
    if (state.state.phase != HarnessPhase::Idle) return std::unexpected(HarnessError::NotIdle{state.state.phase});
    clear(state);
    return {};
  });
}

}  // namespace

// Tells the caller why a message was refused, unlike a follow-up, which is dropped silently.
std::expected<void, QueueSendError> AgentHarness::steer_message(AgentMessage message) const {
  return inner_->with([&](HarnessInner& inner) { return to_send_outcome(inner.steer_tx.try_send(std::move(message))); });
}

void AgentHarness::follow_up_message(AgentMessage message) const {
  (void)send_queued(*inner_, &HarnessInner::follow_up_tx, std::move(message));
}

// A plain list rather than a channel, so it has no capacity limit and also accepts messages while
// idle. The next prompt takes the whole list ahead of its own messages: queueing a and b, then
// prompting c, runs a, b, c. A continuation leaves the list alone.
void AgentHarness::next_turn_message(AgentMessage message) const {
  inner_->with([&](HarnessInner& inner) { inner.state.next_turn.push_back(std::move(message)); });
}

std::expected<void, QueueSendError> AgentHarness::steer(std::string text) const {
  return steer_message(user_text_message(std::move(text)));
}

void AgentHarness::follow_up(std::string text) const { follow_up_message(user_text_message(std::move(text))); }

void AgentHarness::next_turn(std::string text) const { next_turn_message(user_text_message(std::move(text))); }

bool AgentHarness::has_queued_messages() const {
  // One critical section gives a consistent view of the three queues, though it may be outdated
  // once the lock is released.
  return inner_->with([](const HarnessInner& inner) {
    return inner.steer_tx.size() != 0 || inner.follow_up_tx.size() != 0 || !inner.state.next_turn.empty();
  });
}

std::expected<void, HarnessError> AgentHarness::clear_steering_queue() const {
  // Later steering is refused as Closed until the next admission opens fresh queues.
  return clear_while_idle(*inner_, [](HarnessInner& inner) { inner.steer_tx = closed_queue(inner.queue_capacity); });
}

std::expected<void, HarnessError> AgentHarness::clear_follow_up_queue() const {
  return clear_while_idle(*inner_,
                          [](HarnessInner& inner) { inner.follow_up_tx = closed_queue(inner.queue_capacity); });
}

std::expected<void, HarnessError> AgentHarness::clear_all_queues() const {
  // Empties the three together or, when not idle, none. The next-turn list is cleared only here,
  // not by the single-queue clears.
  return clear_while_idle(*inner_, [](HarnessInner& inner) {
    inner.steer_tx = closed_queue(inner.queue_capacity);
    inner.follow_up_tx = closed_queue(inner.queue_capacity);
    inner.state.next_turn.clear();
  });
}

void FollowUpHandle::follow_up_message(AgentMessage message) const { (void)try_follow_up_message(std::move(message)); }

// False when the harness state is gone, or when the queue is full or closed.
bool FollowUpHandle::try_follow_up_message(AgentMessage message) const {
  // Holding the state for the call keeps it alive while the message is queued.
  auto inner = inner_.lock();
  return inner && send_queued(*inner, &HarnessInner::follow_up_tx, std::move(message));
}

bool FollowUpHandle::try_steer_message(AgentMessage message) const {
  auto inner = inner_.lock();
  return inner && send_queued(*inner, &HarnessInner::steer_tx, std::move(message));
}

// ---- the abort token and abort

void AgentHarness::set_abort_token(std::optional<platform::CancellationToken> token) const {
  // The old token is moved out and destroyed only after the lock is released, since dropping it
  // may run other code. It is not cancelled.
  auto previous = inner_->with([&](HarnessInner& inner) { return std::exchange(inner.abort_token, std::move(token)); });
}

// Guards must end in reverse order of creation. With T0 in the slot, guard A puts in T1 and guard
// B T2; B's end restores T1 and A's end T0. Another order would leave a stale token behind.
AbortTokenGuard::AbortTokenGuard(const AgentHarness& harness, platform::CancellationToken token)
    : inner_(harness.inner()) {
  previous_ = inner_->with_even_if_broken(
      [&](HarnessInner& inner) { return std::exchange(inner.abort_token, std::move(token)); });
}

AbortTokenGuard::~AbortTokenGuard() {
  if (!inner_) return;
  // Whatever is in the slot now (the guard's token, or nothing after an abort) is dropped uncancelled.
  auto dropped = inner_->with_even_if_broken(
      [&](HarnessInner& inner) { return std::exchange(inner.abort_token, std::move(previous_)); });
}

void AgentHarness::abort() const {
  // The hooks are copied under the lock and called outside it, so they may use the harness, and a
  // setter replacing them meanwhile cannot destroy them during the call.
  auto [idle_watcher, cascade] = inner_->with([](const HarnessInner& inner) {
    return std::pair(inner.idle_watcher, inner.abort_cascade_hook);
  });
  if (idle_watcher) idle_watcher->cancel();
  if (cascade) cascade->cancel_all_subagents();
  // Cancelled after the lock is released: the token's callbacks may need locks of their own. A
  // cancel of a token being cancelled returns when the first one does.
  auto token = inner_->with([](HarnessInner& inner) {
    // Moving the token to the second slot lets a concurrent abort find it and wait on the same
    // cancel, while the emptied first slot can take a new run's token.
    if (inner.abort_token) inner.aborting_token = inner.abort_token;
    return inner.abort_token ? std::exchange(inner.abort_token, std::nullopt) : inner.aborting_token;
  });
  // Without a token the abort ends here, but the idle watcher and the sub-agents have been
  // cancelled already.
  if (!token) return;
  token->cancel();
  // Clears the slot only if it still holds this token. If T2 was aborted while T1's cancel was
  // running, the slot holds T2 and must keep it for T2's own abort.
  auto done = inner_->with([&](HarnessInner& inner) {
    return inner.aborting_token && inner.aborting_token->same_as(*token) ? std::exchange(inner.aborting_token, std::nullopt)
                                                                         : std::nullopt;
  });
}

// ---- sub-agent hook slots

void AgentHarness::set_idle_watcher(std::shared_ptr<IdleWatcherHook> hook) const {
  // A run in its loop still notifies the watcher it copied at its start, whereas an abort reads
  // the slot afresh.
  auto previous = inner_->with([&](HarnessInner& inner) { return std::exchange(inner.idle_watcher, std::move(hook)); });
}

void AgentHarness::set_async_spawn_hook(std::shared_ptr<AsyncSpawnHookHandle> hook) const {
  // The hook must not be null here. It gets its handle before it enters the slot, so a run that
  // finds it there finds it ready. The handle refers to the state weakly, so storing the hook
  // inside that state creates no ownership cycle.
  hook->set_follow_up_handle(FollowUpHandle(inner_));
  auto previous =
      inner_->with([&](HarnessInner& inner) { return std::exchange(inner.async_spawn_hook, std::move(hook)); });
}

// A null hook empties the slot, and an abort then skips the cascade.
void AgentHarness::set_abort_cascade_hook(std::shared_ptr<AbortCascadeHook> hook) const {
  auto previous =
      inner_->with([&](HarnessInner& inner) { return std::exchange(inner.abort_cascade_hook, std::move(hook)); });
}

}  // namespace tessel_agent
