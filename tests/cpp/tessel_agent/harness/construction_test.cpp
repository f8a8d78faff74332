// Building a harness: the settings record's defaults, its refusals, and what a new harness holds.
#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "support.hpp"
#include "tessel_loop/scripted_tool.hpp"

namespace harness_test {
namespace {

using tessel_loop::testing::ScriptedTool;

// Builds harnesses from settings records and checks what is refused, which defaults are filled in
// and what a new harness holds. Refusal tests pass their options through construction_failure,
// which turns a panic into its text and success into "built", so one string comparison covers both
// outcomes. Tests of accepted settings build the harness directly and read it back through state()
// or through a callback given to inner()->with. Each test makes its own options and moves them
// into the harness, so no state passes from one test to the next.
std::string construction_failure(AgentHarnessOptions options) {
  try {
    // The new harness is dropped at once, since the outcome alone matters. A panic leaves through
    // the catch below; an exception of another type is not caught here and fails the test.
    make_harness(std::move(options));
  } catch (const platform::Panic& failure) {
    return failure.what();
  }
  return "built";
}

// Makes a minimal tool whose name and level the caller picks, which is what the name conflict
// checks report on. The level defaults to User, so a test states it just where another one
// matters.
std::shared_ptr<tessel_types::Tool> tool(std::string name, tessel_types::ToolLevel level = tessel_types::ToolLevel::User) {
  class LevelledTool final : public tessel_types::Tool {
   public:
    LevelledTool(std::string name, tessel_types::ToolLevel level) : name_(std::move(name)), level_(level) {}
    // The view points into name_, so it is valid no longer than the tool itself.
    std::string_view name() const override { return name_; }
    tessel_types::ToolLevel level() const override { return level_; }
    std::string_view description() const override { return "d"; }
    // Returned by reference, which is why the schema is a member and not a temporary built in the
    // call.
    const platform::json::Value& parameters_schema() const override { return schema_; }
    tessel_types::ToolOutcome execute(platform::json::Value, const tessel_types::ToolContext&) const override {
      return tessel_types::ToolResult{};
    }

   private:
    std::string name_;
    tessel_types::ToolLevel level_;
    platform::json::Value schema_ = platform::json::Value::object();
  };
  return std::make_shared<LevelledTool>(std::move(name), level);
}

TEST(HarnessOptions, DefaultsOfANewRecord) {
  AgentHarnessOptions options("claude-x");
  EXPECT_EQ(options.model, "claude-x");
  EXPECT_EQ(options.max_tokens, 8192u);
  EXPECT_EQ(options.queue_capacity, 32u);
  EXPECT_FALSE(options.auto_compact);
  EXPECT_EQ(options.final_answer_mode, tessel_loop::FinalAnswerMode::Heuristic);
  EXPECT_EQ(options.thinking_level, tessel_types::ThinkingLevel{});
  // Tests presence, not value: an optional that held 0 would count as set and fail here. One set
  // field fails the whole expectation without saying which it was.
  EXPECT_FALSE(options.retry || options.system_prompt || options.temperature || options.model_info ||
               options.compaction_reserve_tokens || options.compaction_keep_recent_tokens ||
               options.response_format || options.compaction_model || options.convert_to_llm || options.shared_skills);
  EXPECT_TRUE(options.tools.empty() && options.skills.empty() && options.prompt_templates.empty());
  EXPECT_TRUE(options.hooks.before_run.empty() && options.hooks.before_compact.empty());
  EXPECT_FALSE(options.stream_options.timeout_ms || options.stream_options.max_retries ||
               options.stream_options.cache_config);
  EXPECT_TRUE(options.stream_options.metadata.is_null());
  // Must hold before the next line dereferences it, hence ASSERT and not EXPECT.
  ASSERT_TRUE(options.cost);
  // The lambda returns by value, so the comparison works on a copy of the totals taken inside
  // with().
  EXPECT_EQ(options.cost->with([](const auto& totals) { return totals; }), tessel_types::CostAggregate{});
}

TEST(HarnessConstruction, RefusesCapacityZeroWithItsText) {
  AgentHarnessOptions options("m");
  options.queue_capacity = 0;
  EXPECT_EQ(construction_failure(std::move(options)),
            "queue_capacity must be > 0; a capacity of 0 creates a rendezvous channel where try_send almost always "
            "fails, silently breaking steer/follow-up");
  // One is the smallest accepted capacity, which pins the limit between 0 and 1.
  AgentHarnessOptions one("m");
  one.queue_capacity = 1;
  EXPECT_EQ(construction_failure(std::move(one)), "built");
}

TEST(HarnessConstruction, RefusesConflictingToolNamesWithTheCheckText) {
  // One construction attempt: the tools to register and the whole text expected back, or "built"
  // when they are accepted.
  struct Case {
    std::vector<std::shared_ptr<tessel_types::Tool>> tools;
    std::string expected;
  };
  // The same clash gives a different text for two User tools than for two BuiltIn ones. A single
  // tool can be refused too, for a reserved name or for one made of blanks: two spaces count as
  // empty. The last row shows that distinct names pass.
  const std::vector<Case> cases = {
      {{tool("grep"), tool("grep")}, "duplicate tool name: 'grep' (level User vs User)"},
      {{tool("skill_read", tessel_types::ToolLevel::BuiltIn), tool("skill_read", tessel_types::ToolLevel::BuiltIn)},
       "duplicate builtin tool name: 'skill_read' (level BuiltIn vs BuiltIn)"},
      {{tool("final_answer")}, "tool name 'final_answer' is reserved by the framework; business tools must not use this name"},
      {{tool("  ")}, "tool name must not be empty"},
      {{tool("a"), tool("b")}, "built"},
  };
  for (const auto& c : cases) {
    AgentHarnessOptions options("m");
    options.tools = c.tools;
    EXPECT_EQ(construction_failure(std::move(options)), c.expected);
  }
}

// An absent amount is derived from the context window, while a given one is kept even when it is
// 0.
TEST(HarnessConstruction, CompactionAmountsScaleWithTheWindowOnlyWhenAbsent) {
  struct Case {
    std::optional<tessel_agent::ModelInfo> model_info;
    // Optional, so that a given 0 differs from no value: with a window of 8000, 0 stays 0 and an
    // absent amount becomes 2000.
    std::optional<std::uint32_t> reserve, keep;
    std::uint64_t expected_reserve, expected_keep;
  };
  // The derived amounts fit the smaller of a fixed default (16384 to reserve, 20000 to keep) and a
  // quarter of the window. For 65536 the quarter is 16384, which equals the first default and cuts
  // the second down from 20000; for 8000 it is 2000 for both.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 16384, 20000},                // 200000: the fixed defaults
      {tessel_agent::ModelInfo{65536, 100}, std::nullopt, std::nullopt, 16384, 16384},
      {tessel_agent::ModelInfo{8000, 500}, std::nullopt, std::nullopt, 2000, 2000},
      {tessel_agent::ModelInfo{8000, 500}, 0, 0, 0, 0},                        // given amounts stay as given
      {tessel_agent::ModelInfo{8000, 500}, 7000, 100, 7000, 100},
      {tessel_agent::ModelInfo{0, 500}, std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    AgentHarnessOptions options("m");
    options.model_info = c.model_info;
    options.compaction_reserve_tokens = c.reserve;
    options.compaction_keep_recent_tokens = c.keep;
    // auto_compact stays off here, so the row with a window of 0 can be built; the next test turns
    // it on and sees the same window refused.
    auto harness = make_harness(std::move(options));
    auto settings = harness->inner()->with([](const tessel_agent::HarnessInner& inner) { return inner.compaction_settings(); });
    EXPECT_EQ(settings.reserve(), c.expected_reserve);
    EXPECT_EQ(settings.keep_recent(), c.expected_keep);
  }
}

TEST(HarnessConstruction, RefusesAutoCompactionThatCannotWork) {
  // Turns auto_compact on and varies the two settings that its check depends on; the result is the
  // refusal text or "built".
  auto failure = [](std::optional<tessel_agent::ModelInfo> model_info, std::optional<std::uint32_t> keep) {
    AgentHarnessOptions options("m");
    options.auto_compact = true;
    options.model_info = model_info;
    options.compaction_keep_recent_tokens = keep;
    return construction_failure(std::move(options));
  };
  // One token over the window is the smallest amount refused; 8000 and 7999 are accepted below.
  EXPECT_EQ(failure(tessel_agent::ModelInfo{8000, 500}, 8001),
            "auto_compact cannot work with compaction_keep_recent_tokens (8001) above the context window of "
            "8000 (model_info): no compaction could keep that much beside the next request; set "
            "compaction_keep_recent_tokens within the window, or leave it unset to scale with it");
  // No amount to keep is given, so the refusal comes from the window itself.
  EXPECT_EQ(failure(tessel_agent::ModelInfo{0, 500}, std::nullopt),
            "auto_compact cannot work with the context window of 0 (model_info): every history is over it; give "
            "model_info the model's context window, or turn auto_compact off");
  // Every history over the window is larger than an amount equal to it, and has a cut.
  EXPECT_EQ(failure(tessel_agent::ModelInfo{8000, 500}, 8000), "built");
  EXPECT_EQ(failure(tessel_agent::ModelInfo{8000, 500}, 7999), "built");
  // Left unset, the amount scales to 2000 and so lies well within the window.
  EXPECT_EQ(failure(tessel_agent::ModelInfo{8000, 500}, std::nullopt), "built");
  // With no model_info the 8000 of the rows above does not apply: amounts one below 200000 and
  // exactly at it both build.
  EXPECT_EQ(failure(std::nullopt, 199999), "built");
  EXPECT_EQ(failure(std::nullopt, 200000), "built");
}

TEST(HarnessConstruction, KeepsTheFirstSkillAndTemplateOfEachName) {
  AgentHarnessOptions options("m");
  // The two skills named "a" differ in description, which shows which one survived. "A" is kept
  // beside "a" because names are compared with case, so four entries become three, in their given
  // order.
  options.skills = {{.name = "a", .description = "first"}, {.name = "b"}, {.name = "a", .description = "second"},
                    {.name = "A"}};
  options.prompt_templates = {{.name = "t", .content = "one"}, {.name = "t", .content = "two"}};
  auto harness = make_harness(std::move(options));
  harness->inner()->with([](const tessel_agent::HarnessInner& inner) {
    // A failed ASSERT returns from this lambda, not from the test. It still protects the indexing
    // below, and nothing follows the with() call.
    ASSERT_EQ(inner.skills.size(), 3u);
    EXPECT_EQ(inner.skills[0].description, "first");
    EXPECT_EQ(inner.skills[1].name, "b");
    EXPECT_EQ(inner.skills[2].name, "A");
    ASSERT_EQ(inner.prompt_templates.size(), 1u);
    EXPECT_EQ(inner.prompt_templates[0].content, "one");
  });
}

TEST(HarnessConstruction, ANewHarnessIsIdleWithClosedQueuesAndNoListeners) {
  AgentHarnessOptions options("m");
  options.system_prompt = "be brief";
  options.temperature = 0.5f;
  // A window of 0 is accepted because auto_compact is off.
  options.model_info = tessel_agent::ModelInfo{0, 100};
  options.tools = {tool("grep")};
  auto harness = make_harness(std::move(options));

  auto state = harness->state();
  EXPECT_EQ(state.phase, HarnessPhase::Idle);
  EXPECT_EQ(state.model, "m");
  EXPECT_EQ(state.system_prompt, "be brief");
  EXPECT_EQ(state.temperature, 0.5f);
  // The inner parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(state.model_info, (tessel_agent::ModelInfo{0, 100}));
  ASSERT_EQ(state.tools.size(), 1u);
  EXPECT_FALSE(state.last_error || state.streaming_message || state.active_tools || state.tools_replaced_in_run);
  EXPECT_TRUE(state.pending_writes.empty() && state.next_turn.empty() && state.running_tool_ids.empty());

  // No run has opened the queues yet, so steering reports an error to its caller. follow_up below
  // reports nothing, and the queue check after it is what shows that its message was dropped.
  auto refused = harness->steer("left");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "channel closed");
  harness->follow_up("later");
  EXPECT_FALSE(harness->has_queued_messages());

  // Sent before anyone subscribed: nobody ever sees it.
  harness->emit(AgentHarnessEvent::Settled{});
  auto events = harness->subscribe();
  EXPECT_TRUE(drain_tags(events).empty());

  // The abort slot is empty until a token is set, so a new harness has nothing to cancel.
  EXPECT_EQ(harness->inner()->with([](const tessel_agent::HarnessInner& inner) { return inner.abort_token.has_value(); }),
            false);
}

TEST(HarnessConstruction, ConverterDefaultsToTheLoopConversion) {
  auto harness = make_harness();
  // The cast gives null for a converter of another type, so this checks the concrete class and not
  // just that a converter exists.
  EXPECT_NE(std::dynamic_pointer_cast<tessel_loop::DefaultConvertToLlm>(harness->converter()), nullptr);
}

}  // namespace
}  // namespace harness_test
