/*
 * Checks the sub-agent tools as a model meets them: their names, schemas and descriptions, the
 * text and details of each outcome, and how waiting, querying and aborting act on live children.
 * The tools share the kit's bus and speak for "Main", so a message or a child's end produced
 * through one tool can be seen through another or on the bus's event channel. Tests of a blocking
 * wait run it in the background and act only once the bus counts a waiter, because a completion
 * that finds no waiter goes to the event channel instead.
 */
#include "tessel_runtime/spawn/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "spawner_support.hpp"
#include "tessel_runtime_tools/tool_call.hpp"

namespace spawn_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;
using tessel_loop::testing::Reply;
using tessel_loop::testing::text_reply;
using tessel_runtime::spawn::AbortSubagentTool;
using tessel_runtime::spawn::AwaitSubagentReplyTool;
using tessel_runtime::spawn::MessageSubagentTool;
using tessel_runtime::spawn::QuerySubagentTool;
using tessel_runtime::spawn::SpawnAgentTool;
using tessel_runtime_tools::outcome_text;

// The text the model reads, then the details written compactly (or "-" for a failure).
std::string call(const tessel_types::Tool& tool, Value args, platform::CancellationToken token = {}) {
  // The default token is one that nobody cancels, so a call ends by itself unless a test passes
  // its own. Details exist only on a successful outcome, hence the check before they are dumped.
  auto context = tessel_runtime_tools::context_for(nullptr);
  context.cancel = std::move(token);
  auto outcome = tool.execute(std::move(args), context);
  return outcome_text(outcome) + " | " + (outcome ? outcome->details.dump() : "-");
}

// The base is built first, so the bus and spawner() are ready for the member initializers. The
// spawn tool's spawner copies child_tools at that moment, while the list is still empty; a test
// that sets child tools later must also replace spawn. On destruction the tools go first, then the
// base cancels the children and waits for them.
struct ToolKit : SpawnKit {
  std::shared_ptr<SpawnAgentTool> spawn = std::make_shared<SpawnAgentTool>(
      std::make_shared<const HarnessSubAgentSpawner>(spawner()));
  MessageSubagentTool message{bus, "Main"};
  AwaitSubagentReplyTool await{bus, "Main"};
  QuerySubagentTool query{bus};
  AbortSubagentTool abort{bus};
};

TEST(SubagentTools, NamesModesAndSchemasAreExact) {
  ToolKit kit;
  // Two aliases are added to see them listed in the provider description, as "a, b"; the kit's own
  // spawn tool has none and shows the plain description.
  auto aliased = SpawnAgentTool(std::make_shared<const HarnessSubAgentSpawner>(
      kit.spawner().provider_alias({"a", "ma", kit.provider}).provider_alias({"b", "mb", kit.provider})));
  struct Case {
    const tessel_types::Tool* tool;
    std::string name;
    tessel_types::ToolExecutionMode mode;
    std::string schema;
  };
  // Schemas are compared as compact dumps, so a changed key order, description or required list
  // fails the test. The waiting tool is the one expected to be Sequential; the rest may run in
  // parallel.
  const std::vector<Case> cases = {
      {kit.spawn.get(), "spawn_agent", tessel_types::ToolExecutionMode::Parallel,
       R"({"properties":{"context":{"description":"附加上下文","type":"string"},"prompt":{"description":"给 sub-agent 的任务指令","type":"string"},"provider":{"description":"provider 别名","type":"string"}},"required":["prompt"],"type":"object"})"},
      {&aliased, "spawn_agent", tessel_types::ToolExecutionMode::Parallel,
       R"({"properties":{"context":{"description":"附加上下文","type":"string"},"prompt":{"description":"给 sub-agent 的任务指令","type":"string"},"provider":{"description":"provider 别名，可选: a, b","type":"string"}},"required":["prompt"],"type":"object"})"},
      {&kit.message, "message_subagent", tessel_types::ToolExecutionMode::Parallel,
       R"({"properties":{"message":{"description":"要发送的文本消息","type":"string"},"to":{"description":"目标 sub-agent 的 agent_id","type":"string"}},"required":["to","message"],"type":"object"})"},
      {&kit.await, "await_subagent_reply", tessel_types::ToolExecutionMode::Sequential,
       R"({"properties":{"from":{"description":"只等待来自该 agent_id 的消息；省略则等待任意 sub-agent","type":"string"},"timeout":{"description":"超时秒数（默认 120）","minimum":0.001,"type":"number"}},"type":"object"})"},
      {&kit.query, "query_subagent", tessel_types::ToolExecutionMode::Parallel,
       R"({"properties":{"agent_id":{"description":"查询指定 agent 的状态；省略则列出全部","type":"string"}},"type":"object"})"},
      {&kit.abort, "abort_subagent", tessel_types::ToolExecutionMode::Parallel,
       R"({"properties":{"agent_id":{"description":"要取消的 sub-agent ID","type":"string"}},"required":["agent_id"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tool->name(), c.name);
    EXPECT_EQ(c.tool->label(), c.name);
    EXPECT_EQ(c.tool->level(), tessel_types::ToolLevel::BuiltIn);
    EXPECT_EQ(c.tool->execution_mode(), c.mode);
    EXPECT_EQ(c.tool->parameters_schema().dump(), c.schema);
  }
  EXPECT_EQ(&kit.query.parameters_schema(), &QuerySubagentTool(kit.bus).parameters_schema());  // built once
  EXPECT_EQ(kit.spawn->description(),
            "派发一个 sub-agent 处理子任务。派发后立即返回 agent_id，sub-agent 完成后结果自动出现在后续对话中，可同时派发多个并行工作。"
            "使用 message_subagent / await_subagent_reply 与 sub-agent 通信。");
  EXPECT_EQ(kit.message.description(),
            "向一个 sub-agent 发送文本消息（fire-and-forget，不等待回复）。消息会立即投递给 sub-agent；若 sub-agent 正在 "
            "await_subagent_reply 则直接唤醒。使用 await_subagent_reply 等待回复。");
  EXPECT_EQ(kit.await.description(), "阻塞等待一条来自 sub-agent 的消息或完成事件。收到后作为 tool 结果返回；超时返回提示文本。");
  EXPECT_EQ(kit.query.description(), "查询 sub-agent 的状态（running / done / failed / aborted），已结束的 sub-agent 也在其中。传入 agent_id 查询单个；省略则列出全部。");
  EXPECT_EQ(kit.abort.description(), "取消一个正在运行的 sub-agent。取消后该 sub-agent 会终止并产生 aborted 事件。");
}

TEST(SubagentTools, RefusalsAndPlainResultsReadAsTheModelSeesThem) {
  ToolKit kit;
  struct Case {
    const tessel_types::Tool* tool;
    std::string args;
    std::string expected;
  };
  // The cases share one kit and run in order. An argument of the wrong type counts as absent: a
  // numeric prompt is "missing", and a numeric agent_id lists all agents. Aborting an unknown
  // agent succeeds with "aborted":false, while messaging one is a failure and so has no details.
  // The timeout text drops the fraction, so 0.5 reads as 0s and 1.9 as 1s.
  const std::vector<Case> cases = {
      {kit.spawn.get(), R"({"prompt":5})", "tool execution failed: missing prompt | -"},
      {kit.spawn.get(), R"({})", "tool execution failed: missing prompt | -"},
      {kit.spawn.get(), R"({"prompt":"p","provider":""})", "tool execution failed: internal: unknown provider alias:  | -"},
      {&kit.message, R"({"message":1})", "tool execution failed: missing to | -"},
      {&kit.message, R"({"to":"c"})", "tool execution failed: missing message | -"},
      {&kit.message, R"({"to":"ghost","message":"m"})", "tool execution failed: Agent 'ghost' not found | -"},
      {&kit.message, R"({"to":"Main","message":"m"})", R"(Message sent to agent 'Main' | {"to":"Main"})"},
      {&kit.query, R"({})", R"(Main: running | {"agents":[{"agent_id":"Main","status":"running"}]})"},
      {&kit.query, R"({"agent_id":7})", R"(Main: running | {"agents":[{"agent_id":"Main","status":"running"}]})"},
      {&kit.query, R"({"agent_id":"ghost"})", R"(No agents found. | {"agents":[]})"},
      {&kit.abort, R"({})", "tool execution failed: missing agent_id | -"},
      {&kit.abort, R"({"agent_id":"Main"})", "tool execution failed: cannot abort Main: it is the parent agent | -"},
      {&kit.abort, R"({"agent_id":"ghost"})",
       R"(Agent 'ghost' not found or not running. | {"aborted":false,"agent_id":"ghost"})"},
      {&kit.await, R"({"timeout":0.5})", R"(No message within 0s. | {"status":"timeout"})"},
      {&kit.await, R"({"timeout":1.9})", R"(No message within 1s. | {"status":"timeout"})"},
      {&kit.await, R"({"timeout":30,"from":"nobody"})", R"(Agent 'nobody' not found. | {"status":"not_found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool->name()) + " " + c.args);
    EXPECT_EQ(call(*c.tool, Value::parse(c.args)), c.expected);
  }
  EXPECT_EQ(kit.bus->in_flight, 0u);  // refused spawns started nothing
  // The message to "Main" found no waiter and went to the event channel. The waits that ran after
  // it timed out without taking it, and it is still the first event, so the other cases put
  // nothing ahead of it.
  EXPECT_EQ(next_event(*kit.bus), "message:Main:m");
}

TEST(SubagentTools, TimeOutsOutsideTheAcceptedRangeWaitTheDefault) {
  struct Case {
    std::string args;
    std::chrono::nanoseconds expected;
  };
  // A value that is not a number, or is zero or negative, gives the default of 120 seconds.
  // Positive numbers are turned into nanoseconds: 0.5 becomes 500ms, 1e-10 seconds is a tenth of a
  // nanosecond and is cut to 0, and 1e300 is far beyond the type's range and is held at its
  // maximum instead of overflowing.
  const std::vector<Case> cases = {
      {R"({"timeout":"30"})", 120s}, {R"({"timeout":null})", 120s}, {R"({"timeout":0})", 120s},
      {R"({"timeout":-5})", 120s},   {R"({})", 120s},               {R"({"timeout":0.5})", 500ms},
      {R"({"timeout":3})", 3s},      {R"({"timeout":1e-10})", 0ns},  {R"({"timeout":1e300})", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Both sides are compared as nanosecond counts, so a failure prints plain numbers.
    EXPECT_EQ(tessel_runtime::spawn::parse_timeout(Value::parse(c.args)).count(), c.expected.count());
  }
}

// Calls the tool on a runtime task once the test is ready, so the test can act while it waits.
platform::JoinHandle<std::string> call_in_background(const tessel_types::Tool& tool, Value args) {
  // The tool is captured by reference and must outlive the task, so callers join the handle while
  // their kit is alive. The arguments are copied, because the caller's value is gone once this
  // function returns.
  return platform::spawn([&tool, args] { return call(tool, args); });
}

TEST(SubagentTools, SpawnedChildIsAwaitedQueriedAndAborted) {
  ToolKit kit;
  tessel_loop::testing::Gate release;
  // The gate keeps the child inside its tool call, so the query below is sure to find it running
  // and the wait is in place before it completes.
  kit.child_tools = {std::make_shared<tessel_loop::testing::ScriptedTool>(
      "work", [&](const Value&, const tessel_types::ToolContext&) {
        release.wait_for(1);
        return tessel_types::ToolOutcome(tessel_loop::testing::text_result("worked"));
      })};
  // The kit's first spawn tool copied an empty tool list, so it is replaced now that child_tools
  // is set.
  kit.spawn = std::make_shared<SpawnAgentTool>(std::make_shared<const HarnessSubAgentSpawner>(kit.spawner()));
  kit.provider->push(tessel_loop::testing::tool_reply({tessel_loop::testing::Call{"w1", "work"}}));
  kit.provider->push(text_reply("out"));

  auto spawned = kit.spawn->execute(Value::parse(R"({"prompt":"P","context":""})"),
                                    tessel_runtime_tools::context_for(nullptr));
  ASSERT_TRUE(spawned);
  // The id is taken from the details, and the later calls name the child by it, as a model would.
  const std::string id = spawned->details.at("agent_id").get<std::string>();
  EXPECT_EQ(outcome_text(spawned), "Spawned agent '" + id + "'. Results will arrive when done.");
  EXPECT_EQ(call(kit.query, Value::object({{"agent_id", id}})),
            id + ": running | {\"agents\":[{\"agent_id\":\"" + id + "\",\"status\":\"running\"}]}");
  auto awaited = call_in_background(kit.await, Value::object({{"from", id}, {"timeout", 20}}));
  // Releasing the child before the waiter is registered could send its completion to the event
  // channel and leave the wait to time out.
  ASSERT_TRUE(eventually([&] { return kit.bus->waiter_count("Main") == 1; }));
  release.arrive();
  EXPECT_EQ(*awaited.join(), "[agent '" + id + "' completed] out | {\"status\":\"received\"}");
  EXPECT_EQ(request_texts(kit.provider->requests().at(0)), std::vector<std::string>{"user:P"});

  // The first child has used up both earlier replies, so the second one gets this one and stays
  // running until it is aborted.
  kit.provider->push(Reply{.hang = true});
  auto running = kit.spawn->execute(Value::parse(R"({"prompt":"Q"})"), tessel_runtime_tools::context_for(nullptr));
  ASSERT_TRUE(running);
  const std::string second = running->details.at("agent_id").get<std::string>();
  // Without "from" the wait takes an event from whichever child reports first, here the second,
  // since the first has already ended.
  auto any = call_in_background(kit.await, Value::object({{"timeout", 20}}));
  ASSERT_TRUE(eventually([&] { return kit.bus->waiter_count("Main") == 1; }));
  // The abort tool answers only that the signal was sent. The end of the child comes separately,
  // through the waiting call joined below.
  EXPECT_EQ(call(kit.abort, Value::object({{"agent_id", second}})),
            "Agent '" + second + "' abort signal sent. | {\"aborted\":true,\"agent_id\":\"" + second + "\"}");
  EXPECT_EQ(*any.join(), "[agent '" + second + "' aborted] | {\"status\":\"received\"}");
}

TEST(SubagentTools, AwaitReportsAFailedChildAndEndsAtOnceOnItsToken) {
  ToolKit kit;
  // The test ends this child by hand through finish(), so it chooses the exact error and no model
  // reply is needed.
  ManualChild child(kit.bus, "c");
  platform::CancellationToken token;
  token.cancel();
  // The token is cancelled before the call, so the wait ends at once. It still reads as a timeout,
  // and the text names the time asked for, the default 120s, not the time spent.
  EXPECT_EQ(call(kit.await, Value::object({{"from", "c"}}), token), R"(No message within 120s. | {"status":"timeout"})");
  auto awaited = call_in_background(kit.await, Value::object({{"from", "c"}, {"timeout", 20}}));
  // Reaching exactly 1 also depends on the cancelled wait above having left no waiter behind.
  ASSERT_TRUE(eventually([&] { return kit.bus->waiter_count("Main") == 1; }));
  // An abort gets its own wording, "aborted" with no error text, whereas the provider error
  // further down reads as "failed" followed by its message.
  child.finish(std::unexpected(tessel_types::AgentError(tessel_types::AgentError::Aborted{})));
  EXPECT_EQ(*awaited.join(), R"([agent 'c' aborted] | {"status":"received"})");

  // A failed child's error reads with what the refusing service said.
  ManualChild refused(kit.bus, "d");
  auto failed = call_in_background(kit.await, Value::object({{"from", "d"}, {"timeout", 20}}));
  ASSERT_TRUE(eventually([&] { return kit.bus->waiter_count("Main") == 1; }));
  // The error has two parts, a short reason and the service's own words. The expected text has
  // both, with the second in brackets, so the model can see why the call was refused.
  refused.finish(std::unexpected(tessel_types::AgentError(
      tessel_types::AgentError::Provider{"unauthorized", std::string("invalid x-api-key")})));
  EXPECT_EQ(*failed.join(),
            R"([agent 'd' failed] llm provider error: unauthorized (the service said: invalid x-api-key) | {"status":"received"})");
}

}  // namespace
}  // namespace spawn_test
