/*
 * Covers the built-in tool with which a model ends a run, and the function that later finds the
 * answer's text. The tool is checked for its fixed description and for turning arguments into a
 * terminating result whose details repeat the text. The lookup tests then build calls and results
 * by hand, matched by id, and show that the text is taken from those details. Both halves thus
 * rely on a string under "text" in the details.
 */
#include "tessel_loop/final_answer.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace tessel_loop {
namespace {

using namespace tessel_types;
using Json = platform::json::Value;

TEST(BuiltinFinalAnswerTool, PresentsItselfToTheModel) {
  const BuiltinFinalAnswerTool tool;
  EXPECT_EQ(tool.name(), "final_answer");
  EXPECT_EQ(tool.label(), "Final answer");
  EXPECT_EQ(tool.level(), ToolLevel::BuiltIn);
  EXPECT_EQ(tool.execution_mode(), ToolExecutionMode::Parallel);
  EXPECT_EQ(tool.description(), "Use this only when ready to give the final answer to the user.");
  // Compared as exact text, so a change of wording or of a key in the schema fails here. The keys
  // appear in sorted order.
  EXPECT_EQ(platform::json::to_text(tool.parameters_schema()),
            R"({"additionalProperties":false,"properties":{"text":{"description":"Final answer text to show to the user.",)"
            R"("type":"string"}},"required":["text"],"type":"object"})");
  // One schema per process, shared by every instance.
  EXPECT_EQ(&tool.parameters_schema(), &BuiltinFinalAnswerTool().parameters_schema());
}

struct ExecuteCase {
  std::string name;
  Json args;
  // Either the content, the details as JSON and a terminate mark, or "error " and the message, so
  // one string covers both results.
  std::string outcome;
};

class FinalAnswerExecute : public ::testing::TestWithParam<ExecuteCase> {};

TEST_P(FinalAnswerExecute, AcceptsOnlyAStringText) {
  // The receiving end is dropped with the temporary pair, so progress sent through this context
  // has no reader. Environment and message are null, which means the tool must work from its
  // arguments alone.
  const ToolContext context{.tool_call_id = "call-1", .env = nullptr, .cancel = {}, .turn_index = 0,
                            .assistant_message = nullptr,
                            .update_sender = platform::bounded_channel<ToolResult>(kToolUpdateCapacity).first};
  const auto outcome = BuiltinFinalAnswerTool().execute(GetParam().args, context);
  // Leaves before the content checks, as there is no result to look into.
  if (!outcome) {
    EXPECT_EQ("error " + outcome.error().to_string(), GetParam().outcome);
    return;
  }
  ASSERT_EQ(outcome->content.size(), 1u);
  EXPECT_EQ(std::get<ContentBlock::Text>(outcome->content[0].value).text + " " + outcome->details.dump() +
                (outcome->terminate ? " terminate" : ""),
            GetParam().outcome);
}

// The extra key in the first case is neither refused nor copied into the details. A number, an
// absent key and arguments that are no object share one error, so the type is checked before the
// field is read.
INSTANTIATE_TEST_SUITE_P(
    Arguments, FinalAnswerExecute,
    ::testing::Values(
        ExecuteCase{"text", {{"text", "done"}, {"extra", 1}}, R"(done {"kind":"final_answer","text":"done"} terminate)"},
        ExecuteCase{"number", {{"text", 5}}, "error invalid arguments: missing string field 'text'"},
        ExecuteCase{"missing", Json::object(), "error invalid arguments: missing string field 'text'"},
        ExecuteCase{"not_an_object", Json("done"), "error invalid arguments: missing string field 'text'"}),
    [](const auto& info) { return info.param.name; });

// The arguments are an empty object, so text found by a test using this helper must come from the
// results.
ContentBlock::ToolUse call(std::string id, std::string name) { return {std::move(id), std::move(name), Json::object()}; }

// The content stays empty, which shows that the lookup reads the details and not the visible text.
ToolCallOutcome answered(std::string id, Json details) {
  return {std::move(id), ToolResult{{}, std::move(details), true}};
}

ToolCallOutcome failed(std::string id) { return {std::move(id), std::unexpected(ToolError::ExecutionFailed{"x"})}; }

struct TextCase {
  std::string name;
  std::vector<ContentBlock::ToolUse> calls;
  std::vector<ToolCallOutcome> results;
  // Empty when the turn holds no usable final answer.
  std::optional<std::string> text;
};

class FinalAnswerText : public ::testing::TestWithParam<TextCase> {};

// The lookup goes by the tool name passed in, by the calls, and by results whose id matches a
// call.
TEST_P(FinalAnswerText, ComesFromTheLatestSuccessfulCallsDetails) {
  EXPECT_EQ(final_answer_text_from_results(kFinalAnswerToolName, GetParam().calls, GetParam().results),
            GetParam().text);
}

// Later calls are preferred, but a failed one does not hide an earlier success: with call 2
// failed, "first" from call 1 is returned. Within one call, results are taken in order and
// unusable details are passed over, so null, "a", "b" gives "a". Details holding the number 5 or a
// bare string count as unusable. A result with no matching call, or one from another tool, gives
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Turns, FinalAnswerText,
    ::testing::Values(
        TextCase{"no_calls", {}, {answered("1", {{"text", "a"}})}, std::nullopt},
        TextCase{"no_results", {call("1", "final_answer")}, {}, std::nullopt},
        TextCase{"later_call_wins",
                 {call("1", "final_answer"), call("2", "final_answer")},
                 {answered("1", {{"text", "first"}}), answered("2", {{"text", "second"}})},
                 "second"},
        TextCase{"failed_later_call_falls_back",
                 {call("1", "final_answer"), call("2", "final_answer")},
                 {answered("1", {{"text", "first"}}), failed("2")},
                 "first"},
        TextCase{"details_not_arguments",
                 {{"1", "final_answer", {{"text", "asked"}}}},
                 {answered("1", {{"kind", "final_answer"}, {"text", "patched"}})},
                 "patched"},
        TextCase{"details_without_string_text",
                 {call("1", "final_answer")},
                 {answered("1", {{"text", 5}}), answered("1", Json("text"))},
                 std::nullopt},
        TextCase{"first_matching_result_of_the_call",
                 {call("1", "final_answer")},
                 {answered("1", nullptr), answered("1", {{"text", "a"}}), answered("1", {{"text", "b"}})},
                 "a"},
        TextCase{"other_tool_ignored",
                 {call("1", "read")},
                 {answered("1", {{"text", "file"}})},
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessel_loop
