/*
 * Carries results and messages between agents. A child's end passes from its detached watcher to a
 * wait that accepts it, else onto the bounded event channel for the parent. A text goes to an
 * accepting wait first, then to a child's harness as steering or, for the parent, onto the
 * channel. Waits sleep on a count of arrivals, which is raised after a delivery so that they look
 * again. The channel's receiver is lent to one holder at a time and returns with its guard. The
 * bus must be owned by a shared_ptr, since watchers and guards take shares of it.
 */
#include "tessel_runtime/spawn/message_bus.hpp"

#include <utility>

#include "platform/datetime.hpp"
#include "platform/json/value.hpp"
#include "platform/overloaded.hpp"
#include "platform/panic.hpp"

namespace tessel_runtime::spawn {

using tessel_types::AgentError;
using tessel_types::ChannelError;

// Copies the result or error out of `outcome`, because the watcher still moves the same outcome
// into the completion event afterwards.
AgentStatus AgentStatus::of(const SubAgentOutcome& outcome) {
  if (outcome) return Done{*outcome};
  if (std::holds_alternative<AgentError::Aborted>(outcome.error().value)) return Aborted{};
  return Failed{outcome.error()};
}

std::string_view AgentStatus::text() const {
  return std::visit(platform::Overloaded{
                        [](const Running&) { return std::string_view("running"); },
                        [](const Done&) { return std::string_view("done"); },
                        [](const Failed&) { return std::string_view("failed"); },
                        [](const Aborted&) { return std::string_view("aborted"); },
                    },
                    value);
}

// Folds the two layers of failure into one outcome: what the child itself returned passes through
// unchanged, a panic becomes an internal error with its text, and a task that ended without either
// counts as aborted.
SubAgentOutcome SubAgentHandle::join() {
  auto joined = join_handle.join();
  if (joined) return std::move(*joined);
  if (joined.error().kind == platform::JoinError::Kind::Panicked) {
    return std::unexpected(
        AgentError(AgentError::Internal{"sub-agent task panicked: " + platform::panic_text(joined.error().panic)}));
  }
  // No result and no failure: the task was given up before it could give one.
  return std::unexpected(AgentError(AgentError::Aborted{}));
}

// ---- event receiver

EventRxGuard::~EventRxGuard() {
  // A guard that was moved from has no bus left and must not put an empty receiver into the slot.
  if (!bus_ || !receiver_) return;
  std::optional<platform::Receiver<SubAgentEvent>> replaced;  // dropped after the lock
  {
    std::lock_guard lock(bus_->event_rx_mutex_);
    replaced = std::exchange(bus_->event_rx_, std::move(receiver_));
  }
}

EventRxGuard& EventRxGuard::operator=(EventRxGuard&& other) noexcept {
  if (this != &other) {
    // Takes over what this guard held, and its destructor at the end of the block gives that
    // receiver back to its own bus. Plain member assignment would drop the receiver and so close
    // the channel.
    EventRxGuard returned(std::move(*this));
    bus_ = std::move(other.bus_);
    receiver_ = std::move(other.receiver_);
  }
  return *this;
}

// Nothing means an empty channel, a closed one or a guard without a receiver; the three are not
// told apart.
std::optional<SubAgentEvent> EventRxGuard::try_recv() {
  if (!receiver_) return std::nullopt;
  auto received = receiver_->try_recv();
  if (!received) return std::nullopt;
  return std::move(*received);
}

std::optional<SubAgentEvent> EventRxGuard::recv(const platform::CancellationToken& token,
                                                platform::Deadline deadline) {
  auto received = recv_result(token, deadline);
  if (!received) return std::nullopt;
  return std::move(*received);
}

// Keeps the reason a receive failed, which `recv` discards. A guard without a receiver answers as
// a closed channel does, so a loop over it ends instead of waiting.
platform::RecvResult<SubAgentEvent> EventRxGuard::recv_result(const platform::CancellationToken& token,
                                                              platform::Deadline deadline) {
  if (!receiver_) return std::unexpected(platform::RecvError::Closed);
  return receiver_->recv(token, deadline);
}

// ---- the bus

MessageBus::MessageBus(Passkey, EventChannel channel)
    : event_tx_(std::move(channel.first)), event_rx_(std::move(channel.second)) {}

std::shared_ptr<MessageBus> message_bus_pair() {
  return std::make_shared<MessageBus>(MessageBus::Passkey{},
                                      platform::bounded_channel<SubAgentEvent>(MessageBus::kEventCapacity));
}

void MessageBus::register_agent(const std::string& agent_id, AgentEntry entry) {
  std::optional<AgentEntry> replaced;  // a replaced harness is released after the lock
  std::lock_guard lock(agents_mutex_);
  // On a new id the entry is copied in. On a known id try_emplace leaves both sides alone and the
  // next line swaps the whole row, so the later registration wins, its status and `handed_on`
  // included.
  auto [it, inserted] = agents_.try_emplace(agent_id, entry);
  if (!inserted) replaced.emplace(std::exchange(it->second, std::move(entry)));
}

void MessageBus::update_status(const std::string& agent_id, AgentStatus status) {
  std::lock_guard lock(agents_mutex_);
  // An unknown id is ignored. The swap leaves the old status in the parameter, which is destroyed
  // after the lock is released.
  if (auto it = agents_.find(agent_id); it != agents_.end()) std::swap(it->second.status, status);
}

void MessageBus::detach_agent(const std::string& agent_id) {
  std::shared_ptr<tessel_agent::AgentHarness> released;  // the harness may go away here: not under the lock
  std::lock_guard lock(agents_mutex_);
  if (auto it = agents_.find(agent_id); it != agents_.end()) released = std::move(it->second.harness);
}

void MessageBus::remove_agent(const std::string& agent_id) {
  // Declared before the lock so that it is destroyed after it: the entry may hold the last share
  // of a harness.
  std::optional<AgentEntry> removed;
  std::lock_guard lock(agents_mutex_);
  if (auto node = agents_.extract(agent_id)) removed.emplace(std::move(node.mapped()));
}

// Returns copies, so the rows may be out of date once the lock is gone. An unknown id gives an
// empty list, not an error.
std::vector<AgentStatusSnapshot> MessageBus::query_status(const std::optional<std::string>& agent_id) const {
  std::vector<AgentStatusSnapshot> rows;
  std::lock_guard lock(agents_mutex_);
  if (agent_id) {
    if (auto it = agents_.find(*agent_id); it != agents_.end()) {
      rows.push_back({it->first, it->second.status, it->second.handed_on});
    }
  } else {
    for (const auto& [id, entry] : agents_) rows.push_back({id, entry.status, entry.handed_on});
  }
  return rows;
}

void MessageBus::register_subagent_abort(const std::string& agent_id, platform::CancellationToken token) {
  bool closed = false;
  {
    std::lock_guard lock(abort_tokens_mutex_);
    // Read under the lock that `close` sets the flag under. Either the token is in the map before
    // the flag is set, and the cancelling in `close` finds it, or the flag is seen here and the
    // token is cancelled below.
    closed = closed_;
    abort_tokens_.insert_or_assign(agent_id, token);
  }
  // A child of a closed bus runs nothing: its run sees the cancellation before its first request.
  if (closed) token.cancel();
}

void MessageBus::abort_agent(const std::string& agent_id) {
  std::optional<platform::CancellationToken> token;
  {
    std::lock_guard lock(abort_tokens_mutex_);
    if (auto it = abort_tokens_.find(agent_id); it != abort_tokens_.end()) token = it->second;
  }
  // Cancellation runs callbacks that may take other locks: never under ours.
  if (token) token->cancel();
}

void MessageBus::cancel_all_subagents() {
  std::vector<platform::CancellationToken> tokens;
  {
    std::lock_guard lock(abort_tokens_mutex_);
    // Tokens are copied out and stay registered; the watcher of each child erases its own entry
    // after handing the completion on.
    for (const auto& [id, token] : abort_tokens_) tokens.push_back(token);
  }
  for (const auto& token : tokens) token.cancel();
}

// Sets the flag before cancelling, so a child registered in between is still cancelled. The lock
// is released first because `cancel_all_subagents` takes it again.
void MessageBus::close() {
  {
    std::lock_guard lock(abort_tokens_mutex_);
    closed_ = true;
  }
  cancel_all_subagents();
}

std::optional<SpawnUnderWay> MessageBus::begin_spawn() {
  std::lock_guard lock(runs_mutex_);
  // The flag is tested and the run counted under one hold of the runs lock. Whoever closes the bus
  // and then calls `wait_for_runs` either finds this spawn counted or has made this test fail.
  if (closed_.load()) return std::nullopt;
  ++runs_under_way_;
  return SpawnUnderWay(shared_from_this());
}

// Gives back the count taken by `begin_spawn`. A tracked child is counted separately, so a spawn
// that keeps this object until tracking is done goes 1, 2, 1 and no wait sees zero in between.
SpawnUnderWay::~SpawnUnderWay() {
  if (!bus_) return;
  {
    std::lock_guard lock(bus_->runs_mutex_);
    --bus_->runs_under_way_;
  }
  bus_->runs_ended_.notify_all();
}

// Returns when no run is left or when the token is cancelled, without saying which; there is no
// deadline.
void MessageBus::wait_for_runs(const platform::CancellationToken& token) {
  std::unique_lock lock(runs_mutex_);
  platform::wait_until(lock, runs_ended_, token, platform::kNoDeadline, [&] { return runs_under_way_ == 0; });
}

void MessageBus::set_parent_cost_counter(std::shared_ptr<tessel_types::AfterProviderResponseHook> counter) {
  std::lock_guard lock(parent_cost_mutex_);
  parent_cost_counter_ = std::move(counter);
}

std::shared_ptr<tessel_types::AfterProviderResponseHook> MessageBus::parent_cost_counter() const {
  std::lock_guard lock(parent_cost_mutex_);
  return parent_cost_counter_;
}

// Takes the earliest registered wait of `agent_id` that `accepts` approves and removes it, so one
// wait gets at most one event. The caller sends the reply after the lock is released. An emptied
// list is erased with its key.
template <typename Accepts>
std::optional<MessageBus::Waiter> MessageBus::take_waiter(const std::string& agent_id, Accepts&& accepts) {
  std::lock_guard lock(waiters_mutex_);
  auto list = waiters_.find(agent_id);
  if (list == waiters_.end()) return std::nullopt;
  auto& waiters = list->second;
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (!accepts(*it)) continue;
    Waiter taken = std::move(*it);
    waiters.erase(it);
    if (waiters.empty()) waiters_.erase(list);
    return taken;
  }
  return std::nullopt;
}

