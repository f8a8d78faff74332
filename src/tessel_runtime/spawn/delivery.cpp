#include "tessel_runtime/spawn/delivery.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/log.hpp"
#include "platform/overloaded.hpp"
#include "platform/runtime.hpp"
#include "tessel_agent/harness/core.hpp"

namespace tessel_runtime::spawn {

namespace {

constexpr const char* kDeliveryTarget = "tessel_runtime::spawn::delivery";
constexpr const char* kJoiner = "\n\n---\n\n";

tessel_types::AgentMessage delivery_message(std::string text) {
  return tessel_types::CustomMessage{
      .type = std::string(kSubAgentMessageType),
      .data = platform::json::Value::object({{"messages", std::move(text)}}),
      .timestamp = platform::UtcDateTime::now(),
  };
}

// The text the parent reads for an event; none for an aborted completion.
std::optional<std::string> event_text(const SubAgentEvent& event) {
  return std::visit(
      platform::Overloaded{
          [](const SubAgentEvent::Message& message) -> std::optional<std::string> {
            return "[from:" + message.from + "] " + message.text;
          },
          [](const SubAgentEvent::Completed& completed) -> std::optional<std::string> {
            if (completed.result) {
              const SubAgentResult& result = *completed.result;
              return "[Sub-agent '" + completed.agent_id + "' completed]\n" + result.output +
                     "\n\nTool calls: " + std::to_string(result.tool_calls) + "\nSession: " + result.session_id;
            }
            if (std::holds_alternative<tessel_types::AgentError::Aborted>(completed.result.error().value)) {
              return std::nullopt;
            }
            return "[Sub-agent '" + completed.agent_id + "' failed]\n" + tessel_agent::failure_text(completed.result.error());
          },
      },
      event.value);
}

}  // namespace

// ---- AsyncSpawnHook

std::shared_ptr<AsyncSpawnHook> async_spawn_pair(std::shared_ptr<MessageBus> bus) {
  return std::make_shared<AsyncSpawnHook>(std::move(bus));
}

AsyncSpawnHook::~AsyncSpawnHook() {
  if (bus_) bus_->cancel_all_subagents();
}

void AsyncSpawnHook::borrow_completion_rx() {
  std::lock_guard lock(borrowed_rx_mutex_);
  if (!borrowed_rx_) borrowed_rx_ = bus_->take_event_rx();
}

void AsyncSpawnHook::release_completion_rx() {
  std::optional<EventRxGuard> released;  // puts the receiver back into the bus after our lock
  std::lock_guard lock(borrowed_rx_mutex_);
  released = std::exchange(borrowed_rx_, std::nullopt);
}

void AsyncSpawnHook::set_follow_up_handle(tessel_agent::FollowUpHandle handle) {
  std::lock_guard lock(follow_up_mutex_);
  follow_up_.emplace(std::move(handle));
}

std::optional<tessel_types::AgentMessage> AsyncSpawnHook::drain_and_format() {
  {
    std::lock_guard lock(follow_up_mutex_);
    if (!follow_up_) return std::nullopt;
  }
  std::string joined;
  {
    std::lock_guard lock(borrowed_rx_mutex_);
    if (!borrowed_rx_) return std::nullopt;
    joined = std::exchange(undelivered_, std::string());
    while (auto event = borrowed_rx_->try_recv()) {
      if (auto text = event_text(*event)) joined += (joined.empty() ? "" : kJoiner) + *text;
    }
  }
  if (joined.empty()) return std::nullopt;
  return delivery_message(std::move(joined));
}

std::vector<SubAgentEvent> AsyncSpawnHook::take_queued(const std::function<bool(const SubAgentEvent&)>& accepts) {
  std::vector<SubAgentEvent> taken;
  std::lock_guard lock(borrowed_rx_mutex_);
  if (!borrowed_rx_) return taken;
  // The others were queued before whatever stays on the channel: they go out first, in their order.
  while (auto event = borrowed_rx_->try_recv()) {
    if (accepts(*event)) {
      taken.push_back(std::move(*event));
    } else if (auto text = event_text(*event)) {
      undelivered_ += (undelivered_.empty() ? "" : kJoiner) + *text;
    }
  }
  return taken;
}

std::optional<std::string> AsyncSpawnHook::status_hint() const {
  std::vector<std::string> running;
  for (const auto& row : bus_->query_status()) {
    if (std::holds_alternative<AgentStatus::Running>(row.status.value)) running.push_back(row.agent_id);
  }
  if (running.empty()) return std::nullopt;
  std::string ids;
  for (const auto& id : running) ids += (ids.empty() ? "" : ", ") + id;
  return std::to_string(running.size()) + " sub-agent(s) still running: " + ids +
         ". Use query_subagent to check status or await_subagent_reply to wait for results.";
}

void AsyncSpawnHook::after_turn(const tessel_types::AfterTurnContext& context) {
  std::optional<tessel_types::AgentMessage> message = drain_and_format();
  const bool drained = message.has_value();
  if (!message) {
    // The hint is consumed by this turn end whether or not a reminder follows.
    if (!bus_->status_hint_pending.exchange(false)) return;
    if (bus_->in_flight.load() == 0) return;
    auto hint = status_hint();
    if (!hint) return;
    message = delivery_message(std::move(*hint));
  }
  // After tool calls the run goes on, and the next turn takes what was steered in before it asks
  // the model; after an answer without them only a follow-up gives the run another turn.
  const bool goes_on = std::ranges::any_of(context.new_messages, [](const tessel_types::AgentMessage& added) {
    return std::holds_alternative<tessel_types::ToolResultMessage>(added.value);
  });
  bool queued = false;
  {
    std::lock_guard lock(follow_up_mutex_);
    if (follow_up_) queued = goes_on ? follow_up_->try_steer_message(*message) : follow_up_->try_follow_up_message(*message);
  }
  if (queued || !drained) return;
  // Taken off the channel already: keep it for the next drain rather than lose it.
  const auto& data = std::get<tessel_types::CustomMessage>(message->value).data;
  {
    std::lock_guard lock(borrowed_rx_mutex_);
    undelivered_ = data.at("messages").get<std::string>() + (undelivered_.empty() ? "" : kJoiner) + undelivered_;
  }
  KORVO_LOG_WARN(kDeliveryTarget,
                 "AsyncSpawnHook: the parent's follow-up queue refused the sub-agent results; they are kept for the "
                 "next delivery");
}

// ---- IdleWatcher

namespace {

void watch_idle(EventRxGuard first_guard, platform::CancellationToken token, std::shared_ptr<MessageBus> bus,
                std::shared_ptr<const ResumeAction> resume, std::chrono::nanoseconds interval) {
  std::optional<EventRxGuard> guard(std::move(first_guard));
  for (;;) {
    auto received = guard->recv_result(token, platform::deadline_after(interval));
    if (received) {
      if (token.is_cancelled()) {
        // Cancelled as the event arrived: it goes back for the parent's next run.
        auto put_back = bus->try_resend_event(std::move(*received));
        if (!put_back) {
          KORVO_LOG_WARN(kDeliveryTarget, "IdleWatcher: event dropped during cancel race (channel " +
                                              put_back.error().to_string() +
                                              ") \u2014 sub-agent result may be lost");
        }
        return;
      }
      guard.reset();
      bus->resend_event(std::move(*received));
    } else if (received.error() == platform::RecvError::TimedOut) {
      if (bus->in_flight.load() == 0) return;
      bus->status_hint_pending.store(true);
      guard.reset();
    } else {
      return;  // cancelled, or the channel closed
    }
    // The parent drains the channel and runs. Not run (gone, or busy): the event stays on the
    // channel for its next run, and taking it back here would only repeat this at once.
    if (!(*resume)()) return;
    if (bus->in_flight.load() == 0 || !has_running_agents(*bus)) return;
    guard = bus->take_event_rx();
    if (!guard) return;  // a newer watch (the resumed run's) holds the receiver
  }
}

}  // namespace

void IdleWatcher::on_idle() {
  // A last child may have handed its result on after the run's last drain: with that result
  // still queued there is something to resume the parent for, though nothing is in flight.
  if (bus_->in_flight.load() == 0 && bus_->queued_events() == 0) return;
  auto guard = bus_->take_event_rx();
  if (!guard) return;
  platform::CancellationToken token;
  std::optional<platform::CancellationToken> replaced_token;
  {
    std::lock_guard lock(watch_token_mutex_);
    replaced_token = std::exchange(watch_token_, token);
  }
  // Detached: the task owns what it uses and never needs this watcher, which it may outlive.
  auto task = platform::spawn([guard = std::move(*guard), token, bus = bus_, resume = resume_,
                               interval = idle_interval_]() mutable {
    watch_idle(std::move(guard), std::move(token), std::move(bus), std::move(resume), interval);
  });
  std::optional<platform::JoinHandle<void>> replaced_task;
  {
    std::lock_guard lock(watch_task_mutex_);
    replaced_task = std::exchange(watch_task_, std::move(task));
  }
}

void IdleWatcher::cancel() {
  std::optional<platform::CancellationToken> token;
  {
    std::lock_guard lock(watch_token_mutex_);
    token = std::exchange(watch_token_, std::nullopt);
  }
  if (token) token->cancel();
  std::optional<platform::JoinHandle<void>> task;
  {
    std::lock_guard lock(watch_task_mutex_);
    task = std::exchange(watch_task_, std::nullopt);
  }
}

// ---- conversion

std::expected<vantor::Message, tessel_types::AgentError> SubAgentMessageConverter::convert(
    const tessel_types::CustomMessage& message) {
  std::string text = "sub-agent event";
  if (message.data.is_object()) {
    auto found = message.data.find("messages");
    if (found != message.data.end() && found->is_string()) text = found->get<std::string>();
  }
  return vantor::Message::User{{vantor::RequestContent::Text{std::move(text)}}};
}

bool has_running_agents(const MessageBus& bus) {
  for (const auto& row : bus.query_status()) {
    if (std::holds_alternative<AgentStatus::Running>(row.status.value)) return true;
  }
  return false;
}

}  // namespace tessel_runtime::spawn
