#pragma once
// The message bus between one parent agent ("Main") and the sub-agents it spawns: the table of
// agents with their status, each child's run token, the agents waiting for a reply, and one
// bounded event channel (256 places) that carries finished children's results and messages for
// the parent to the parent's delivery machinery. It also watches each child's run task and hands
// the child's completion on exactly once.
//
//   auto bus = tessel_runtime::spawn::message_bus_pair();
//   bus->register_agent("Main", AgentEntry::parent());
//   auto spawned = bus->track_with_oneshot(std::move(child_handle), child_id);
//   auto reply = bus->wait("Main", child_id, std::chrono::seconds(30), call_token);
//   if (auto guard = bus->take_event_rx()) { while (auto event = guard->try_recv()) ... }
//
// Locks: the agent table, the waiter lists, the token map, the receiver slot, the parent's cost
// counter and the count of arrivals each have a mutex of their own. No operation holds two of
// them, none is held across a wait (a wait for a reply sleeps on the count's condition, which
// lets its mutex go), and no harness lock is held while one is taken: `send` steers a child while
// holding the table's lock (bus, then harness), and the parent harness calls
// `cancel_all_subagents` after releasing its own lock.
//
// Choices this bus makes where the design leaves room:
// - A reply that a waiter's one-shot accepted in the instant its wait gave up (time-out or
//   cancellation) is still returned: the wait closes its one-shot and takes what it holds in one
//   step, so a completion is never lost between the two.
// - `send` to the parent ("Main", marked `is_parent`) fails at once on a full channel with
//   "Agent 'Main': channel full" instead of waiting: the sender is the parent's own tool, and the
//   channel drains only at the parent's turn ends, so waiting would stall that turn for good. A
//   closed channel still counts as success (the message is discarded).
// - A run task that ended with a native failure completes with
//   "internal: sub-agent task panicked: <the failure's own text>".
// - "Main" waiting without `from` also takes a child's completion (the earliest such waiter, after
//   waiters under the child's own id and together with "Main" waiters naming that child): a model
//   waiting for any sub-agent must not sit out its whole time-out while the results go past it.
// - While a completion watcher waits for room on a full channel it holds the bus only weakly, so a
//   bus that every other holder let go of is released, its channel closes and the watcher ends
//   instead of blocking for good.
// - A child whose run failed is Failed (with its error), one whose run was aborted is Aborted; and
//   the rows of ended children stay in the table.
// - `close` ends the bus's children for good: it cancels every child, a child registered after it
//   is cancelled at once, a spawn that begins after it is refused, and `wait_for_runs` waits until
//   every spawn under way has ended and every child's run too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/mpsc.hpp"
#include "platform/oneshot.hpp"
#include "platform/runtime.hpp"
#include "tessel_agent/harness/core.hpp"
#include "tessel_agent/harness/follow_up.hpp"
#include "tessel_types/cost.hpp"
#include "tessel_types/errors.hpp"

namespace tessel_runtime::spawn {

// The id under which the parent agent is registered.
inline constexpr std::string_view kMainAgentId = "Main";

// What a finished child produced.
struct SubAgentResult {
  // The text of its last final answer, else all text it streamed.
  std::string output;
  // Tool executions it started.
  std::uint32_t tool_calls = 0;
  // Its session id, which is also its agent id.
  std::string session_id;
  // Its harness's totals at the end of its run. Its calls were counted in its parent's totals as
  // they were made (see `set_parent_cost_counter`): adding these would count them twice.
  tessel_types::CostAggregate usage;
};

// A child's outcome: its result, or the error its run failed with.
using SubAgentOutcome = std::expected<SubAgentResult, tessel_types::AgentError>;

class AgentStatus {
 public:
  struct Running {};
  struct Done {
    SubAgentResult result;
  };
  struct Failed {
    tessel_types::AgentError error;
  };
  struct Aborted {};
  using Value = std::variant<Running, Done, Failed, Aborted>;

  template <tessel_types::AlternativeOf<Value> A>
  AgentStatus(A&& alternative) : value(std::forward<A>(alternative)) {}