// Drops the waits of this agent whose receiving end is closed, those of other callers included. A
// caller giving up must close its own end first, or its entry stays.
void MessageBus::prune_waiters(const std::string& agent_id) {
  std::vector<Waiter> pruned;  // their one-shots are released after the lock
  std::lock_guard lock(waiters_mutex_);
  auto list = waiters_.find(agent_id);
  if (list == waiters_.end()) return;
  auto& waiters = list->second;
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (it->reply.is_closed()) {
      pruned.push_back(std::move(*it));
      it = waiters.erase(it);
    } else {
      ++it;
    }
  }
  if (waiters.empty()) waiters_.erase(list);
}

AsyncSpawnHandle MessageBus::track_with_oneshot(SubAgentHandle handle, std::string agent_id) {
  // Registration and the count below come before the watcher starts. A child that ends at once
  // would otherwise have its token erased before it was added, and the run count lowered before it
  // was raised.
  register_subagent_abort(agent_id, handle.cancel_token);
  AsyncSpawnHandle spawned{agent_id, handle.cancel_token};
  {
    std::lock_guard lock(runs_mutex_);
    ++runs_under_way_;
  }
  // Detached: the watcher owns everything it needs and ends once the completion is handed on.
  platform::spawn([bus = shared_from_this(), event_tx = event_tx_, handle = std::move(handle),
                   agent_id = std::move(agent_id)]() mutable {
    // The captures are moved out, not copied: a share of the bus left in the lambda would keep it
    // alive through the watcher's wait for room.
    watch_completion(std::move(bus), std::move(event_tx), std::move(handle), std::move(agent_id));
  });
  return spawned;
}

