/*
 * Checks which tools a turn offers and how a directive changes the state for the next turn. The
 * table gives tools_for_turn three registered tools and compares the offered names, or the error,
 * with one text. The directive tests each start from a fresh RunState, apply one NextTurnDirective
 * to its conversation, settings and active names in place, and then look at what was replaced and
 * what stayed.
 */
#include "tessel_loop/turn_tools.hpp"

#include <gtest/gtest.h>

#include "tessel_loop/scripted_tool.hpp"
#include "vantor/types/request.hpp"
#include "tessel_types/thinking_level.hpp"

namespace tessel_loop {
namespace {

using namespace tessel_types;
using Json = platform::json::Value;

ToolList tools_named(std::initializer_list<const char*> names) {
  ToolList tools;
  // The selection is tested by name alone, so this body is there only to construct the tools; no
  // test here executes one.
  const auto unused = [](const Json&, const ToolContext&) -> ToolOutcome { return ToolResult{}; };
  for (const char* name : names) tools.push_back(std::make_shared<testing::ScriptedTool>(name, unused));
  return tools;
}

// The offered names joined by commas, or the error's text.
template <class Result>
std::string offered(const Result& result) {
  if (!result) return "error " + result.error().to_string();
  std::string text;
  for (const auto& tool : result->tools) text += std::string(tool->name()) + ",";
  return text;
}

struct SelectionCase {
  std::string name;
  FinalAnswerMode mode;
  // Unset offers every registered tool, while an empty set offers none of them.
  ActiveToolNames active;
  std::string offered;
};

class TurnToolSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(TurnToolSelection, OffersTheActiveToolsAndTheFinalAnswerToolInToolMode) {
  const auto turn = tools_for_turn(tools_named({"read", "write", "bash"}), GetParam().active, GetParam().mode);
  EXPECT_EQ(offered(turn), GetParam().offered);
  // A failed selection holds no value, so the mode can be read only on success.
  if (turn) {
    EXPECT_EQ(turn->mode, GetParam().mode);
  }
}

using Names = std::set<std::string>;
constexpr auto kTool = FinalAnswerMode::Tool;
constexpr auto kHeuristic = FinalAnswerMode::Heuristic;

// Names is a sorted set with bash before read, yet the offer is "read,bash,": the order comes from
// the registered tools. Tool mode adds final_answer at the end, and only once when it is also
// named as active. In heuristic mode the same name is an error, because no registered tool has it.
INSTANTIATE_TEST_SUITE_P(
    Modes, TurnToolSelection,
    ::testing::Values(
        SelectionCase{"heuristic_all", kHeuristic, std::nullopt, "read,write,bash,"},
        SelectionCase{"heuristic_subset_keeps_tool_order", kHeuristic, Names{"bash", "read"}, "read,bash,"},
        SelectionCase{"heuristic_empty_set", kHeuristic, Names{}, ""},
        SelectionCase{"heuristic_final_answer_is_unknown", kHeuristic, Names{"final_answer"},
                      "error internal: active tool 'final_answer' is not registered"},
        SelectionCase{"heuristic_unknown_name", kHeuristic, Names{"read", "grep"},
                      "error internal: active tool 'grep' is not registered"},
        SelectionCase{"tool_all", kTool, std::nullopt, "read,write,bash,final_answer,"},
        SelectionCase{"tool_only_final_answer", kTool, Names{"final_answer"}, "final_answer,"},
        SelectionCase{"tool_subset_gets_final_answer", kTool, Names{"read"}, "read,final_answer,"},
        SelectionCase{"tool_empty_set", kTool, Names{}, "final_answer,"},
        SelectionCase{"tool_unknown_name", kTool, Names{"grep"},
                      "error internal: active tool 'grep' is not registered"}),
    [](const auto& info) { return info.param.name; });

TEST(ActiveToolSubset, MatchesNamesExactly) {
  const auto subset = active_tool_subset(tools_named({"Read"}), Names{"read"});
  ASSERT_FALSE(subset);
  EXPECT_EQ(subset.error().to_string(), "internal: active tool 'read' is not registered");
}

// Every part that the tests replace or clear starts with a value, so a part that was wrongly kept
// or lost shows up.
struct RunState {
  AgentContext conversation{{UserMessage{}}, "system"};
  TurnSettings settings{.model = "m0",
                        .tools = tools_named({"read", "write"}),
                        .response_format = std::make_shared<vantor::ResponseFormat>(vantor::ResponseFormat::JsonObject{}),
                        .temperature = 0.2f,
                        .thinking_level = std::make_shared<ThinkingLevel>(ThinkingLevel{})};
  ActiveToolNames active = Names{"read"};
};

TEST(ApplyNextTurnDirective, ADirectiveWithoutActiveNamesKeepsTheSubset) {
  RunState run;
  NextTurnDirective directive;
  directive.model = "m1";
  ASSERT_TRUE(apply_next_turn_directive(run.conversation, run.settings, run.active, std::move(directive), kHeuristic));
  EXPECT_EQ(run.settings.model, "m1");
  EXPECT_EQ(run.active, ActiveToolNames(Names{"read"}));
  EXPECT_EQ(run.settings.temperature, 0.2f);
  EXPECT_EQ(run.settings.tools.size(), 2u);
  EXPECT_NE(run.settings.response_format, nullptr);
  EXPECT_EQ(*run.settings.thinking_level, ThinkingLevel{});
  EXPECT_EQ(run.conversation.messages.size(), 1u);
}

TEST(ApplyNextTurnDirective, ReplacesEveryPartItSets) {
  RunState run;
  NextTurnDirective directive;
  directive.context = AgentContext{{}, std::nullopt};
  // An empty optional put into this field counts as set and clears the temperature, while a field
  // left alone keeps 0.2, as the test above shows. The null response format below clears its
  // setting in the same way.
  directive.temperature = std::optional<float>();
  directive.tools = tools_named({"bash"});
  // Only the new list has bash, so success shows that the active names are checked against the
  // replaced tools, not against those the run started with.
  directive.active_tools = Names{"bash"};
  directive.response_format = nullptr;
  directive.thinking_level = std::make_shared<ThinkingLevel>(ThinkingLevel{ThinkingLevel::Budget{2048}});
  ASSERT_TRUE(apply_next_turn_directive(run.conversation, run.settings, run.active, std::move(directive), kTool));
  EXPECT_TRUE(run.conversation.messages.empty());
  EXPECT_EQ(run.conversation.system_prompt, std::nullopt);
  EXPECT_EQ(run.settings.model, "m0");
  EXPECT_EQ(run.settings.temperature, std::nullopt);
  EXPECT_EQ(run.settings.response_format, nullptr);
  EXPECT_EQ(*run.settings.thinking_level, ThinkingLevel{ThinkingLevel::Budget{2048}});
  ASSERT_EQ(run.settings.tools.size(), 1u);
  EXPECT_EQ(run.settings.tools[0]->name(), "bash");
  EXPECT_EQ(run.active, ActiveToolNames(Names{"bash"}));
}

TEST(ApplyNextTurnDirective, ToolsThatLoseAnActiveNameFailButStayApplied) {
  RunState run;
  NextTurnDirective directive;
  // The directive sets no active names, so the run still asks for read, which this list lacks.
  directive.tools = tools_named({"write"});
  const auto applied =
      apply_next_turn_directive(run.conversation, run.settings, run.active, std::move(directive), kHeuristic);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().to_string(), "internal: active tool 'read' is not registered");
  // Nothing is rolled back on failure: the new tool list is already in place, so an error does not
  // mean that the settings are unchanged.
  ASSERT_EQ(run.settings.tools.size(), 1u);
  EXPECT_EQ(run.settings.tools[0]->name(), "write");
}

}  // namespace
}  // namespace tessel_loop
