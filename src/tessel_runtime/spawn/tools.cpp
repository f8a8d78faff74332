/*
 * Turns the JSON arguments of a model's tool call into one operation on the spawner or the message
 * bus, and the outcome into text plus a small JSON object of details. Each `execute` reads its
 * arguments first and calls the bus or spawner only once the required ones are there. Schemas that
 * need no runtime data are shared constants, while the spawn tool builds its own from the
 * spawner's aliases. Waiting for a reply is the one path that takes a timeout and a cancel token;
 * it can also take events already queued for the parent.
 */
#include "tessel_runtime/spawn/tools.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "platform/overloaded.hpp"
#include "tessel_agent/harness/core.hpp"

namespace tessel_runtime::spawn {

using platform::json::Value;
using tessel_types::ToolError;
using tessel_types::ToolOutcome;
using tessel_types::ToolResult;

namespace {

// Also carries negative findings such as an unknown agent or a wait that ran out; the details
// ("status", "aborted") tell them apart. `failure` is kept for missing arguments and for refused
// or failed operations.
ToolOutcome success(std::string text, Value details) {
  return ToolResult{{tessel_types::ContentBlock::Text{std::move(text)}}, std::move(details), false};
}

ToolOutcome failure(std::string text) { return std::unexpected(ToolError::ExecutionFailed{std::move(text)}); }

// The argument when it is a JSON string.
std::optional<std::string> string_arg(const Value& args, const char* key) {
  // A value of the wrong type counts as absent: {"to": 5} gives nullopt, and the caller answers
  // "missing to". An empty string counts as present.
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Value property(const char* type, const char* description) {
  return Value::object({{"type", type}, {"description", description}});
}

// Without `required` the schema has no "required" key, which in JSON Schema leaves every property
// optional.
Value object_schema(Value properties, std::optional<Value> required = std::nullopt) {
  Value schema = Value::object({{"type", "object"}, {"properties", std::move(properties)}});
  if (required) schema["required"] = std::move(*required);
  return schema;
}

// The schemas below are never destroyed: threads may still read them while the process exits.
const Value& message_subagent_schema() {
  static const Value& schema = *new Value(object_schema(
      Value::object({{"to", property("string", "目标 sub-agent 的 agent_id")},
                     {"message", property("string", "要发送的文本消息")}}),
      Value::array({"to", "message"})));
  return schema;
}

const Value& await_subagent_reply_schema() {
  static const Value& schema = *new Value([] {
    Value timeout = property("number", "超时秒数（默认 120）");
    // `parse_timeout` does not enforce this bound: 0.0005 would still give a wait of 500,000 ns.
    timeout["minimum"] = 0.001;
    return object_schema(Value::object(
        {{"from", property("string", "只等待来自该 agent_id 的消息；省略则等待任意 sub-agent")}, {"timeout", timeout}}));
  }());
  return schema;
}

const Value& query_subagent_schema() {
  static const Value& schema =
      *new Value(object_schema(Value::object({{"agent_id", property("string", "查询指定 agent 的状态；省略则列出全部")}})));
  return schema;
}

const Value& abort_subagent_schema() {
  static const Value& schema = *new Value(object_schema(
      Value::object({{"agent_id", property("string", "要取消的 sub-agent ID")}}), Value::array({"agent_id"})));
  return schema;
}

// Made as the program loads, not by the first step with sub-agents: a child forked while another
// thread made one would wait for ever at its own first such step.
[[maybe_unused]] const bool kSchemasMadeAtLoad =
    (message_subagent_schema(), await_subagent_reply_schema(), query_subagent_schema(), abort_subagent_schema(), true);

// The same number stands in the "timeout" description of the schema above; change both together.
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(120);

}  // namespace

std::chrono::nanoseconds parse_timeout(const Value& args) {
  if (!args.is_object()) return kDefaultTimeout;
  auto found = args.find("timeout");
  if (found == args.end() || !found->is_number()) return kDefaultTimeout;
  const double seconds = found->get<double>();
  // Written as a negated comparison so that NaN, for which every ordering test is false, takes the
  // default too. Zero and negative numbers therefore wait 120 seconds instead of returning at
  // once.
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return kDefaultTimeout;
  // Rounded because the cast below truncates: a product that lands just under a whole nanosecond
  // would otherwise lose one.
  const double nanoseconds = std::round(seconds * 1e9);
  // Beyond what a duration holds: the longest wait there is.
  if (nanoseconds >= static_cast<double>(std::numeric_limits<std::chrono::nanoseconds::rep>::max())) {
    // Casting a double that the integer type cannot hold is undefined, so the bound is tested
    // first. With a 64-bit count the maximum, 2^63 - 1, becomes 2^63 as a double, which is itself
    // too large, hence `>=`. For example, 1e10 seconds is 1e19 ns, above about 9.22e18, and gives
    // the maximum; a product that overflows to infinity ends here as well.
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanoseconds));
}

// ---- spawn_agent

SpawnAgentTool::SpawnAgentTool(std::shared_ptr<const HarnessSubAgentSpawner> spawner) : spawner_(std::move(spawner)) {
  // Stays as it is when the spawner has no aliases; otherwise they are appended, "a" and "b" as
  // "a, b". `spawner_` is dereferenced here, so it must not be null.
  std::string provider_description = "provider 别名";
  auto names = spawner_->alias_names();
  if (!names.empty()) {
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    provider_description = "provider 别名，可选: " + joined;
  }
  schema_ = object_schema(Value::object({{"prompt", property("string", "给 sub-agent 的任务指令")},
                                         {"context", property("string", "附加上下文")},
                                         {"provider", property("string", provider_description.c_str())}}),
                          Value::array({"prompt"}));
}

std::string_view SpawnAgentTool::description() const {
  return "派发一个 sub-agent 处理子任务。派发后立即返回 agent_id，sub-agent 完成后结果自动出现在后续对话中，"
         "可同时派发多个并行工作。使用 message_subagent / await_subagent_reply 与 sub-agent 通信。";
}

ToolOutcome SpawnAgentTool::execute(Value args, const tessel_types::ToolContext&) const {
  auto prompt = string_arg(args, "prompt");
  if (!prompt) return failure("missing prompt");
  SpawnOptions options{.prompt = std::move(*prompt),
                       .provider = string_arg(args, "provider"),
                       .working_dir = std::nullopt,
                       .context = string_arg(args, "context")};
  // An empty context is treated as none given, whereas an empty provider is passed on unchanged.
  if (options.context && options.context->empty()) options.context.reset();
  auto spawned = spawner_->spawn_async(std::move(options));
  if (!spawned) return failure(spawned.error().to_string());
  return success("Spawned agent '" + *spawned + "'. Results will arrive when done.",
                 Value::object({{"agent_id", *spawned}}));
}

// ---- message_subagent

std::string_view MessageSubagentTool::description() const {
  return "向一个 sub-agent 发送文本消息（fire-and-forget，不等待回复）。消息会立即投递给 sub-agent；"
         "若 sub-agent 正在 await_subagent_reply 则直接唤醒。使用 await_subagent_reply 等待回复。";
}

const Value& MessageSubagentTool::parameters_schema() const { return message_subagent_schema(); }

ToolOutcome MessageSubagentTool::execute(Value args, const tessel_types::ToolContext&) const {
  auto to = string_arg(args, "to");
  if (!to) return failure("missing to");
  auto message = string_arg(args, "message");
  if (!message) return failure("missing message");
  // `agent_id_` is the sender, fixed when the tool is built, so the model cannot choose whom a
  // message comes from.
  auto sent = bus_->send(agent_id_, *to, *message);
  if (!sent) return failure(std::move(sent.error()));
  return success("Message sent to agent '" + *to + "'", Value::object({{"to", *to}}));
}

// ---- await_subagent_reply

std::string_view AwaitSubagentReplyTool::description() const {
  return "阻塞等待一条来自 sub-agent 的消息或完成事件。收到后作为 tool 结果返回；超时返回提示文本。";
}

const Value& AwaitSubagentReplyTool::parameters_schema() const { return await_subagent_reply_schema(); }

ToolOutcome AwaitSubagentReplyTool::execute(Value args, const tessel_types::ToolContext& context) const {
  auto from = string_arg(args, "from");
  const auto timeout = parse_timeout(args);
  // Answered before the wait, since a mistyped id would otherwise hold the parent for the whole
  // timeout. It is a success, so the model reads it as a finding.
  if (from && bus_->query_status(*from).empty()) {
    return success("Agent '" + *from + "' not found.", Value::object({{"status", "not_found"}}));
  }
  // `queued_` may be null, as it is by default in the constructor; the tool keeps ownership and
  // lends the bus a plain pointer for this call.
  WaitOutcome got = bus_->wait_for_reply(agent_id_, from, timeout, context.cancel, queued_.get());
  // `from` is dereferenced without a test, so the bus may set this flag only when a sender was
  // named. The status is read afresh, and "done" stands in if the agent is no longer listed.
  if (got.handed_on_before) {
    auto rows = bus_->query_status(*from);
    const std::string status(rows.empty() ? "done" : rows.front().status.text());
    return success("[agent '" + *from + "' " + status + "] Already delivered earlier in this conversation.",
                   Value::object({{"status", "delivered_before"}}));
  }
  if (got.events.empty()) {
    // The cast drops fractions: a wait of 2.5 seconds is reported as "2s".
    return success("No message within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s.",
                   Value::object({{"status", "timeout"}}));
  }
  // Each event's text starts with "[", so `text` is empty only before the first one and the
  // separator appears strictly between events.
  std::string text;
  for (const SubAgentEvent& event : got.events) {
    text += (text.empty() ? "" : "\n\n---\n\n") +
            std::visit(platform::Overloaded{
                           [](const SubAgentEvent::Message& message) { return "[from:" + message.from + "] " + message.text; },
                           [](const SubAgentEvent::Completed& completed) {
                             // Gives, for an agent a1, "[agent 'a1' completed] " and its output,
                             // "[agent 'a1' aborted]" alone, or "[agent 'a1' failed] " and the
                             // error's text.
                             const std::string agent = "[agent '" + completed.agent_id + "' ";
                             if (completed.result) return agent + "completed] " + completed.result->output;
                             if (std::holds_alternative<tessel_types::AgentError::Aborted>(completed.result.error().value)) {
                               return agent + "aborted]";
                             }
                             return agent + "failed] " + tessel_agent::failure_text(completed.result.error());
                           },
                       },
                       event.value);
  }
  return success(std::move(text), Value::object({{"status", "received"}}));
}

// ---- query_subagent

std::string_view QuerySubagentTool::description() const {
  return "查询 sub-agent 的状态（running / done / failed / aborted），已结束的 sub-agent 也在其中。传入 agent_id 查询单个；省略则列出全部。";
}

const Value& QuerySubagentTool::parameters_schema() const { return query_subagent_schema(); }

ToolOutcome QuerySubagentTool::execute(Value args, const tessel_types::ToolContext&) const {
  // An "agent_id" that is absent or not a string lists every agent. An id without rows is still a
  // success, with "No agents found." and an empty "agents" array.
  auto rows = bus_->query_status(string_arg(args, "agent_id"));
  std::string text;
  Value agents = Value::array();
  for (const auto& row : rows) {
    const std::string status(row.status.text());
    if (!text.empty()) text += "\n";
    text += row.agent_id + ": " + status;
    agents.push_back(Value::object({{"agent_id", row.agent_id}, {"status", status}}));
  }
  if (rows.empty()) text = "No agents found.";
  return success(std::move(text), Value::object({{"agents", std::move(agents)}}));
}

// ---- abort_subagent

std::string_view AbortSubagentTool::description() const {
  return "取消一个正在运行的 sub-agent。取消后该 sub-agent 会终止并产生 aborted 事件。";
}

const Value& AbortSubagentTool::parameters_schema() const { return abort_subagent_schema(); }

ToolOutcome AbortSubagentTool::execute(Value args, const tessel_types::ToolContext&) const {
  auto agent_id = string_arg(args, "agent_id");
  if (!agent_id) return failure("missing agent_id");
  if (*agent_id == kMainAgentId) return failure("cannot abort Main: it is the parent agent");
  // Stays false both for an unknown id and for an agent that has ended, so the two share one
  // answer with "aborted" false.
  bool running = false;
  for (const auto& row : bus_->query_status(*agent_id)) running = running || row.status.is_running();
  if (!running) {
    return success("Agent '" + *agent_id + "' not found or not running.",
                   Value::object({{"agent_id", *agent_id}, {"aborted", false}}));
  }
  // The status was only a snapshot and the child may end before this call, so the answer claims no
  // more than that the signal was sent.
  bus_->abort_agent(*agent_id);
  return success("Agent '" + *agent_id + "' abort signal sent.",
                 Value::object({{"agent_id", *agent_id}, {"aborted", true}}));
}

}  // namespace tessel_runtime::spawn