// Runs in the detached task from the child's end to the last bookkeeping. The order matters: the
// final status is set before the event goes out, and `handed_on` only after it, because
// `wait_for_reply` takes that flag to mean the event has already left the watcher.
void MessageBus::watch_completion(std::shared_ptr<MessageBus> bus, platform::BoundedSender<SubAgentEvent> event_tx,
                                  SubAgentHandle handle, std::string agent_id) {
  SubAgentOutcome outcome = handle.join();
  {
    std::lock_guard lock(bus->runs_mutex_);
    // Lowered before delivery, so `wait_for_runs` waits for the children's work and not for the
    // parent to read their events.
    --bus->runs_under_way_;
  }
  bus->runs_ended_.notify_all();
  // Set before the harness is detached, so a later `send` is refused with the real end, such as "
  // has completed", rather than " harness detached".
  bus->update_status(agent_id, AgentStatus::of(outcome));
  bus->detach_agent(agent_id);

  SubAgentEvent event(SubAgentEvent::Completed{agent_id, std::move(outcome)});
  const std::string main_id(kMainAgentId);
  // Waits registered under the child's own id come first, then those of "Main". For child "a1", a
  // wait of "Main" for "a2" is passed over, while one for "a1" or for anyone is taken.
  std::optional<Waiter> waiter = bus->take_waiter(
      agent_id, [&](const Waiter& w) { return !w.from || *w.from == agent_id; });
  if (!waiter) {
    // "Main" without `from` waits for any sub-agent, so it takes a completion too.
    waiter = bus->take_waiter(main_id, [&](const Waiter& w) { return !w.from || *w.from == agent_id; });
  }

  bool delivered = false;
  if (waiter) {
    auto sent = waiter->reply.try_send(std::move(event));
    if (sent) {
      delivered = true;
    } else {
      // The wait gave up between being taken and being answered. The refused event comes back in
      // the error and goes to the channel instead.
      event = std::move(sent.error());
    }
  }
  if (!delivered) {
    // Waiting for room may take as long as the parent leaves events unread: meanwhile the bus is
    // held weakly, so a bus nobody else holds goes away, closing the channel, which ends the wait.
    std::weak_ptr<MessageBus> weak_bus = bus;
    bus.reset();
    // This token is never cancelled, so the send ends only when the event is accepted or the
    // channel closes. `event_tx` is the task's own sender and outlives the bus.
    event_tx.send(std::move(event), platform::CancellationToken());
    bus = weak_bus.lock();
    if (!bus) return;
  }
  bus->note_arrival();

  {
    std::lock_guard lock(bus->abort_tokens_mutex_);
    bus->abort_tokens_.erase(agent_id);
  }
  {
    // The row stays for the parent to ask about; the output it held was handed on with the event.
    std::optional<AgentStatus> released;
    std::lock_guard lock(bus->agents_mutex_);
    if (auto it = bus->agents_.find(agent_id); it != bus->agents_.end()) {
      // `released` is declared before the lock, so a large output is freed after it. The row stays
      // Done with an empty result; a Failed row keeps its error.
      it->second.handed_on = true;
      if (std::holds_alternative<AgentStatus::Done>(it->second.status.value)) {
        released.emplace(std::exchange(it->second.status, AgentStatus::Done{SubAgentResult{}}));
      }
    }
  }
  // Comes last, so a child stops counting as in flight only once its event has reached a wait or
  // the channel.
  bus->in_flight.fetch_sub(1);
}

