// Structured output of LLM steps: finding the JSON object in a model's answer, and the
// coordinator's hooks driving further turns (in the JSON-object format where the provider has it)
// through a real harness run on a scripted provider.

#include <gtest/gtest.h>

#include "platform/overloaded.hpp"
#include "support/case_names.hpp"
#include "tessel_loop/scripted_provider.hpp"
#include "tessel_runtime/builder.hpp"
#include "tessel_runtime/workflow/engine/structured_output.hpp"

namespace {

using namespace tessel_runtime::workflow;
namespace json = platform::json;
using tessel_loop::testing::ScriptedProvider;
using tessel_loop::testing::text_reply;

// One answer text and the object the search must give. An expected value of nullopt means that
// nothing must be found, which differs from finding an empty object, as the last two size cases
// show.
struct ExtractCase {
  std::string name;
  std::string text;
  std::optional<json::Value> expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of its bytes.
void PrintTo(const ExtractCase& c, std::ostream* out) { *out << c.name; }

class ExtractJsonObject : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractJsonObject, FindsTheFirstObjectBlocksFirst) {
  const std::optional<json::Value> found = extract_json_object(GetParam().text);
  // This has to be a fatal check. Once both sides agree on having a value, a found object implies
  // an expected one, so the dereference of the expectation below is valid.
  ASSERT_EQ(found.has_value(), GetParam().expected.has_value()) << (found ? found->dump() : "none");
  if (found) {
    EXPECT_EQ(*found, *GetParam().expected);
  }
}

// Objects in fenced blocks win over objects in the surrounding text, even over earlier ones:
// block_wins_over_later_text gives {"block":1}, not {"late":1}. A block without an object passes
// the search on, so ["x"] is skipped and the next block gives {"g":7} before the text's {"h":8}.
// An array yields the first object inside it. The size limit is inclusive and counts the white
// space: 2 + 262142 = 262144 bytes still gives the empty object, while one byte more gives
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractJsonObject,
    testing::Values(
        ExtractCase{"whole_text", " {\"a\":1}\n", json::Value{{"a", 1}}},
        ExtractCase{"fence_with_info_word", "Here:\n```json\n{\"a\":1}\n```\nbye", json::Value{{"a", 1}}},
        ExtractCase{"fence_without_info_word", "```\n{\"b\":[1,2]}\n```", json::Value{{"b", {1, 2}}}},
        ExtractCase{"running_text", "The answer is {\"a\":\"x\"} as asked.", json::Value{{"a", "x"}}},
        ExtractCase{"array_block_then_text_object", "```\n[1,2]\n```\n{\"d\":4}", json::Value{{"d", 4}}},
        ExtractCase{"array_of_objects_block", "```\n[{\"e\":5},{\"f\":6}]\n```", json::Value{{"e", 5}}},
        ExtractCase{"block_wins_over_later_text", "{\"late\":1}\n```\n{\"block\":1}\n```", json::Value{{"block", 1}}},
        ExtractCase{"second_block_after_array_block", "```\n[\"x\"]\n```\n```\n{\"g\":7}\n```\n{\"h\":8}",
                    json::Value{{"g", 7}}},
        ExtractCase{"two_objects_in_text", "first {\"a\":1} then {\"b\":2}", json::Value{{"a", 1}}},
        ExtractCase{"array_holding_object", "[1,{\"c\":3}]", json::Value{{"c", 3}}},
        ExtractCase{"unclosed_fence", "```json\n{\"a\":1}", json::Value{{"a", 1}}},
        ExtractCase{"one_line_fence", "```{\"a\":1}``` and then\nmore", json::Value{{"a", 1}}},
        ExtractCase{"broken_object", "{\"a\":", std::nullopt},
        ExtractCase{"array_only", "```\n[1,2]\n```", std::nullopt},
        ExtractCase{"plain_words", "no json here", std::nullopt},
        ExtractCase{"white_space_only", " \n\t\u3000", std::nullopt},
        ExtractCase{"over_the_size_limit", "{}" + std::string(262143, ' '), std::nullopt},
        ExtractCase{"at_the_size_limit", "{}" + std::string(262142, ' '), json::Value::object()}),
    korvo_testing::label_by(&ExtractCase::name));

