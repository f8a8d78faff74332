// The loop configuration of a run and the harness's default next-turn preparation.
#include <gtest/gtest.h>

#include "run_support.hpp"
#include "tessel_agent/harness/prepare_next_turn.hpp"
#include "tessel_loop/composite.hpp"
#include "tessel_loop/hooked_tool.hpp"

namespace harness_test {
namespace {

using tessel_types::AgentError;
using tessel_types::NextTurnDirective;
using tessel_types::ThinkingLevel;

// Checks the loop configuration that a harness builds for a run, and how its next-turn hook merges
// current settings with registered hooks. Most checks build a configuration through config_of,
// without a prompt, and then inspect its fields or call its prepare hook by hand. The last test
// runs a scripted conversation instead, to show that tools swapped in between turns still meet the
// tool call hooks. The small hook structs are registered through the options before the harness is
// built.
std::shared_ptr<ScriptedTool> answering_tool(std::string name, std::string answer, int* calls = nullptr) {
  return std::make_shared<ScriptedTool>(
      std::move(name),
      [answer, calls](const platform::json::Value&, const tessel_types::ToolContext&) -> tessel_types::ToolOutcome {
        // The counter belongs to the caller and must outlive the tool. It shows whether the tool
        // body ran, which the transcript alone would not prove.
        if (calls != nullptr) ++*calls;
        return tessel_loop::testing::text_result(answer);
      });
}

// Does by hand what a run needs first: it opens fresh queues and moves their receivers into the
// configuration. Each call replaces the harness's earlier queues, and the new token has no other
// holder that could cancel it.
tessel_loop::LoopConfig config_of(const AgentHarness& harness) {
  auto [steer, follow_up] = harness.inner()->with([](tessel_agent::HarnessInner& inner) { return inner.reset_channels(); });
  return harness.build_loop_config(std::move(steer), std::move(follow_up), platform::CancellationToken());
}

// Gives the should_stop list one entry. The test looks at the composite built around it and starts
// no run.
struct NeverStop final : tessel_types::ShouldStopHook {
  bool should_stop(const tessel_types::ShouldStopContext&) override { return true; }
};

TEST(HarnessLoopConfig, WrapsEveryToolAndAddsOnlyTheCompositesOfRegisteredHooks) {
  AgentHarnessOptions options("m");
  options.tools = {answering_tool("a", "x"), answering_tool("b", "y")};
  options.max_tokens = 1234;
  options.temperature = 0.25f;
  auto harness = make_harness(std::move(options));
  auto config = config_of(*harness);
  ASSERT_EQ(config.tools.size(), 2u);
  // The cast gives null for a bare tool, so each tool must have been wrapped, even though no tool
  // call hook is registered.
  for (const auto& tool : config.tools) EXPECT_NE(std::dynamic_pointer_cast<tessel_loop::HookedTool>(tool), nullptr);
  // The wrapper passes the inner tool's name on, and the order of the options is kept.
  EXPECT_EQ(config.tools[1]->name(), "b");
  // Read after config_of, because building the configuration is what puts the wrapped tools into
  // the state.
  EXPECT_EQ(harness->state().tools, config.tools) << "the state shows the wrapped tools during the run";
  EXPECT_FALSE(config.transform_context || config.should_stop || config.before_provider_request ||
               config.after_provider_response);
  // Unlike the four slots above, this one is filled without a registered hook, as the default
  // preparation carries setting changes into the next turn.
  EXPECT_NE(std::dynamic_pointer_cast<tessel_agent::DefaultPrepareNextTurn>(config.prepare_next_turn), nullptr);
  EXPECT_EQ(config.max_tokens, 1234u);
  EXPECT_EQ(config.temperature, 0.25f);
  EXPECT_EQ(config.model, "m");
  EXPECT_TRUE(config.steer_queue && config.follow_up_queue);
  EXPECT_FALSE(config.sequential_tools);

  AgentHarnessOptions stopping("m");
  stopping.hooks.should_stop = {std::make_shared<NeverStop>()};
  auto with_hook = make_harness(std::move(stopping));
  EXPECT_NE(std::dynamic_pointer_cast<tessel_loop::CompositeShouldStopHook>(config_of(*with_hook).should_stop), nullptr);
}

// Sets the thinking level and leaves the other fields of its directive empty, so their values in
// the merged result must come from the harness.
struct ThinkHarder final : tessel_types::PrepareNextTurnHook {
  std::expected<NextTurnDirective, AgentError> prepare(const tessel_types::PrepareNextTurnContext&) override {
    if (fail) return std::unexpected(AgentError::Internal{"no plan"});
    NextTurnDirective directive;
    directive.thinking_level = std::make_shared<const ThinkingLevel>(ThinkingLevel{ThinkingLevel::High{}});
    return directive;
  }
  bool fail = false;
};

TEST(HarnessLoopConfig, NextTurnRestatesTheCurrentSettingsBeneathTheRegisteredHooks) {
  auto user = std::make_shared<ThinkHarder>();
  AgentHarnessOptions options("m");
  options.temperature = 0.5f;
  options.hooks.prepare_next_turn = {user};
  auto harness = make_harness(std::move(options));
  auto config = config_of(*harness);
  // A setter during the run: the next turn follows it.
  harness->inner()->with([](tessel_agent::HarnessInner& inner) {
    // Changed after the configuration was built, so the directive can name "m2" only if the hook
    // reads the state when it is called.
    inner.state.model = "m2";
    inner.state.temperature.reset();
  });
  tessel_types::AssistantMessage last;
  std::vector<tessel_types::ToolCallOutcome> results;
  const tessel_types::AgentContext conversation;
  auto directive = config.prepare_next_turn->prepare({last, results, 0, conversation});
  ASSERT_TRUE(directive);
  EXPECT_EQ(directive->model, "m2");
  // Two layers: the outer one says that the directive speaks about temperature at all, the inner
  // one holds the new value or, when empty, removes it.
  ASSERT_TRUE(directive->temperature);
  EXPECT_FALSE(*directive->temperature) << "the baseline removes a temperature the harness no longer has";
  // The baseline restates the thinking level as well, and the registered hook's value wins over
  // it.
  EXPECT_EQ(*directive->thinking_level, ThinkingLevel{ThinkingLevel::High{}});
  EXPECT_FALSE(directive->active_tools) << "no subset: the loop keeps its own";
  ASSERT_TRUE(directive->tools);

  // The test kept the same object that the harness holds, so the flag takes effect without
  // building a new configuration. The hook's error then fails the whole preparation, and no
  // baseline directive is returned.
  user->fail = true;
  auto failed = config.prepare_next_turn->prepare({last, results, 0, conversation});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "internal: no plan");
}

// Refuses every call of the tool it names.
struct DenyTool final : tessel_types::BeforeToolCallHook {
  explicit DenyTool(std::string name) : name(std::move(name)) {}
  tessel_types::BeforeToolCallDecision on_call(const tessel_types::BeforeToolCallContext& context) override {
    if (context.tool_name != name) return tessel_types::BeforeToolCallDecision::Allow{};
    // The denial carries a result of its own, which takes the place of the tool's answer in the
    // conversation.
    return tessel_types::BeforeToolCallDecision::Deny{tessel_loop::testing::text_result("denied by rule")};
  }
  std::string name;
};

// Offers a new tool list from the second turn on.
struct SwapTools final : tessel_types::PrepareNextTurnHook {
  explicit SwapTools(tessel_types::ToolList tools) : tools(std::move(tools)) {}
  std::expected<NextTurnDirective, AgentError> prepare(const tessel_types::PrepareNextTurnContext&) override {
    NextTurnDirective directive;
    // Copied, not moved, because the hook is asked again after later turns and must offer the same
    // list.
    directive.tools = tools;
    return directive;
  }
  tessel_types::ToolList tools;
};

// The first reply calls "open", which is allowed and answers "opened". SwapTools then replaces the
// list with the bare "secret" tool; the second reply calls it and is denied, and the third ends
// the run with "done".
TEST(HarnessLoopConfig, ToolsThatADirectiveBringsInStillPassTheToolCallHooks) {
  int secret_calls = 0;
  auto secret = answering_tool("secret", "the secret", &secret_calls);
  AgentHarnessOptions options("m");
  // "secret" is left out here, so it can enter the run through the directive alone.
  options.tools = {answering_tool("open", "opened")};
  options.hooks.before_tool_call = {std::make_shared<DenyTool>("secret")};
  options.hooks.prepare_next_turn = {std::make_shared<SwapTools>(tessel_types::ToolList{secret})};
  auto provider = std::make_shared<ScriptedProvider>(std::vector<tessel_loop::testing::Reply>{
      tool_reply({{"c1", "open"}}), tool_reply({{"c2", "secret"}}), text_reply("done")});
  auto harness = make_harness(std::move(options), provider);
  ASSERT_TRUE(harness->prompt("Go"));
  EXPECT_EQ(secret_calls, 0);
  // The two empty assistant texts are the replies that hold nothing but a tool call.
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:Go", "assistant:", "result:opened", "assistant:",
                                                                "result:denied by rule", "assistant:done"}));
}

}  // namespace
}  // namespace harness_test