void MessageBus::note_arrival() {
  {
    // Raised under the lock that sleepers test the count under, so an arrival cannot slip between
    // their test and their sleep.
    std::lock_guard lock(arrivals_mutex_);
    ++arrivals_;
  }
  arrived_.notify_all();
}

std::uint64_t MessageBus::arrivals() const {
  std::lock_guard lock(arrivals_mutex_);
  return arrivals_;
}

namespace {

// Whether a wait of `agent_id` for `from` (any sub-agent when absent) takes `event`.
bool wait_accepts(const std::optional<std::string>& from, const SubAgentEvent& event) {
  if (!from) return true;
  return std::visit(platform::Overloaded{
                        [&](const SubAgentEvent::Message& message) { return message.from == *from; },
                        [&](const SubAgentEvent::Completed& completed) { return completed.agent_id == *from; },
                    },
                    event.value);
}

}  // namespace

// Registers a one-shot first and only then looks at the queue, so an event coming in between lands
// in one or the other. Each round looks at the queued events, the one-shot and the `handed_on`
// flag, then sleeps until the arrival count changes. Timeout and cancellation both end in an
// outcome without events, unless a reply came at the last moment.
WaitOutcome MessageBus::wait_for_reply(const std::string& agent_id, const std::optional<std::string>& from,
                                       std::optional<std::chrono::nanoseconds> timeout,
                                       const platform::CancellationToken& token, QueuedEvents* queued) {
  auto [reply, reply_rx] = platform::oneshot_channel<SubAgentEvent>();
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_[agent_id].push_back(Waiter{from, std::move(reply)});
  }
  const auto accepts = [&](const SubAgentEvent& event) { return wait_accepts(from, event); };
  // Whether the awaited child's completion was handed on; read before the queue is looked at, so
  // that a completion handed on in between is found there.
  const auto handed_on = [&] {
    // A wait for anyone has no single child whose end could settle it. An unknown id gives no rows
    // and also counts as not handed on.
    if (!from) return false;
    auto rows = query_status(*from);
    return !rows.empty() && rows.front().handed_on;
  };
  // Gives the wait up, keeping a reply its one-shot accepted meanwhile.
  const auto give_up = [&](WaitOutcome outcome) {
    // Closing and the last look are one step, so no sender can succeed afterwards and lose its
    // event. The reply goes behind events already taken from the queue.
    if (std::optional<SubAgentEvent> last = reply_rx.close()) outcome.events.push_back(std::move(*last));
    prune_waiters(agent_id);
    return outcome;
  };

  // Fixed once before the loop, so wakes caused by other agents' events do not extend the timeout.
  const platform::Deadline deadline = timeout ? platform::deadline_after(*timeout) : platform::kNoDeadline;
  for (;;) {
    // Counted before the looks below: a completion or message that reaches the wait or the
    // channel after them (one that found no waiter before this wait began, say) counts after it
    // and wakes the wait.
    const std::uint64_t seen = arrivals();
    const bool handed_on_before = handed_on();
    if (queued != nullptr) {
      if (auto taken = queued->take_queued(accepts); !taken.empty()) return give_up(WaitOutcome{std::move(taken)});
    }
    // No pruning is needed here: the sender removed the wait from the list before replying.
    if (auto replied = reply_rx.try_recv()) return WaitOutcome{{std::move(*replied)}};
    if (handed_on_before) {
      WaitOutcome outcome = give_up(WaitOutcome{});
      // True only if the closing look found nothing either, which means the completion went to
      // someone else earlier and waiting on would be pointless.
      outcome.handed_on_before = outcome.events.empty();
      return outcome;
    }
    // If `seen` was 7 and an event arrived during the looks, the count is 8 and the wait returns
    // at once. The count covers all agents, so a wake may be for another wait; the loop then looks
    // again and sleeps.
    std::unique_lock lock(arrivals_mutex_);
    const platform::WaitResult waited =
        platform::wait_until(lock, arrived_, token, deadline, [&] { return arrivals_ != seen; });
    lock.unlock();
    if (waited != platform::WaitResult::Ready) return give_up(WaitOutcome{});
  }
}