// Calls the stop hook directly, without a harness, to show that the coordinator remembers an
// object between answers and that its status depends on still holding it.
TEST(StructuredOutputCoordinator, KeepsAnEarlierObjectAndHandsItOverOnce) {
  StructuredOutputCoordinator coordinator(false, kStructuredMaxUpgrades);
  auto should_stop = coordinator.should_stop_hook();
  tessel_types::AssistantMessage with_object;
  with_object.content.push_back(tessel_types::ContentBlock::Text{"{\"ok\":true}"});
  tessel_types::AssistantMessage without_object;
  without_object.content.push_back(tessel_types::ContentBlock::Text{"nothing"});

  // An answer with an object ends the run at once, and the coordinator keeps the object for later.
  EXPECT_TRUE(should_stop->should_stop({with_object, 0, tessel_types::StopReason::EndTurn}));
  // This answer has no object, yet the hook still says stop, because the object from the earlier
  // answer is enough. No further turn is asked for.
  EXPECT_TRUE(should_stop->should_stop({without_object, 1, tessel_types::StopReason::EndTurn}));
  EXPECT_EQ(coordinator.status(), StructuredStatus::Ok);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(coordinator.take_structured(), (json::Value{{"ok", true}}));
  // Taking the object moves it out of the coordinator, so a second take finds nothing and the
  // status falls back from Ok to Failed. Callers must read the status before they take the object.
  EXPECT_EQ(coordinator.take_structured(), std::nullopt);
  EXPECT_EQ(coordinator.status(), StructuredStatus::Failed);
  // Neither answer caused a further turn, so the upgrade state is still the one it started with.
  EXPECT_TRUE(std::holds_alternative<UpgradeState::Pending>(coordinator.state().value));
}

// With a limit of 0 the first answer without an object already uses up the allowance, even though
// the provider is marked as native. The hook says stop and the state records that it gave up. The
// message here has no content blocks at all, which counts as an answer without an object.
TEST(StructuredOutputCoordinator, WithoutUpgradesGivesUpAtTheFirstAnswerWithoutObject) {
  StructuredOutputCoordinator coordinator(true, 0);
  tessel_types::AssistantMessage without_object;
  EXPECT_TRUE(coordinator.should_stop_hook()->should_stop({without_object, 0, tessel_types::StopReason::EndTurn}));
  EXPECT_TRUE(std::holds_alternative<UpgradeState::GaveUp>(coordinator.state().value));
}

// The system text, whether the JSON-object format was asked for, and the conversation's roles
// (U user, A assistant, T tool result), per request.
struct Seen {
  // Texts of several system messages are joined without a separator, so the run test can compare
  // the whole with one string.
  std::string system;
  bool json_object = false;
  std::string roles;
};

// Reduces each request the provider received to the few facts the cases compare, in the order of
// the calls.
std::vector<Seen> seen_requests(const ScriptedProvider& provider) {
  std::vector<Seen> seen;
  for (const auto& request : provider.requests()) {
    Seen one;
    for (const auto& message : request.messages) {
      // System messages add to the text and leave no letter in the roles, so a plain first request
      // reads "U".
      std::visit(platform::Overloaded{
                     [&](const vantor::Message::System& system) { one.system += system.text; },
                     [&](const vantor::Message::User&) { one.roles += 'U'; },
                     [&](const vantor::Message::Assistant&) { one.roles += 'A'; },
                     [&](const vantor::Message::ToolResult&) { one.roles += 'T'; },
                 },
                 message.value);
    }
    // False both when no response format was set and when a different kind of format was set.
    one.json_object = request.response_format &&
                      std::holds_alternative<vantor::ResponseFormat::JsonObject>(request.response_format->value);
    seen.push_back(std::move(one));
  }
  return seen;
}

// The roles of the messages the harness wrote to its session, and their user texts.
std::pair<std::string, std::vector<std::string>> recorded(const tessel_agent::AgentHarness& harness) {
  auto context = harness.build_context();
  EXPECT_TRUE(context.has_value());
  std::string roles;
  std::vector<std::string> user_texts;
  for (const auto& message : context->messages) {
    // The last, generic handler takes message kinds that have no handler of their own. Its '?'
    // never occurs in an expected string, so an unexpected kind makes the comparison of roles
    // fail.
    std::visit(platform::Overloaded{
                   [&](const tessel_types::UserMessage& user) {
                     roles += 'U';
                     // Texts are collected per block, not per message: a user message with two
                     // text blocks would add one 'U' but two entries.
                     for (const auto& block : user.content) {
                       if (const auto* text = std::get_if<tessel_types::ContentBlock::Text>(&block.value)) {
                         user_texts.push_back(text->text);
                       }
                     }
                   },
                   [&](const tessel_types::AssistantMessage&) { roles += 'A'; },
                   [&](const tessel_types::ToolResultMessage&) { roles += 'T'; },
                   [&](const auto&) { roles += '?'; },
               },
               message.value);
  }
  return {roles, user_texts};
}

// One scripted run: the model's answers in order, and what each request and the final state must
// look like.
struct UpgradeCase {
  std::string name;
  // Whether the provider has the JSON-object format. The cases without it expect one further turn
  // and no JSON-object request.
  bool native;
  // A trailing "unused" answer is a spare: a turn too many could take it and would then show up as
  // an additional request.
  std::vector<tessel_loop::testing::Reply> answers;
  std::vector<bool> json_object_requests;  // one per model call
  // Per model call: a further turn after an answer starts with the reminder, so every request
  // ends with a user message or a tool result.
  std::vector<std::string> roles;
  StructuredStatus status;
};
void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }

class StructuredRun : public testing::TestWithParam<UpgradeCase> {};

TEST_P(StructuredRun, RunsFurtherTurnsUntilAnObjectOrTheLimit) {
  const UpgradeCase& c = GetParam();
  // Shared with the harness, so the test can read the recorded requests after the run.
  auto provider = std::make_shared<ScriptedProvider>();
  for (const auto& answer : c.answers) provider->push(answer);
  // One coordinator supplies both the hook that decides about stopping and the hook that prepares
  // the next turn, so the two work on the same state.
  StructuredOutputCoordinator coordinator(c.native, kStructuredMaxUpgrades);
  tessel_agent::HarnessHooks hooks;
  hooks.prepare_next_turn.push_back(coordinator.prepare_next_turn_hook());
  hooks.before_run.push_back(structured_prompt_hook(std::string(kStructuredOutputInstruction)));
  hooks.should_stop.push_back(coordinator.should_stop_hook());
  auto harness = tessel_runtime::HarnessBuilder("m")
                     .provider("m", provider)
                     .system_prompt("Be brief.")
                     .hooks(std::move(hooks))
                     .build(std::make_shared<tessel_types::UnsupportedEnv>());
  ASSERT_TRUE(harness.has_value());

  ASSERT_TRUE((*harness)->prompt("go").has_value());

  const std::vector<Seen> seen = seen_requests(*provider);
  // Both sizes are checked fatally because the loop below indexes all three vectors with the same
  // counter.
  ASSERT_EQ(seen.size(), c.json_object_requests.size());
  ASSERT_EQ(seen.size(), c.roles.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].json_object, c.json_object_requests[i]) << "call " << i;
    // The instruction follows the configured system prompt exactly once in each call; further
    // turns must not append it again.
    EXPECT_EQ(seen[i].system, "Be brief." + std::string(kStructuredOutputInstruction)) << "call " << i;
    EXPECT_EQ(seen[i].roles, c.roles[i]) << "call " << i;
  }
  // The status is read before the object is taken, since taking it turns Ok into Failed.
  EXPECT_EQ(coordinator.status(), c.status);
  EXPECT_EQ(coordinator.take_structured().has_value(), c.status == StructuredStatus::Ok);
  // The session holds what the model saw, reminders included, and the last answer after it.
  const auto [roles, user_texts] = recorded(**harness);
  // The last request lacks the answer it led to, hence the added 'A'. For example, "UAUAT" becomes
  // "UAUATA" in the session.
  EXPECT_EQ(roles, c.roles.back() + "A");
  ASSERT_FALSE(user_texts.empty());
  EXPECT_EQ(user_texts.front(), "go");
  // Starts at 1 because entry 0 is the prompt. A session "UAUAUA" thus has "go" and two reminders.
  for (std::size_t i = 1; i < user_texts.size(); ++i) EXPECT_EQ(user_texts[i], kStructuredOutputReminder);
}

using tessel_loop::testing::tool_reply;

// The first call never asks for the JSON-object format, even with a native provider; only further
// turns do. In the tool case, answer "a" leads to a reminder and the request "UAU". The tool call
// then leads to "UAUAT", whose answer "b" ends the run as Failed, so the turn after the tool
// result counts towards the limit too.
INSTANTIATE_TEST_SUITE_P(
    Cases, StructuredRun,
    testing::Values(UpgradeCase{"not_native_second_answer_has_object", false,
                                {text_reply("sure"), text_reply("{\"ok\":true}")}, {false, false}, {"U", "UAU"},
                                StructuredStatus::Ok},
                    UpgradeCase{"not_native_one_further_turn_only", false,
                                {text_reply("sure"), text_reply("still no"), text_reply("unused")}, {false, false},
                                {"U", "UAU"}, StructuredStatus::Failed},
                    UpgradeCase{"native_two_json_turns_then_gives_up", true,
                                {text_reply("a"), text_reply("b"), text_reply("c"), text_reply("unused")},
                                {false, true, true}, {"U", "UAU", "UAUAU"}, StructuredStatus::Failed},
                    UpgradeCase{"native_object_in_json_turn", true,
                                {text_reply("a"), text_reply("```json\n{\"n\":1}\n```")}, {false, true},
                                {"U", "UAU"}, StructuredStatus::Ok},
                    // A further turn after tool results needs no reminder: the model answers them.
                    UpgradeCase{"native_tool_call_in_json_turn", true,
                                {text_reply("a"), tool_reply({{"call-1", "missing"}}), text_reply("b"),
                                 text_reply("unused")},
                                {false, true, true}, {"U", "UAU", "UAUAT"}, StructuredStatus::Failed},
                    UpgradeCase{"first_answer_has_object", true, {text_reply("{\"n\":1}"), text_reply("unused")},
                                {false}, {"U"}, StructuredStatus::Ok}),
    korvo_testing::label_by(&UpgradeCase::name));

}  // namespace