  // The status an outcome ends a child with: Done, Aborted for the aborted error, else Failed.
  static AgentStatus of(const SubAgentOutcome& outcome);

  // "running", "done", "failed" or "aborted".
  std::string_view text() const;
  bool is_running() const { return std::holds_alternative<Running>(value); }

  Value value;
};

// What travels on the event channel and through reply one-shots.
struct SubAgentEvent {
  struct Completed {
    std::string agent_id;
    SubAgentOutcome result;
  };
  struct Message {
    std::string from;
    std::string text;
  };
  std::variant<Completed, Message> value;

  SubAgentEvent(Completed completed) : value(std::move(completed)) {}
  SubAgentEvent(Message message) : value(std::move(message)) {}
};

struct AgentEntry {
  AgentStatus status = AgentStatus::Running{};
  // The child's harness while it runs; absent for the parent and after the child finished.
  std::shared_ptr<tessel_agent::AgentHarness> harness;
  // Messages to this agent go to the event channel instead of into a harness.
  bool is_parent = false;
  // The child ended and its completion was handed on (to a waiter or onto the channel).
  bool handed_on = false;

  // The parent's entry: running, no harness, `is_parent` set.
  static AgentEntry parent() { return AgentEntry{.status = AgentStatus::Running{}, .harness = nullptr, .is_parent = true}; }
};

// One row of `query_status`, copied out of the table.
struct AgentStatusSnapshot {
  std::string agent_id;
  AgentStatus status;
  bool handed_on = false;
};

// What a wait for a reply got.
struct WaitOutcome {
  // The events handed to the wait, in the order they came; empty when none came.
  std::vector<SubAgentEvent> events;
  // Nothing came because the awaited child had ended and its completion was handed on before.
  bool handed_on_before = false;
};

// Events that reached the event channel and still wait there to be delivered to the parent.
class QueuedEvents {
 public:
  virtual ~QueuedEvents() = default;
  // Takes the queued events that `accepts` takes, in channel order, leaving the others queued in
  // their order.
  virtual std::vector<SubAgentEvent> take_queued(const std::function<bool(const SubAgentEvent&)>& accepts) = 0;
};

// A child's run token and its run task.
struct SubAgentHandle {
  platform::CancellationToken cancel_token;
  platform::JoinHandle<SubAgentOutcome> join_handle;

  // Waits for the run task. A native failure of the task gives
  // Internal("sub-agent task panicked: <text>"); a task that ended without a result, Aborted.
  SubAgentOutcome join();
};

class MessageBus;

// A spawn under way on a bus, from its start until it has failed or its child's run is tracked:
// `wait_for_runs` waits for it as for a run.
class SpawnUnderWay {
 public:
  explicit SpawnUnderWay(std::shared_ptr<MessageBus> bus) : bus_(std::move(bus)) {}
  SpawnUnderWay(SpawnUnderWay&&) noexcept = default;
  SpawnUnderWay& operator=(SpawnUnderWay&&) = delete;
  SpawnUnderWay(const SpawnUnderWay&) = delete;
  ~SpawnUnderWay();

 private:
  std::shared_ptr<MessageBus> bus_;
};

// What `track_with_oneshot` returns.
struct AsyncSpawnHandle {
  std::string agent_id;
  platform::CancellationToken cancel_token;
};

// Holds the bus's one event receiver; while it lives, `take_event_rx` gives no second one.
// Dropping it puts the receiver back.
class EventRxGuard {
 public:
  EventRxGuard(EventRxGuard&& other) noexcept = default;
  // Puts back the receiver this guard held, then takes over the other's.
  EventRxGuard& operator=(EventRxGuard&& other) noexcept;
  EventRxGuard(const EventRxGuard&) = delete;
  ~EventRxGuard();

  // The next queued event; none when the queue is empty or closed.
  std::optional<SubAgentEvent> try_recv();
  // Waits for the next event; none when the channel closed or `token` was cancelled.
  std::optional<SubAgentEvent> recv(const platform::CancellationToken& token,
                                    platform::Deadline deadline = platform::kNoDeadline);
  // As `recv`, telling why nothing came: Closed (also without a receiver), Cancelled or TimedOut.
  platform::RecvResult<SubAgentEvent> recv_result(const platform::CancellationToken& token,
                                                  platform::Deadline deadline = platform::kNoDeadline);

