#pragma once
// Bringing sub-agent results and messages for the parent into the parent's conversation.
//
// - `AsyncSpawnHook` (made by `async_spawn_pair`) is at once the parent's after-turn hook and its
//   `AsyncSpawnHookHandle`: each run of the parent borrows the bus's event receiver through it;
//   at every turn end it drains the queued events into one custom message of type
//   "sub_agent_message" (data {"messages": text}), or, when an idle watch asked for it, a reminder
//   of the agents still running, and queues it for the parent's next turn: as a steering message
//   after a turn with tool calls (the run goes on), as a follow-up after an answer without them.
//   `continue_run` drains through it, and `await_subagent_reply` takes from it what reached the
//   channel before the wait (it is the wait's `QueuedEvents`).
// - `IdleWatcher` watches the channel while the parent is idle with children outstanding and
//   resumes the parent when an event arrives, or after each `idle_interval` with a reminder.
// - `SubAgentMessageConverter` shows those custom messages to the model as user text.
//
//   auto hook = async_spawn_pair(bus);
//   builder = std::move(builder).after_turn_hook(hook).convert_to_llm(std::make_shared<DefaultConvertToLlm>(
//       DefaultConvertToLlm().with_custom_converter(std::make_shared<SubAgentMessageConverter>())));
//   auto parent = *std::move(builder).build(env);
//   parent->set_idle_watcher(std::make_shared<IdleWatcher>(resume, bus, std::chrono::seconds(60)));
//   parent->set_async_spawn_hook(hook);
//   parent->set_abort_cascade_hook(bus);
//
// Nothing drained is lost: a message that the parent's follow-up queue refuses is kept by the hook,
// with a warning, and goes out first with the next drain.

#include <chrono>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cancellation.hpp"
#include "tessel_agent/harness/follow_up.hpp"
#include "tessel_loop/convert.hpp"
#include "tessel_runtime/spawn/message_bus.hpp"
#include "tessel_types/hooks.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_runtime::spawn {

// The custom message type of delivered sub-agent events.
inline constexpr std::string_view kSubAgentMessageType = "sub_agent_message";

class AsyncSpawnHook final : public tessel_types::AfterTurnHook,
                             public tessel_agent::AsyncSpawnHookHandle,
                             public QueuedEvents {
 public:
  explicit AsyncSpawnHook(std::shared_ptr<MessageBus> bus) : bus_(std::move(bus)) {}
  // Cancels every child on the bus: once the hook goes (with the parent's harness, when its
  // step attempt ends) nobody can receive the children's results, and they would go on spending.
  ~AsyncSpawnHook() override;

  AsyncSpawnHook(const AsyncSpawnHook&) = delete;
  AsyncSpawnHook& operator=(const AsyncSpawnHook&) = delete;

  // Sends a drained message, else (once per hint asked for, with a child in flight) the reminder,
  // to the parent's next turn: steered in after a turn with tool calls, else as a follow-up.
  void after_turn(const tessel_types::AfterTurnContext& context) override;

  void borrow_completion_rx() override;
  void release_completion_rx() override;
  void set_follow_up_handle(tessel_agent::FollowUpHandle handle) override;
  std::optional<tessel_types::AgentMessage> drain_completions() override { return drain_and_format(); }

  // Every queued event as one message, texts joined by "\n\n---\n\n" in channel order (an aborted
  // completion gives none). Nothing without a follow-up handle (the channel is left alone) or
  // while the receiver is not borrowed.
  std::optional<tessel_types::AgentMessage> drain_and_format();
  // While the receiver is borrowed: the queued events that `accepts` takes; the texts of the
  // others lead the next drain. Nothing while it is not borrowed.
  std::vector<SubAgentEvent> take_queued(const std::function<bool(const SubAgentEvent&)>& accepts) override;
  // "{n} sub-agent(s) still running: {ids}. Use query_subagent ..." over the running rows
  // ("Main" included), or nothing when none runs.
  std::optional<std::string> status_hint() const;

 private:
  std::shared_ptr<MessageBus> bus_;
  std::mutex follow_up_mutex_;
  std::optional<tessel_agent::FollowUpHandle> follow_up_;
  std::mutex borrowed_rx_mutex_;
  std::optional<EventRxGuard> borrowed_rx_;
  // Texts taken off the channel and not delivered yet (refused by the parent's queue, or passed
  // over by a wait); they lead the next drain. Under borrowed_rx_mutex_, so that they keep their
  // place before what stays on the channel.
  std::string undelivered_;
};

// One hook serving as after-turn hook and as async-spawn handle of the parent.
std::shared_ptr<AsyncSpawnHook> async_spawn_pair(std::shared_ptr<MessageBus> bus);

// Resumes the parent (`continue_run` on it when it still exists) and says whether it ran it: false
// when the harness is gone or refused, and then the watch ends instead of taking its own event
// back at once, the event staying on the channel for the parent's next run.
using ResumeAction = std::function<bool()>;

class IdleWatcher final : public tessel_agent::IdleWatcherHook {
 public:
  IdleWatcher(std::shared_ptr<const ResumeAction> resume, std::shared_ptr<MessageBus> bus,
              std::chrono::nanoseconds idle_interval)
      : resume_(std::move(resume)), bus_(std::move(bus)), idle_interval_(idle_interval) {}

  // With a child in flight, or an event still queued, and the receiver free: starts a detached
  // watch task holding it.
  void on_idle() override;
  // Cancels the current watch's token and lets go of its task (detached, not awaited).
  void cancel() override;

 private:
  std::mutex watch_token_mutex_;
  std::optional<platform::CancellationToken> watch_token_;
  std::mutex watch_task_mutex_;
  std::optional<platform::JoinHandle<void>> watch_task_;
  std::shared_ptr<const ResumeAction> resume_;
  std::shared_ptr<MessageBus> bus_;
  std::chrono::nanoseconds idle_interval_;
};

// Shows a delivered custom message as user text: its data's "messages" string, else
// "sub-agent event". The type is not looked at.
class SubAgentMessageConverter final : public tessel_loop::CustomMessageConverter {
 public:
  std::expected<vantor::Message, tessel_types::AgentError> convert(const tessel_types::CustomMessage& message) override;
};

// Whether some agent on the bus is running ("Main" always is).
bool has_running_agents(const MessageBus& bus);

}  // namespace tessel_runtime::spawn