// The simpler wait: it watches its one-shot alone and looks neither at events already on the
// channel nor at whether the child's completion was handed on before.
std::optional<SubAgentEvent> MessageBus::wait(const std::string& agent_id, const std::optional<std::string>& from,
                                              std::optional<std::chrono::nanoseconds> timeout,
                                              const platform::CancellationToken& token) {
  auto [reply, reply_rx] = platform::oneshot_channel<SubAgentEvent>();
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_[agent_id].push_back(Waiter{from, std::move(reply)});
  }
  platform::Deadline deadline = timeout ? platform::deadline_after(*timeout) : platform::kNoDeadline;
  auto received = reply_rx.recv(token, deadline);
  if (received) return std::move(*received);
  // One last look in the same step as giving the reply end up: a reply accepted just now is
  // returned, and any later one is refused and handed back to its sender.
  std::optional<SubAgentEvent> last = reply_rx.close();
  if (last) return last;
  prune_waiters(agent_id);
  return std::nullopt;
}

// Tries an accepting wait first, whatever the target's status. Otherwise the target must be
// registered and not ended: a child is steered through its harness, and the parent gets the event
// on the channel. Refusals name the target, as in "Agent 'a1' not found".
std::expected<void, std::string> MessageBus::send(const std::string& from, const std::string& to,
                                                  const std::string& text) {
  SubAgentEvent message(SubAgentEvent::Message{from, text});
  if (auto waiter = take_waiter(to, [&](const Waiter& w) { return !w.from || *w.from == from; })) {
    auto sent = waiter->reply.try_send(std::move(message));
    if (sent) {
      note_arrival();
      return {};
    }
    message = std::move(sent.error());
  }

  tessel_types::CustomMessage steering{
      .type = "main_message",
      .data = platform::json::Value::object({{"from", from}, {"body", text}}),
      .timestamp = platform::UtcDateTime::now(),
  };
  auto refused = [&](std::string_view why) {
    return std::unexpected("Agent '" + to + "'" + std::string(why));
  };

  {
    std::lock_guard lock(agents_mutex_);
    auto it = agents_.find(to);
    if (it == agents_.end()) return refused(" not found");
    const AgentEntry& entry = it->second;
    if (std::holds_alternative<AgentStatus::Aborted>(entry.status.value)) return refused(" is aborted");
    if (std::holds_alternative<AgentStatus::Done>(entry.status.value)) return refused(" has completed");
    if (std::holds_alternative<AgentStatus::Failed>(entry.status.value)) return refused(" has failed");
    // The parent is excluded even when its entry has a harness; its messages go through the
    // channel, where its hook drains them.
    if (entry.harness && !entry.is_parent) {
      // Bus lock, then harness lock: the harness never calls into the bus while holding its own.
      auto steered = entry.harness->steer_message(tessel_types::AgentMessage(std::move(steering)));
      if (!steered) return refused(": " + steered.error().to_string());
      return {};
    }
    if (!entry.is_parent) return refused(" harness detached");
  }
  // The parent: onto the event channel, without waiting (see the header).
  switch (event_tx_.try_send(std::move(message))) {
    case platform::TrySendResult::Full: return refused(": " + ChannelError(ChannelError::Full{}).to_string());
    case platform::TrySendResult::Accepted:
      note_arrival();
      return {};
    // Counts as sent, unlike in `try_resend_event`, which reports a closed channel as an error.
    case platform::TrySendResult::Closed: return {};
  }
  return {};
}