 private:
  friend class MessageBus;
  EventRxGuard(std::shared_ptr<MessageBus> bus, platform::Receiver<SubAgentEvent> receiver)
      : bus_(std::move(bus)), receiver_(std::move(receiver)) {}

  std::shared_ptr<MessageBus> bus_;
  std::optional<platform::Receiver<SubAgentEvent>> receiver_;
};

class MessageBus : public tessel_agent::AbortCascadeHook, public std::enable_shared_from_this<MessageBus> {
  struct Passkey {};

 public:
  static constexpr std::size_t kEventCapacity = 256;

  using EventChannel = std::pair<platform::BoundedSender<SubAgentEvent>, platform::Receiver<SubAgentEvent>>;
  MessageBus(Passkey, EventChannel channel);

  // ---- agent table (an id that is not registered: nothing happens)

  // Inserts the entry, replacing one registered under the id.
  void register_agent(const std::string& agent_id, AgentEntry entry);
  void update_status(const std::string& agent_id, AgentStatus status);
  // Lets go of the entry's harness.
  void detach_agent(const std::string& agent_id);
  void remove_agent(const std::string& agent_id);
  // With an id: its row, or none. Without: every entry, "Main" included, ended children too, in
  // no fixed order.
  std::vector<AgentStatusSnapshot> query_status(const std::optional<std::string>& agent_id = std::nullopt) const;

  // ---- run tokens

  // Stores the token under the id, replacing one stored before.
  void register_subagent_abort(const std::string& agent_id, platform::CancellationToken token);
  // Cancels the token stored under the id, if any; the token stays stored, the status unchanged.
  void abort_agent(const std::string& agent_id);
  // Cancels every stored token; tokens and entries stay.
  void cancel_all_subagents() override;
  // Cancels every child, now and from now on: a token registered later is cancelled at once, and
  // a spawn that begins later is refused.
  void close();
  bool is_closed() const { return closed_.load(); }
  // Counts a spawn as under way until the value returned goes; none once the bus is closed.
  std::optional<SpawnUnderWay> begin_spawn();
  // Waits until every spawn under way has ended and the run of every child tracked on this bus
  // too (its completion may still be on its way), or `token` is cancelled.
  void wait_for_runs(const platform::CancellationToken& token = {});

  // ---- the parent's cost

  // The parent harness's cost counter (`AgentHarness::cost_counter`); every child spawned after
  // it was set counts each of its calls there too. Null until set: children count for themselves.
  void set_parent_cost_counter(std::shared_ptr<tessel_types::AfterProviderResponseHook> counter);
  std::shared_ptr<tessel_types::AfterProviderResponseHook> parent_cost_counter() const;

  // ---- tracking a child

  // Stores the child's token and starts its completion watcher as a detached task: once the run
  // task ends, the watcher records Done, Failed or Aborted, hands the completion to one waiter
  // that takes it or else onto the event channel, then marks the row handed on (letting go of the
  // output it held) and lowers `in_flight`.
  AsyncSpawnHandle track_with_oneshot(SubAgentHandle handle, std::string agent_id);

  // ---- waits and messages

  // Waits as `agent_id` for a reply, from `from` only when given. Returns the event handed to the
  // waiter, or none after the time-out, a cancellation of `token`, or a reply end dropped unused.
  std::optional<SubAgentEvent> wait(const std::string& agent_id, const std::optional<std::string>& from,
                                    std::optional<std::chrono::nanoseconds> timeout,
                                    const platform::CancellationToken& token);
  // As `wait`, first taking from `queued` what reached the channel before and the wait accepts:
  // those are returned at once, with a reply handed to the wait meanwhile. Each event that reaches
  // the channel while it waits wakes it to look there again, so that a completion that went onto
  // the channel as the wait began (it found no waiter yet) is taken as it arrives. A wait for a
  // child (`from`) whose completion was handed on before, and is not queued, returns at once with
  // `handed_on_before`.
  WaitOutcome wait_for_reply(const std::string& agent_id, const std::optional<std::string>& from,
                             std::optional<std::chrono::nanoseconds> timeout, const platform::CancellationToken& token,
                             QueuedEvents* queued);

