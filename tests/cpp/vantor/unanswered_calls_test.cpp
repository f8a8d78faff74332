/*
 * Runs conversations in which tool calls were left without a result through both request
 * converters, and compares the messages each one produces with expected JSON text. Small builders
 * put the conversations together, the table at the end pairs each with one expected text per API,
 * and a single parameterized test converts the same request twice. The comparison is of exact
 * text, so key order, spacing and the order of messages all count. The wording of the result given
 * to an unanswered call comes from the header's constant, filled into the expected texts just
 * before comparing.
 */
#include "vantor/unanswered_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "vantor/anthropic/convert.hpp"
#include "vantor/openai/convert.hpp"

namespace vantor {
namespace {

using platform::json::Value;

// A user message with a single text part. Alone it appears in the Anthropic text as a plain
// string, `"content":"next"`; when it follows tool results it becomes a text block in the same
// user message as they do.
Message user(std::string text) { return Message::User{{RequestContent::Text{std::move(text)}}}; }
// One answer of the model. Several in a row stand for an answer that was cut and then continued,
// and an empty list, `assistant({})`, is a continuation that said nothing.
Message assistant(std::vector<ResponseContent> parts) { return Message::Assistant{std::move(parts)}; }
// A result the conversation already has. Its text "r" differs from the not-run text, and it shows
// no `is_error` key in the Anthropic bodies, so the expected texts tell a real answer from one
// that was added.
Message result(std::string id) { return Message::ToolResult{std::move(id), {RequestContent::Text{"r"}}, false}; }

// Only the id varies, since that is what ties a result to its call. The empty object input appears
// as the string `"{}"` under `arguments` in the OpenAI text and as the object `{}` under `input`
// in the Anthropic one.
ResponseContent call(std::string id) { return ResponseContent::ToolUse{std::move(id), "read", Value::object()}; }
// The text part of an answer. On its own it is expected as a string in both APIs; beside a call it
// stays the `content` string for OpenAI but becomes a block ahead of or after the `tool_use` block
// for Anthropic, in the order the parts were given.
ResponseContent text(std::string text) { return ResponseContent::Text{std::move(text)}; }

// The expected texts write the error result's text as NOT_RUN.
std::string with_text(std::string json) {
  // Each pass searches from the start again and stops when no marker is left. This ends only as
  // long as the replacement text does not itself contain NOT_RUN.
  for (std::size_t at; (at = json.find("NOT_RUN")) != std::string::npos;) {
    // 7 is the length of NOT_RUN. The text is put inside a JSON string literal as it is, without
    // escaping, so a constant with a quote, a backslash or a line break would no longer match what
    // the serializer writes.
    json.replace(at, 7, std::string(kUnansweredCallText));
  }
  // The parameter is a copy, so the shared test case keeps its markers.
  return json;
}

// One conversation and what both converters must make of it. Both texts describe the same
// messages, so a change to the conversation means changing both.
struct UnansweredCase {
  // Used as the last part of the test's name, so gtest needs it to be unique in the table and made
  // of letters, digits or underscores, without spaces.
  std::string name;
  // The order matters: whether a call counts as answered, and by which result, depends on where
  // the result stands as well as on its id. In the case with c0 used twice, the one result belongs
  // to the later call.
  std::vector<Message> messages;
  std::string openai;     // the body's "messages", keys sorted as sent
  // The keys are not sorted here: `role` comes before `content`, and `type` comes first in each
  // block.
  std::string anthropic;  // the same of the Messages API body
};

// Holds no state of its own; it only carries the case to the test body.
class UnansweredCalls : public testing::TestWithParam<UnansweredCase> {};

// Each case runs as its own test, and both halves start from the same request, so a difference
// between the two results comes from the converters and not from the input.
TEST_P(UnansweredCalls, GoAnsweredAsNotRun) {
  // Only the messages of each body are compared; the model name and the token limit are there to
  // complete the request and appear in neither expected text.
  const ChatRequest request = ChatRequestBuilder("m").messages(GetParam().messages).max_tokens(1).build();
  auto oai = openai::to_oai(request, std::nullopt, openai::ThinkingScheme::None, true);
  // A failed conversion has to end the test here, because the next line dereferences the result;
  // the Anthropic half is then not run for that case.
  ASSERT_TRUE(oai);
  // These messages are turned into a JSON value before being written as text, while the Anthropic
  // ones below go to text directly. A mismatch here does not stop the test, so the other API is
  // still checked.
  EXPECT_EQ(platform::json::to_text(platform::json::to_value(oai->messages)), with_text(GetParam().openai));
  auto messages_api = anthropic::to_anthropic(request, {}, true);
  // Guards the dereference below in the same way.
  ASSERT_TRUE(messages_api);
  EXPECT_EQ(platform::json::to_text(messages_api->messages), with_text(GetParam().anthropic));
}

// The two APIs group results differently. For unanswered c1 and c2 in one answer, OpenAI gets two
// `tool` messages, while Anthropic gets one user message with two `tool_result` blocks, and any
// user words that follow join it after the results. In every case here the Anthropic roles
// therefore alternate between user and assistant. A run of answers is split after a call that gets
// an added result: a, c1, c2, b becomes a with c1, then c2, then b, each of the first two followed
// by its result. The function at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Conversations, UnansweredCalls,
    testing::Values(
        // An answer cut at the token limit holds the calls, and the conversation ends with it.
        UnansweredCase{
            "CutAnswerLast",
            {user("q"), assistant({text("a"), call("c1"), call("c2")})},
            R"([{"content":"q","role":"user"},{"content":"a","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c2","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c1"},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c2"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"a"},)"
            R"({"type":"tool_use","id":"c1","name":"read","input":{}},{"type":"tool_use","id":"c2","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"NOT_RUN","is_error":true},)"
            R"({"type":"tool_result","tool_use_id":"c2","content":"NOT_RUN","is_error":true}]}])"},
        // The call is the answer's only content: the answer stays, and its result comes before the
        // user's next words.
        UnansweredCase{
            "OnlyContentThenUser",
            {user("q"), assistant({call("c1")}), user("next")},
            R"([{"content":"q","role":"user"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c1"},{"content":"next","role":"user"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"NOT_RUN","is_error":true},)"
            R"({"type":"text","text":"next"}]}])"},
        // The continuation was written after the cut call's result: it goes after that result,
        // whether its own call ran or it only said something.
        UnansweredCase{
            "ContinuationWithACallThatRan",
            {user("q"), assistant({text("a"), call("c1")}), assistant({call("c2")}), result("c2")},
            R"([{"content":"q","role":"user"},{"content":"a","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c1"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c2","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"c2"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"a"},)"
            R"({"type":"tool_use","id":"c1","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"NOT_RUN","is_error":true}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c2","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"r"}]}])"},
        UnansweredCase{
            "ContinuationTextThenUser",
            {user("q"), assistant({call("c1")}), assistant({text("b")}), user("next")},
            R"([{"content":"q","role":"user"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c1"},{"content":"b","role":"assistant"},)"
            R"({"content":"next","role":"user"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"NOT_RUN","is_error":true}]},)"
            R"({"role":"assistant","content":"b"},{"role":"user","content":"next"}])"},
        // Cut twice in a row, each time with a call, then continued: three turns. A cut without
        // calls (the first answer) still goes as one turn with its continuation.
        UnansweredCase{
            "CutThreeTimes",
            {user("q"), assistant({text("a")}), assistant({call("c1")}), assistant({call("c2")}),
             assistant({text("b")})},
            R"([{"content":"q","role":"user"},{"content":"a","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c1"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c2","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c2"},{"content":"b","role":"assistant"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"a"},)"
            R"({"type":"tool_use","id":"c1","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"NOT_RUN","is_error":true}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c2","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"NOT_RUN","is_error":true}]},)"
            R"({"role":"assistant","content":"b"}])"},
        // A continuation that said nothing stays with the answer it continued: alone it would be
        // an empty message.
        UnansweredCase{
            "EmptyContinuation",
            {user("q"), assistant({text("a"), call("c1")}), assistant({}), user("next")},
            R"([{"content":"q","role":"user"},{"content":"a","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c1"},{"content":"next","role":"user"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"a"},)"
            R"({"type":"tool_use","id":"c1","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"NOT_RUN","is_error":true},)"
            R"({"type":"text","text":"next"}]}])"},
        // A call of the run answered after it keeps the run whole from that call on: its result
        // must follow the message that holds it.
        UnansweredCase{
            "AnsweredAfterTheRun",
            {user("q"), assistant({call("c1")}), assistant({call("c2")}), assistant({text("b")}), result("c2")},
            R"([{"content":"q","role":"user"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c1"},{"content":"b","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c2","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"c2"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"NOT_RUN","is_error":true}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c2","name":"read","input":{}},{"type":"text","text":"b"}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"r"}]}])"},
        // Calls answered in any order, by results further down, get nothing more; nor does a
        // call answered before a later answer was cut.
        UnansweredCase{
            "AnsweredOnesKeepTheirOwn",
            {user("q"), assistant({call("c1"), call("c2")}), result("c2"), result("c1"),
             assistant({text("b"), call("c3")}), user("next"), assistant({text("done")})},
            R"([{"content":"q","role":"user"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c2","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"c2"},{"content":"r","role":"tool","tool_call_id":"c1"},)"
            R"({"content":"b","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c3","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c3"},{"content":"next","role":"user"},)"
            R"({"content":"done","role":"assistant"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[)"
            R"({"type":"tool_use","id":"c1","name":"read","input":{}},{"type":"tool_use","id":"c2","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"r"},)"
            R"({"type":"tool_result","tool_use_id":"c1","content":"r"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"b"},{"type":"tool_use","id":"c3","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c3","content":"NOT_RUN","is_error":true},)"
            R"({"type":"text","text":"next"}]},{"role":"assistant","content":"done"}])"},
        // Servers that number the calls of each answer anew repeat the cut call's id in the
        // continuation: the result answers the call that ran, the cut one is answered as not run,
        // and no message holds one id twice.
        UnansweredCase{
            "ContinuationRepeatsTheCutCallsId",
            {user("q"), assistant({text("a"), call("c0")}), assistant({call("c0")}), result("c0")},
            R"([{"content":"q","role":"user"},{"content":"a","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c0","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c0"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c0","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"c0"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"a"},)"
            R"({"type":"tool_use","id":"c0","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c0","content":"NOT_RUN","is_error":true}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c0","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c0","content":"r"}]}])"},
        // Cut twice with the same id, then a continuation that says nothing: each cut call gets
        // its own result, and the empty continuation stays with the last of them.
        UnansweredCase{
            "CutTwiceWithOneId",
            {user("q"), assistant({call("c0")}), assistant({call("c0")}), assistant({}), user("next")},
            R"([{"content":"q","role":"user"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c0","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c0"},{"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"read"},"id":"c0","type":"function"}]},)"
            R"({"content":"NOT_RUN","role":"tool","tool_call_id":"c0"},{"content":"next","role":"user"}])",
            R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"c0","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c0","content":"NOT_RUN","is_error":true}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c0","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c0","content":"NOT_RUN","is_error":true},)"
            R"({"type":"text","text":"next"}]}])"}),
    [](const testing::TestParamInfo<UnansweredCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantor
