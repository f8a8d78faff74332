// The harness of an LLM step attempt: the order of the builder chain, the engine tools and the
// sub-agent kit, the tool gate (in the step and in its sub-agents), the structured-output hooks
// by provider, where sub-agent sessions go, and that nothing resumes the step's agent after its run.

#include "tessel_runtime/workflow/engine/step_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "support/case_names.hpp"
#include "tessel_loop/scripted_tool.hpp"
#include "tessel_runtime/workflow/engine/llm_fixture.hpp"
#include "tessel_runtime_tools/fs_tools_plugin.hpp"

namespace {

using namespace tessel_runtime::workflow;
using namespace tessel_runtime::workflow::testing_support;
using tessel_loop::testing::Call;
using tessel_loop::testing::ScriptedTool;
using tessel_loop::testing::text_reply;
using tessel_loop::testing::tool_reply;
namespace json = platform::json;

// A tool that counts its calls and answers "ran {name}".
std::shared_ptr<ScriptedTool> counting_tool(std::string name, std::shared_ptr<std::atomic<int>> calls) {
  // The lambda owns its share of the counter, so the tool may be called from another thread or
  // outlive the test's own pointer. The increment happens before the answer, so a call the gate
  // refuses leaves the count unchanged.
  return std::make_shared<ScriptedTool>(name, [name, calls](const json::Value&, const tessel_types::ToolContext&) {
    ++*calls;
    return tessel_types::ToolOutcome(tessel_loop::testing::text_result("ran " + name));
  });
}

// Keeps the harness's own order, so comparisons with this list also check the order in which tools
// were added.
std::vector<std::string> tool_names(const tessel_agent::AgentHarness& harness) {
  std::vector<std::string> names;
  for (const auto& tool : harness.state().tools) names.emplace_back(tool->name());
  return names;
}

// Whether the harness's approval hooks let a call of `tool` through.
bool gate_allows(const tessel_agent::AgentHarness& harness, const std::string& tool) {
  // Asks the hooks alone, with empty arguments and an empty message, and runs no tool. A name can
  // therefore be allowed even if the harness has no such tool.
  const json::Value args = json::Value::object();
  const tessel_types::AssistantMessage message;
  for (const auto& hook : harness.hooks().before_tool_call) {
    const tessel_types::BeforeToolCallContext context{"id", tool, args, 0, message};
    // One answer other than Allow is enough to refuse the call. With no hooks at all the loop is
    // skipped and the call counts as allowed.
    if (!std::holds_alternative<tessel_types::BeforeToolCallDecision::Allow>(hook->on_call(context).value)) return false;
  }
  return true;
}

// Builds the harness of attempt n without running the engine, so a test can inspect its tools and
// hooks or prompt it directly. The session goes to a separate "direct" directory. Errors are
// thrown because ASSERT cannot be used in a function that returns a value; the test framework
// reports the exception as a failure.
StepHarness built_for(const WorkflowEngine& engine, const Step& step, std::uint32_t n = 1) {
  auto created = engine.config().session_factory->create(engine.config().session_base_dir / "direct", "m");
  if (!created) throw std::runtime_error(created.error().to_string());
  auto built = build_step_harness(engine, step, n, std::make_shared<tessel_types::UnsupportedEnv>(),
                                  tessel_agent::session::Session(created->storage), platform::CancellationToken());
  if (!built) throw std::runtime_error(built.error().to_string());
  return std::move(*built);
}

// Adding the second "t" is accepted while the engine is put together. The conflict surfaces when
// the step's harness is built, and fails the step and with it the task.
TEST(StepHarnessAssembly, ATwiceAddedToolFailsTheBuildAndTheTask) {
  LlmKit kit;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto engine = llm_engine(workflow_of({llm_step("s")}), kit.config(), [&](WorkflowEngine built) {
    return std::move(built).with_tool(counting_tool("t", calls)).with_tool(counting_tool("t", calls));
  });

  auto ran = engine->run();

  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().to_string(),
            "task failed: step 's' failed: step 's' failed: tool name conflict: duplicate tool name: 't' (level User "
            "vs User)");
  // The build fails before the model is asked, so no request may have reached the provider.
  EXPECT_TRUE(kit.provider->requests().empty());
}

// The step names just spawn_agent, yet it gets the whole group of five tools, since a spawned
// agent could not be messaged, awaited, queried or aborted without the others. The engine tool w
// is allowed without being named by either step.
TEST(StepHarnessAssembly, SpawnAgentStepGetsTheFiveSubAgentToolsAllAllowed) {
  LlmKit kit;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto engine = llm_engine(workflow_of({llm_step("s", {"spawn_agent"}), llm_step("plain", {"read"})},
                                       {Edge{"s", "plain", std::nullopt}}),
                           kit.config(),
                           [&](WorkflowEngine built) { return std::move(built).with_tool(counting_tool("w", calls)); });

  const StepHarness with_kit = built_for(*engine, engine->workflow().steps[0]);
  EXPECT_EQ(tool_names(*with_kit.harness), (std::vector<std::string>{"w", "spawn_agent", "message_subagent",
                                                                     "await_subagent_reply", "query_subagent",
                                                                     "abort_subagent"}));
  for (const std::string tool : {"w", "spawn_agent", "message_subagent", "await_subagent_reply", "query_subagent",
                                 "abort_subagent"}) {
    EXPECT_TRUE(gate_allows(*with_kit.harness, tool)) << tool;
  }
  // The gate is not opened altogether by the sub-agent tools: a name that this step does not list
  // is still refused.
  EXPECT_FALSE(gate_allows(*with_kit.harness, "read"));
  EXPECT_FALSE(with_kit.coordinator.has_value());

  const StepHarness without_kit = built_for(*engine, engine->workflow().steps[1]);
  EXPECT_EQ(tool_names(*without_kit.harness), std::vector<std::string>{"w"});
  // "read" passes although this harness has no such tool, because the gate goes by the step's
  // list. The comparison is exact, so "Read" with a capital is refused below.
  EXPECT_TRUE(gate_allows(*without_kit.harness, "read"));
  EXPECT_TRUE(gate_allows(*without_kit.harness, "w"));
  EXPECT_FALSE(gate_allows(*without_kit.harness, "query_subagent"));
  EXPECT_FALSE(gate_allows(*without_kit.harness, "Read"));
}

// A refused call is answered to the model as a tool result and does not end the run: the other
// call of the same reply is carried out and the model is asked again.
TEST(StepHarnessAssembly, TheGateRefusesToolsTheStepDoesNotAllowAndTheRunGoesOn) {
  LlmKit kit;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto engine = llm_engine(workflow_of({llm_step("s", {"read"})}), kit.config(), [&](WorkflowEngine built) {
    return std::move(built)
        .with_tool(counting_tool("w", calls))
        .with_step_plugin("s", [] { return std::make_unique<tessel_runtime_tools::FsToolsPlugin>(); });
  });
  // One reply holds both calls, so the refusal of bash and the execution of w are seen side by
  // side in the second request.
  kit.provider->push(tool_reply({Call{"c1", "bash", json::Value{{"command", "touch escaped"}}}, Call{"c2", "w"}}));
  kit.provider->push(text_reply("done"));

  auto ran = engine->run();

  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_EQ(ran->final_message, "done");
  // The counter belongs to w, so 1 means that the refusal of its neighbour did not stop it and
  // that it was not repeated.
  EXPECT_EQ(*calls, 1);
  const auto requests = kit.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(tool_result_texts(requests[1]), (std::vector<std::string>{"rule denied", "ran w"}));
  // From the second turn on, only the allowed tools and the engine tool are offered.
  std::vector<std::string> offered;
  for (const auto& tool : requests[1].tools) offered.push_back(tool.name);
  // Sorted, because the check is about which tools are offered and not about their order.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"read", "w"}));
}

// Each customisation notes its name when applied, and the two builders set the same system prompt.
// The log gives the order, and the prompt in the request shows that the later setting wins.
TEST(StepHarnessAssembly, CustomisationsApplyEngineWideThenStepBuilderThenPlugin) {
  LlmKit kit;
  auto order = std::make_shared<std::vector<std::string>>();
  WorkflowEngineConfig config = kit.config();
  // Applies to the harness of any step, unlike the two registered under a step id below.
  config.customize_builder = std::make_shared<const BuilderCustomize>([order](tessel_runtime::HarnessBuilder builder) {
    order->push_back("engine");
    return std::move(builder).system_prompt("from engine");
  });
  auto engine = llm_engine(workflow_of({llm_step("s")}), config, [&](WorkflowEngine built) {
    return std::move(built)
        .with_step_builder("s", std::make_shared<const BuilderCustomize>([order](tessel_runtime::HarnessBuilder b) {
                             order->push_back("step");
                             return std::move(b).system_prompt("from step");
                           }))
        .with_step_builder("other", std::make_shared<const BuilderCustomize>([order](tessel_runtime::HarnessBuilder b) {
                             // Registered for an id that does not run, so this entry must be
                             // missing from the log.
                             order->push_back("other step");
                             return b;
                           }))
        .with_step_plugin("s", [order] {
          // The factory logs when the plugin is made, which has to come after both builder
          // customisations.
          order->push_back("plugin");
          return std::make_unique<NoopPlugin>();
        });
  });
  kit.provider->push(text_reply("ok"));

  ASSERT_TRUE(engine->run().has_value());

  EXPECT_EQ(*order, (std::vector<std::string>{"engine", "step", "plugin"}));
  const auto requests = kit.provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_FALSE(requests[0].messages.empty());
  // The request is checked as the provider received it: the system message comes first and holds
  // the step's text, not the engine's.
  const auto* system = std::get_if<vantor::Message::System>(&requests[0].messages[0].value);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->text, "from step");
}

// A provider's reported capabilities, whether the step wants structured output, and how many
// requests a single prompt then causes.
struct ProviderCase {
  std::string name;
  vantor::ProviderCapabilities capabilities;
  bool structured;
  std::size_t calls;  // answers keep lacking an object
};
void PrintTo(const ProviderCase& c, std::ostream* out) { *out << c.name; }

class StructuredHooksByProvider : public testing::TestWithParam<ProviderCase> {};

// The structured step adds a coordinator, one should_stop hook and one before_run hook; an
// ordinary step has none of the three. The number of requests shows how these hooks act when the
// answers contain no object.
TEST_P(StructuredHooksByProvider, FollowTheProvidersJsonMode) {
  const ProviderCase& c = GetParam();
  LlmKit kit;
  kit.provider->reported_capabilities = c.capabilities;
  // Four answers are queued although at most three are expected, so one request too many would be
  // answered and show up in the count.
  for (int i = 0; i < 4; ++i) kit.provider->push(text_reply("no object"));
  auto engine = llm_engine(workflow_of({llm_step("s", {}, c.structured)}), kit.config());

  const StepHarness built = built_for(*engine, engine->workflow().steps[0]);
  EXPECT_EQ(built.coordinator.has_value(), c.structured);
  EXPECT_EQ(built.harness->hooks().should_stop.size(), c.structured ? 1u : 0u);
  EXPECT_EQ(built.harness->hooks().before_run.size(), c.structured ? 1u : 0u);
  ASSERT_TRUE(built.harness->prompt("go").has_value());
  EXPECT_EQ(kit.provider->requests().size(), c.calls);
}

// With no object in any answer, the provider without a native mode is asked once more, 2 requests
// in all, and the native one twice more, 3 in all. The unstructured step accepts the first answer
// even though its provider has the native mode.
INSTANTIATE_TEST_SUITE_P(Cases, StructuredHooksByProvider,
                         testing::Values(ProviderCase{"anthropic_not_native", vantor::kAnthropicCapabilities, true, 2},
                                         ProviderCase{"openai_native", vantor::kOpenAICapabilities, true, 3},
                                         ProviderCase{"not_structured", vantor::kOpenAICapabilities, false, 1}),
                         korvo_testing::label_by(&ProviderCase::name));

// Serves the step's agent and its sub-agent from two scripts: a request whose user text holds
// "child task" is the sub-agent's.
class RoutingProvider final : public vantor::Provider {
 public:
  // The same capabilities are reported for both agents, since this call has no request to route
  // by.
  vantor::ProviderCapabilities capabilities() const override { return vantor::kAnthropicCapabilities; }
  std::expected<vantor::ChatResponse, vantor::LlmError> chat(const vantor::ChatRequest& request,
                                                             const platform::CancellationToken& token) const override {
    return route(request).chat(request, token);
  }
  std::expected<vantor::StreamHandle, vantor::LlmError> chat_stream(const vantor::ChatRequest& request,
                                                                    const platform::CancellationToken& token,
                                                                    platform::Deadline deadline) const override {
    // Routing is decided afresh for every request from its text, so the two agents can run at the
    // same time on one provider.
    const ScriptedProvider& routed = route(request);
    // Holds back the sub-agent alone, so the step's agent can finish first. The 20 seconds bound
    // the wait in case nobody cancels the token.
    if (&routed == &child && hold_child) hold_child->wait_for(std::chrono::seconds(20));
    return routed.chat_stream(request, token, deadline);
  }

  // The two scripts are public, so a test can queue answers for each agent and count its requests
  // separately.
  ScriptedProvider parent;
  ScriptedProvider child;
  // When set, the sub-agent's requests wait until it is cancelled before they are answered.
  std::optional<platform::CancellationToken> hold_child;

 private:
  // Looks at user text only. The step's agent also carries "child task", but as an argument of its
  // spawn call, which does not count. A prompt for that agent must not contain these words, or its
  // requests would draw from the wrong script.
  const ScriptedProvider& route(const vantor::ChatRequest& request) const {
    return user_text(request).find("child task") != std::string::npos ? child : parent;
  }
};

// Runs one attempt, numbered 3, with a real sub-agent. It checks both agents' requests, that the
// gate also binds the sub-agent, and where the session files end up.
TEST(StepSubAgents, SessionsGoBelowTheAttemptAndChildrenStayInsideTheStepsTools) {
  LlmKit kit;
  auto provider = std::make_shared<RoutingProvider>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  WorkflowEngineConfig config = kit.config();
  // Replaces the kit's own provider, so the requests have to be read from the routing provider's
  // two scripts.
  config.provider = provider;
  // Every harness, the sub-agent's too, gets a tool the step does not allow.
  config.customize_builder = std::make_shared<const BuilderCustomize>(
      [calls](tessel_runtime::HarnessBuilder builder) { return std::move(builder).tool(counting_tool("t", calls)); });
  // The step's agent waits, through an engine tool, until the sub-agent has asked its model twice.
  auto wait_for_child = std::make_shared<ScriptedTool>(
      "wait_for_child", [provider](const json::Value&, const tessel_types::ToolContext&) {
        // Answers "hung" if the second request does not come in time, so a stuck sub-agent shows
        // up as a wrong text in the parent's request below.
        return tessel_types::ToolOutcome(
            tessel_loop::testing::text_result(provider->child.called.wait_for(2) ? "asked twice" : "hung"));
      });
  auto engine = llm_engine(workflow_of({llm_step("review", {"spawn_agent"})}), config, [&](WorkflowEngine built) {
    return std::move(built).with_tool(wait_for_child);
  });
  // The step's agent first spawns the sub-agent and then calls the waiting tool. The wait keeps
  // its run open until the sub-agent has made the refused call and asked again.
  provider->parent.push(tool_reply({Call{"p1", "spawn_agent", json::Value{{"prompt", "child task"}}}}));
  provider->parent.push(tool_reply({Call{"p2", "wait_for_child"}}));
  // The sub-agent's result may still reach the step's agent as one more message after this.
  provider->parent.push(text_reply("parent done"));
  // A spare answer for that possible extra message. It has the same text, so the output is "parent
  // done" with or without it, and the request count below is a minimum for the same reason.
  provider->parent.push(text_reply("parent done"));
  // The sub-agent has the tool t, because the engine-wide customisation adds it, but the step does
  // not allow it. The call must therefore be stopped by the gate and not by a missing tool.
  provider->child.push(tool_reply({Call{"c1", "t"}}));
  provider->child.push(text_reply("child done"));

  auto result = engine->run_llm_step(engine->workflow().steps[0], platform::CancellationToken(), 3);

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->output, "parent done");
  const auto parent_requests = provider->parent.requests();
  ASSERT_GE(parent_requests.size(), 3u);
  // The third request follows the waiting tool, so its last tool result is that tool's answer.
  EXPECT_EQ(tool_result_texts(parent_requests[2]).back(), "asked twice");
  // The sub-agent's call of a tool the step does not allow was refused, and its run went on.
  EXPECT_EQ(*calls, 0);
  const auto child_requests = provider->child.requests();
  // Exactly two: the one that led to the refused call and the one that carried the refusal back.
  ASSERT_EQ(child_requests.size(), 2u);
  EXPECT_EQ(tool_result_texts(child_requests[1]), std::vector<std::string>{"rule denied"});

  // The directory is named after the step id and the attempt number, here "review" and 3.
  const auto attempt_dir = kit.step_dir(*engine, "review-3");
  // The attempt's directory holds the step's own session, under the id given in the result, next
  // to a "sub-agents" directory with one entry for the single child.
  EXPECT_EQ(entries_of(attempt_dir), (std::vector<std::string>{result->session_id, "sub-agents"}));
  EXPECT_EQ(entries_of(attempt_dir / "sub-agents").size(), 1u);
}

// The step's agent runs once: a sub-agent's result that lands after that run has ended, before
// the attempt ends, resumes nothing and waits for the agent on the channel.
TEST(StepSubAgents, AResultAfterTheStepsRunResumesNothing) {
  // The sub-agent is held until the step's agent has finished its run, then let go, so its result
  // is sure to arrive late. The harness is built directly, which leaves the test in charge of when
  // the attempt ends.
  LlmKit kit;
  auto provider = std::make_shared<RoutingProvider>();
  WorkflowEngineConfig config = kit.config();
  config.provider = provider;
  auto engine = llm_engine(workflow_of({llm_step("review", {"spawn_agent"})}), config);
  provider->parent.push(tool_reply({Call{"p1", "spawn_agent", json::Value{{"prompt", "child task"}}}}));
  provider->parent.push(text_reply("parent done"));
  // An answer for a request that must not be made. If the agent were resumed, it would get this
  // reply and the third request would be counted.
  provider->parent.push(text_reply("parent resumed"));
  provider->child.push(text_reply("child done"));
  // Copies of the token share one state, so cancelling this one also releases the copy held by the
  // provider.
  const platform::CancellationToken release;
  provider->hold_child = release;
  // Whatever fails below, the held sub-agent is let go.
  const struct Release {
    platform::CancellationToken token;
    // Runs on every way out of the test, a failed assertion included, so the provider does not sit
    // out its full wait. Cancelling again after the normal release changes nothing.
    ~Release() { token.cancel(); }
  } released{release};

  StepHarness step = built_for(*engine, engine->workflow().steps[0]);
  ASSERT_TRUE(step.bus);
  // Returns while the sub-agent is still held, which shows that the agent's run does not wait for
  // its children. Its two requests are the spawn call and the closing text.
  ASSERT_TRUE(step.harness->prompt("Do it").has_value());
  ASSERT_EQ(provider->parent.requests().size(), 2u);
  // The run has ended with the sub-agent held before its model's answer; its result lands now.
  release.cancel();
  // Polls for at most 4000 times 5 ms, which is 20 seconds, until no sub-agent is in flight. The
  // assertion after the loop tells success from running out of polls.
  for (int polls = 0; step.bus->in_flight.load() != 0 && polls < 4000; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(step.bus->in_flight.load(), 0u);

  // Resumed, the agent would ask its model at once.
  EXPECT_FALSE(provider->parent.called.wait_for(3, std::chrono::seconds(2)));
  // The late result is neither lost nor acted on: it stays as one event in the channel.
  EXPECT_EQ(step.bus->queued_events(), 1u);
  // Ends the attempt by hand: the channel is closed first, then the agent is aborted, then the
  // remaining runs are waited for. The request count is read once more afterwards, since the
  // queued result must not wake the agent during this shutdown either.
  step.bus->close();
  step.harness->abort();
  step.bus->wait_for_runs();
  EXPECT_EQ(provider->parent.requests().size(), 2u);
}

}  // namespace