// Includes waits that have closed their end but are not pruned yet.
std::size_t MessageBus::waiter_count(const std::string& agent_id) const {
  std::lock_guard lock(waiters_mutex_);
  auto list = waiters_.find(agent_id);
  return list == waiters_.end() ? 0 : list->second.size();
}

// Never blocks. On failure only the reason comes back, not the event, so a caller that wants to
// try again must keep a copy.
std::expected<void, ChannelError> MessageBus::try_resend_event(SubAgentEvent event) {
  switch (event_tx_.try_send(std::move(event))) {
    case platform::TrySendResult::Accepted:
      note_arrival();
      return {};
    case platform::TrySendResult::Full: return std::unexpected(ChannelError(ChannelError::Full{}));
    case platform::TrySendResult::Closed: return std::unexpected(ChannelError(ChannelError::Closed{}));
  }
  platform::panic("unknown send result");
}

void MessageBus::resend_event(SubAgentEvent event, const platform::CancellationToken& token) {
  // Blocks while the channel is full. If the token is cancelled or the channel closes, the event
  // is dropped without a report and no arrival is counted.
  if (event_tx_.send(std::move(event), token) == platform::SendResult::Accepted) note_arrival();
}

std::optional<EventRxGuard> MessageBus::take_event_rx() {
  std::optional<platform::Receiver<SubAgentEvent>> receiver;
  {
    std::lock_guard lock(event_rx_mutex_);
    // Exchanged rather than moved from, because a moved-from optional still counts as holding a
    // value and a second borrower would get a dead receiver. Until the first guard is gone, others
    // get nothing.
    receiver = std::exchange(event_rx_, std::nullopt);
  }
  if (!receiver) return std::nullopt;
  return EventRxGuard(shared_from_this(), std::move(*receiver));
}

}  // namespace tessel_runtime::spawn