  // A message from `from` to `to`: to a waiter of `to` that accepts `from`, else to the event
  // channel when `to` is the parent, else into `to`'s harness as a steering message of type
  // "main_message" with data {"from", "body"}. The error is the text the sender's tool shows.
  std::expected<void, std::string> send(const std::string& from, const std::string& to, const std::string& text);

  // Waiters registered under `agent_id` now (abandoned ones not yet pruned included).
  std::size_t waiter_count(const std::string& agent_id) const;

  // ---- event channel

  // Puts an event on the channel without waiting; Full or Closed discard it.
  std::expected<void, tessel_types::ChannelError> try_resend_event(SubAgentEvent event);
  // Waits for room (or `token`); a closed channel discards the event.
  void resend_event(SubAgentEvent event, const platform::CancellationToken& token = {});
  // Events waiting on the channel now.
  std::size_t queued_events() const { return event_tx_.size(); }
  // The event receiver, or none while another guard holds it.
  std::optional<EventRxGuard> take_event_rx();

  // Children spawned through this bus whose completion has not been handed on yet.
  std::atomic<std::uint64_t> in_flight{0};
  // Asks the result-delivery hook for a still-running reminder after the parent's next turn.
  std::atomic<bool> status_hint_pending{false};

 private:
  friend class EventRxGuard;
  friend class SpawnUnderWay;
  friend std::shared_ptr<MessageBus> message_bus_pair();

  struct Waiter {
    std::optional<std::string> from;
    platform::OneshotSender<SubAgentEvent> reply;
  };

  // Takes the earliest waiter under `agent_id` that `accepts`, dropping a list left empty.
  template <typename Accepts>
  std::optional<Waiter> take_waiter(const std::string& agent_id, Accepts&& accepts);
  // Drops the waiters of `agent_id` whose wait is gone.
  void prune_waiters(const std::string& agent_id);
  // Counts an event handed to a waiter or put on the channel, and wakes the waits.
  void note_arrival();
  std::uint64_t arrivals() const;
  static void watch_completion(std::shared_ptr<MessageBus> bus, platform::BoundedSender<SubAgentEvent> event_tx,
                               SubAgentHandle handle, std::string agent_id);

  // Synchronises internally; copied by every watcher.
  platform::BoundedSender<SubAgentEvent> event_tx_;

  mutable std::mutex agents_mutex_;
  std::map<std::string, AgentEntry> agents_;
  mutable std::mutex waiters_mutex_;
  std::map<std::string, std::vector<Waiter>> waiters_;
  std::mutex abort_tokens_mutex_;
  std::map<std::string, platform::CancellationToken> abort_tokens_;
  // Set under abort_tokens_mutex_, so that a token registered meets either it or the cancel of
  // every token; read by `begin_spawn` under runs_mutex_, so that a spawn begun before the last
  // look of `wait_for_runs` is counted there, and one begun after it sees the bus closed.
  std::atomic<bool> closed_ = false;
  std::mutex runs_mutex_;
  std::condition_variable runs_ended_;
  std::size_t runs_under_way_ = 0;  // spawns and tracked runs; under runs_mutex_
  mutable std::mutex parent_cost_mutex_;
  std::shared_ptr<tessel_types::AfterProviderResponseHook> parent_cost_counter_;  // under parent_cost_mutex_
  std::mutex event_rx_mutex_;
  std::optional<platform::Receiver<SubAgentEvent>> event_rx_;
  // Events handed to a waiter or put on the channel so far; `wait_for_reply` sleeps on `arrived_`
  // until the count moves past the one it read before its last look.
  mutable std::mutex arrivals_mutex_;
  std::condition_variable arrived_;
  std::uint64_t arrivals_ = 0;  // under arrivals_mutex_
};

// A new bus: an empty table, channel of 256 places with its receiver at rest in the bus.
std::shared_ptr<MessageBus> message_bus_pair();

}  // namespace tessel_runtime::spawn
