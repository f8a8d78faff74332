#pragma once
// Children of a message bus whose run tasks the test ends by hand, and small readers of events.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/oneshot.hpp"
#include "platform/runtime.hpp"
#include "tessel_runtime/spawn/message_bus.hpp"

namespace spawn_test {

using tessel_runtime::spawn::AgentEntry;
using tessel_runtime::spawn::AgentStatus;
using tessel_runtime::spawn::MessageBus;
using tessel_runtime::spawn::SubAgentEvent;
using tessel_runtime::spawn::SubAgentHandle;
using tessel_runtime::spawn::SubAgentOutcome;
using tessel_runtime::spawn::SubAgentResult;

// True once `condition` holds; false when a guard that only a hang reaches passes first.
inline bool eventually(const std::function<bool()>& condition) {
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A child registered and tracked as the spawner does it, whose run ends when the test says so.
class ManualChild {
 public:
  ManualChild(const std::shared_ptr<MessageBus>& bus, std::string id)
      : ManualChild(bus, std::move(id), platform::oneshot_channel<SubAgentOutcome>()) {}

  void finish(SubAgentOutcome outcome) { finish_.send(std::move(outcome)); }
  void finish(std::string output) {
    finish(SubAgentResult{.output = std::move(output), .tool_calls = 0, .session_id = id_, .usage = {}});
  }

  const std::string& id() const { return id_; }
  const platform::CancellationToken& token() const { return token_; }

 private:
  using Finish = std::pair<platform::OneshotSender<SubAgentOutcome>, platform::OneshotReceiver<SubAgentOutcome>>;

  ManualChild(const std::shared_ptr<MessageBus>& bus, std::string id, Finish finish)
      : id_(std::move(id)), finish_(std::move(finish.first)) {
    auto finished = std::move(finish.second);
    bus->in_flight.fetch_add(1);
    bus->register_agent(id_, AgentEntry{});
    auto task = platform::spawn([finished = std::move(finished), token = token_]() mutable -> SubAgentOutcome {
      auto outcome = finished.recv(token);
      if (outcome) return std::move(*outcome);
      // Cancelled through its token: a run winds down with what it has.
      return SubAgentResult{.output = "cancelled", .tool_calls = 0, .session_id = "", .usage = {}};
    });
    bus->track_with_oneshot(SubAgentHandle{token_, std::move(task)}, id_);
  }

  std::string id_;
  platform::CancellationToken token_;
  platform::OneshotSender<SubAgentOutcome> finish_;
};

// "completed:<id>:<output>", "failed:<id>:<error text>" or "message:<from>:<text>".
inline std::string describe(const SubAgentEvent& event) {
  if (const auto* completed = std::get_if<SubAgentEvent::Completed>(&event.value)) {
    if (completed->result) return "completed:" + completed->agent_id + ":" + completed->result->output;
    return "failed:" + completed->agent_id + ":" + completed->result.error().to_string();
  }
  const auto& message = std::get<SubAgentEvent::Message>(event.value);
  return "message:" + message.from + ":" + message.text;
}

inline std::string describe(const std::optional<SubAgentEvent>& event) {
  return event ? describe(*event) : "nothing";
}

}  // namespace spawn_test
