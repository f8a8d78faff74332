#pragma once
// The five tools through which a parent's model works with sub-agents: `spawn_agent` starts a
// child and returns its id at once, `message_subagent` sends a child (or the parent) a text,
// `await_subagent_reply` waits for a message or a child's completion, `query_subagent` lists
// agents with their status, `abort_subagent` cancels a running child. They keep no state between
// calls; every failure is an execution failure whose text the model reads.
//
//   tools.push_back(std::make_shared<SpawnAgentTool>(spawner));
//   tools.push_back(std::make_shared<MessageSubagentTool>(bus, "Main"));
//   tools.push_back(std::make_shared<AwaitSubagentReplyTool>(bus, "Main"));
//   tools.push_back(std::make_shared<QuerySubagentTool>(bus));
//   tools.push_back(std::make_shared<AbortSubagentTool>(bus));
//
// `abort_subagent` naming "Main" is refused ("cannot abort Main: it is the parent agent"): the
// parent holds no run token on its own bus, so reporting "abort signal sent" would be untrue.
// A "timeout" too large for a duration waits the longest duration there is.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "tessel_runtime/spawn/message_bus.hpp"
#include "tessel_runtime/spawn/spawner.hpp"
#include "tessel_runtime/spawn/tool_names.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_runtime::spawn {

// The wait of `await_subagent_reply`: a positive, finite JSON number of seconds (to the nearest
// nanosecond); anything else, 120 seconds.
std::chrono::nanoseconds parse_timeout(const platform::json::Value& args);

class SpawnAgentTool final : public tessel_types::Tool {
 public:
  // Reads the spawner's alias names once, for the schema's "provider" description.
  explicit SpawnAgentTool(std::shared_ptr<const HarnessSubAgentSpawner> spawner);

  std::string_view name() const override { return kSpawnAgentToolName; }
  tessel_types::ToolLevel level() const override { return tessel_types::ToolLevel::BuiltIn; }
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override { return schema_; }
  tessel_types::ToolExecutionMode execution_mode() const override { return tessel_types::ToolExecutionMode::Parallel; }
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  platform::json::Value schema_;
  std::shared_ptr<const HarnessSubAgentSpawner> spawner_;
};

class MessageSubagentTool final : public tessel_types::Tool {
 public:
  MessageSubagentTool(std::shared_ptr<MessageBus> bus, std::string agent_id)
      : agent_id_(std::move(agent_id)), bus_(std::move(bus)) {}

  std::string_view name() const override { return kMessageSubagentToolName; }
  tessel_types::ToolLevel level() const override { return tessel_types::ToolLevel::BuiltIn; }
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  tessel_types::ToolExecutionMode execution_mode() const override { return tessel_types::ToolExecutionMode::Parallel; }
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  std::string agent_id_;
  std::shared_ptr<MessageBus> bus_;
};

// Waits for a message or a child's completion. What reached the event channel before the call
// and the wait takes comes from `queued` (the parent's delivery hook) at once, all of it in one
// answer; a child that is not on the bus is named as such, and one whose completion was handed on
// before is answered at once as already delivered.
class AwaitSubagentReplyTool final : public tessel_types::Tool {
 public:
  AwaitSubagentReplyTool(std::shared_ptr<MessageBus> bus, std::string agent_id,
                         std::shared_ptr<QueuedEvents> queued = nullptr)
      : agent_id_(std::move(agent_id)), bus_(std::move(bus)), queued_(std::move(queued)) {}

  std::string_view name() const override { return kAwaitSubagentReplyToolName; }
  tessel_types::ToolLevel level() const override { return tessel_types::ToolLevel::BuiltIn; }
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  // Alone in its batch: no other call of the parent runs while it waits.
  tessel_types::ToolExecutionMode execution_mode() const override {
    return tessel_types::ToolExecutionMode::Sequential;
  }
  // Never fails; ends early when the call's token is cancelled.
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  std::string agent_id_;
  std::shared_ptr<MessageBus> bus_;
  std::shared_ptr<QueuedEvents> queued_;
};

class QuerySubagentTool final : public tessel_types::Tool {
 public:
  explicit QuerySubagentTool(std::shared_ptr<MessageBus> bus) : bus_(std::move(bus)) {}

  std::string_view name() const override { return kQuerySubagentToolName; }
  tessel_types::ToolLevel level() const override { return tessel_types::ToolLevel::BuiltIn; }
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  tessel_types::ToolExecutionMode execution_mode() const override { return tessel_types::ToolExecutionMode::Parallel; }
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  std::shared_ptr<MessageBus> bus_;
};

class AbortSubagentTool final : public tessel_types::Tool {
 public:
  explicit AbortSubagentTool(std::shared_ptr<MessageBus> bus) : bus_(std::move(bus)) {}

  std::string_view name() const override { return kAbortSubagentToolName; }
  tessel_types::ToolLevel level() const override { return tessel_types::ToolLevel::BuiltIn; }
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  tessel_types::ToolExecutionMode execution_mode() const override { return tessel_types::ToolExecutionMode::Parallel; }
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  std::shared_ptr<MessageBus> bus_;
};

}  // namespace tessel_runtime::spawn
