/*
 * Plays scripted server-sent events from a local server into the OpenAI provider and compares the
 * items its stream yields, each written as a line of text, with an expected list. The helpers
 * build the JSON of single events. The fixture queues them as one reply, opens a chat stream at
 * the server's address and drains it, so a reply has to be queued before the request that fetches
 * it. In a MessageEnd line the first two numbers are prompt and completion tokens and the last is
 * reasoning tokens.
 */
#include "vantor/openai/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.hpp"
#include "stream_items.hpp"
#include "support/case_names.hpp"
#include "vantor/openai/client.hpp"

namespace vantor::openai {
namespace {

using nlohmann::json;
using testing_items::server;
using Items = std::vector<std::string>;

// Wraps one delta in an event with a single choice at index 0. A null finish_reason, the default,
// means the answer is still running; "stop", "length" or "tool_calls" gives the reason it ended.
// The delta sits under "choices", which stays an array so that a test can push a second choice
// onto it.
json chunk(json delta, json finish_reason = nullptr) {
  return {{"data",
           {{"id", "chatcmpl-s"},
            {"object", "chat.completion.chunk"},
            {"model", "gpt-test"},
            {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}}}}}};
}

// The closing event with the token counts and no choices, so it can end an answer but adds no
// content. The empty list has to be spelled json::array(), because an empty pair of braces would
// not make an array in nlohmann::json.
json usage_chunk(int prompt, int completion) {
  return {{"data", {{"choices", json::array()}, {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}}}};
}

// Pieces of one tool call are matched by this index, so a test gives the same index to each piece
// of a call and may leave out the id and the name after the first.
json tool_piece(int index, json fields) {
  fields["index"] = index;
  return fields;
}

// The data here is a string, which the server sends as bare text and not as quoted JSON. It is the
// marker that closes an answer.
const json kDone = {{"data", "[DONE]"}};

// The model asked for differs from the "gpt-test" that the chunks carry, so a test can tell which
// of the two names the opened stream reports.
ChatRequest hello_request() {
  return ChatRequestBuilder("gpt-asked").messages({Message::User{{RequestContent::Text{"hi"}}}}).max_tokens(64).build();
}

class OpenAIStreamTest : public ::testing::Test {
 protected:
  // The server is shared, so it is reset before each test and a reply left over from another test
  // cannot answer this one's request.
  void SetUp() override { server().reset(); }

  // The items the provider makes of these server-sent events.
  Items stream_of(json events, OpenAIProviderBuilder builder = OpenAIProviderBuilder("key")) {
    // Builds a reply that has events and nothing else. Tests that also cut the body short call
    // stream_reply with the whole reply object.
    return stream_reply({{"events", std::move(events)}}, std::move(builder));
  }

  // Queues the reply, opens the stream and drains it to its end. A failure to open comes back as a
  // one-item list, so the comparison in the test prints the reason instead of reading a stream
  // that is not there. The pointer from build() is a temporary that is gone before drain starts,
  // so the stream must keep working without it.
  Items stream_reply(json reply, OpenAIProviderBuilder builder = OpenAIProviderBuilder("key")) {
    server().enqueue(reply);
    auto opened = std::move(builder).base_url(server().url()).build()->chat_stream(hello_request(), token,
                                                                                     platform::kNoDeadline);
    if (!opened) return {"open failed: " + opened.error().to_string()};
    return testing_items::drain(*opened->stream);
  }

  // Stays uncancelled in these tests; the cancellation test makes a second token for the read it
  // breaks off.
  platform::CancellationToken token;
};

// The "stop" chunk alone does not close the block: the end waits for the usage chunk, so that
// MessageEnd can carry 10 and 2. The "[DONE]" that follows then finds the answer already ended and
// yields no second MessageEnd.
TEST_F(OpenAIStreamTest, TextAnswerEndsAtTheUsageChunkAndDoneAddsNothing) {
  server().enqueue({{"events", {chunk({{"content", "Hel"}}), chunk({{"content", "lo"}}), chunk(json::object(), "stop"),
                                usage_chunk(10, 2), kDone}}});
  auto opened = OpenAIProviderBuilder("key").base_url(server().url()).build()->chat_stream(hello_request(), token,
                                                                                            platform::kNoDeadline);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  // The name from the request is reported, not the "gpt-test" of the chunks.
  EXPECT_EQ(opened->model, "gpt-asked");
  EXPECT_EQ(opened->extra, "");
  EXPECT_EQ(testing_items::drain(*opened->stream),
            (Items{"BlockStart 0 Text", "TextDelta 0 Hel", "TextDelta 0 lo", "BlockStop 0", "MessageEnd EndTurn 10/2/0/0/0"}));
}

// With a finish reason seen but no counts, "[DONE]" is what closes the block and ends the message.
TEST_F(OpenAIStreamTest, WithoutUsageDoneEndsTheAnswerWithZeroCounts) {
  EXPECT_EQ(stream_of({chunk({{"content", "Hel"}}), chunk({{"content", "lo"}}), chunk(json::object(), "stop"), kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 Hel", "TextDelta 0 lo", "BlockStop 0", "MessageEnd EndTurn 0/0/0/0/0"}));
}

// Text in the finishing chunk is still delivered before the block stops, and "length" becomes
// MaxTokens. The one reasoning token shows up as the last number of 3/1/0/0/1 and is not taken off
// the completion count.
TEST_F(OpenAIStreamTest, FinishReasonAndUsageInOneChunk) {
  json last = chunk({{"content", "b"}}, "length");
  last["data"]["usage"] = {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"completion_tokens_details", {{"reasoning_tokens", 1}}}};
  EXPECT_EQ(stream_of({chunk({{"content", "a"}}), last, kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "TextDelta 0 b", "BlockStop 0", "MessageEnd MaxTokens 3/1/0/0/1"}));
}

class OpenAIReasoningStreamTest : public OpenAIStreamTest, public ::testing::WithParamInterface<bool> {};

// Both field names, "reasoning_content" and "reasoning", feed the same Thinking block, and an
// empty piece still yields a delta. Block numbers follow the order of opening: with reasoning
// read, the text is block 1; with it ignored, no block is spent on it and the text is block 0. The
// Thinking block is not stopped when the text begins; both stop together at the end, in number
// order.
TEST_P(OpenAIReasoningStreamTest, ReasoningOpensItsBlockFirstOnlyWhenRead) {
  const json events = {chunk({{"reasoning_content", "hm"}}), chunk({{"reasoning", ""}}), chunk({{"content", "A"}}),
                       chunk(json::object(), "stop"), usage_chunk(1, 1), kDone};
  const Items items = stream_of(events, OpenAIProviderBuilder("key").parse_reasoning_content(GetParam()));
  if (GetParam()) {
    EXPECT_EQ(items, (Items{"BlockStart 0 Thinking", "ThinkingDelta 0 hm", "ThinkingDelta 0 ", "BlockStart 1 Text",
                            "TextDelta 1 A", "BlockStop 0", "BlockStop 1", "MessageEnd EndTurn 1/1/0/0/0"}));
  } else {
    EXPECT_EQ(items, (Items{"BlockStart 0 Text", "TextDelta 0 A", "BlockStop 0", "MessageEnd EndTurn 1/1/0/0/0"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Flag, OpenAIReasoningStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Read" : "Ignored"; });

class OpenAIToleranceTest : public OpenAIStreamTest, public ::testing::WithParamInterface<bool> {};

// Two events cannot be read: the first is not JSON, the second is JSON whose tool_calls is a
// string instead of a list. The second is dropped whole, so its text "a" appears in neither mode.
// Strict mode reports each as an error item and reads on, which is why "b" still arrives.
TEST_P(OpenAIToleranceTest, UnreadableDataIsSkippedOrReportedAndCountedEitherWay) {
  const json events = {{{"data", "keep-alive"}},
                       chunk({{"content", "a"}, {"tool_calls", "x"}}),
                       chunk({{"content", "b"}}),
                       {{"data", {{"error", {{"message", "late"}}}}}}};
  const Items items = stream_of(events, OpenAIProviderBuilder("key").tolerant_keepalive(GetParam()));
  Items expected;
  if (!GetParam()) {
    // Column 52 is the closing quote of "x" in the serialized chunk. nlohmann::json writes object
    // keys in alphabetical order, so the text starts with choices, delta, content, tool_calls. A
    // new key sorting before these, or a longer content, moves the column and changes the expected
    // text.
    expected = {"error: decode error: expected value at line 1 column 1",
                "error: decode error: invalid type: string \"x\", expected a sequence at line 1 column 52"};
  }
  // An error object sent as a chunk is the server's failure of the answer, tolerance or not.
  for (const char* item : {"BlockStart 0 Text", "TextDelta 0 b", "error: provider error error: late"}) {
    expected.push_back(item);
  }
  EXPECT_EQ(items, expected);
}

INSTANTIATE_TEST_SUITE_P(Tolerant, OpenAIToleranceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tolerant" : "Strict"; });

// The provider is built strict, but the flag in the record passed with the request decides: the
// unreadable ": ping" leaves no error item. The record starts from the provider's own defaults, so
// nothing but the tolerance differs.
TEST_F(OpenAIStreamTest, ExtensionRecordForcesTolerance) {
  server().enqueue({{"events", {{{"data", ": ping"}}, chunk({{"content", "a"}}, "stop"), kDone}}});
  auto strict = OpenAIProviderBuilder("key").tolerant_keepalive(false).base_url(server().url()).build();
  OpenAIExt ext = strict->default_ext();
  ext.tolerant_keepalive = true;
  auto opened = strict->chat_stream_native(hello_request(), ext, token, platform::kNoDeadline);
  ASSERT_TRUE(opened);
  EXPECT_EQ(testing_items::drain(*opened->stream),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "BlockStop 0", "MessageEnd EndTurn 0/0/0/0/0"}));
}

// What servers send when an answer fails after its head went out with status 200: the error is
// the answer's end, in the server's words, also where running counts came before it and "[DONE]"
// after it; nothing after it is read.
TEST_F(OpenAIStreamTest, AnErrorObjectEndsTheAnswerAsTheServersFailure) {
  // Adds running counts to a chunk, as some servers do on each one. The parameter hides the chunk
  // helper inside the lambda, so the helper cannot be called there.
  const auto counted = [](json chunk, int completion) {
    chunk["data"]["usage"] = {{"prompt_tokens", 40}, {"completion_tokens", completion}};
    return chunk;
  };
  // Has both a type and a numeric code; the reported error is labelled with the type,
  // "server_error", and not with 500.
  const json crash = {{"data", {{"error", {{"message", "out of memory"}, {"type", "server_error"}, {"code", 500}}}}}};
  EXPECT_EQ(stream_of({counted(chunk({{"content", "the user"}}), 2), counted(chunk({{"content", " wants"}}), 3), crash,
                       kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 the user", "TextDelta 0  wants",
                   "error: provider error server_error: out of memory"}));
  // The text, finish reason and usage after the error would make a complete answer, yet none of it
  // is delivered.
  EXPECT_EQ(stream_of({chunk({{"content", "a"}}), crash, chunk({{"content", "b"}}, "stop"), usage_chunk(1, 1), kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "error: provider error server_error: out of memory"}));
  // Other forms servers use: a numeric code, a bare text, an overload.
  EXPECT_EQ(stream_of({{{"data", {{"error", {{"code", 502}, {"message", "upstream gone"}}}}}}}),
            (Items{"error: provider error 502: upstream gone"}));
  // With neither a type nor a code to name the failure, the label falls back to "error".
  EXPECT_EQ(stream_of({{{"data", {{"error", "model crashed"}}}}}), (Items{"error: provider error error: model crashed"}));
  EXPECT_EQ(stream_of({{{"data", {{"error", {{"type", "overloaded_error"}, {"message", "busy"}}}}}}}),
            (Items{"error: server overloaded (retry after None): busy"}));
  // A null error is none.
  EXPECT_EQ(stream_of({{{"data", {{"error", nullptr}, {"choices", json::array()}}}}, chunk({{"content", "a"}}, "stop"), kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "BlockStop 0", "MessageEnd EndTurn 0/0/0/0/0"}));
}

// The chunk count takes in the "[DONE]" event: one text chunk and "[DONE]" make 2. The second
// "[DONE]" neither raises the count nor repeats the error.
TEST_F(OpenAIStreamTest, IncompleteAnswers) {
  // The body ends after two pieces of text: the block is left open.
  EXPECT_EQ(stream_of({chunk({{"content", "a"}}), chunk({{"content", "b"}})}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "TextDelta 0 b",
                   "error: stream incomplete: 2 chunks received, finish_reason=None"}));
  // "[DONE]" before any finish reason closes the blocks and reports the answer incomplete, once.
  EXPECT_EQ(stream_of({chunk({{"content", "a"}}), kDone, kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "BlockStop 0",
                   "error: stream incomplete: 2 chunks received, finish_reason=None"}));
  // A finish reason without "[DONE]" or usage is not an end either, but it is reported.
  EXPECT_EQ(stream_of({chunk({{"content", "a"}}, "length")}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a",
                   "error: stream incomplete: 1 chunks received, finish_reason=Some(\"length\")"}));
}

TEST_F(OpenAIStreamTest, ConnectionDropAfterTheFinishReasonIsLoggedAndReportedOnce) {
  const json events = {chunk({{"tool_calls", {tool_piece(0, {{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}})}}}),
                       chunk(json::object(), "tool_calls"), usage_chunk(1, 1), kDone};
  // Has to exist before the stream is read, since the warning is logged while draining.
  platform::log::Capture capture;
  // Cut the body in the middle of the usage chunk.
  const std::string first_two = "data: " + events[0]["data"].dump() + "\n\ndata: " + events[1]["data"].dump() + "\n\n";
  // The length of the first two events plus 10 bytes lets through just `data: {"ch` of the usage
  // chunk. This holds as long as first_two is framed exactly as the server writes its events. The
  // finish reason was received, but neither usage nor "[DONE]" followed, so the result is an error
  // after 2 chunks and the tool block stays open.
  const Items items = stream_reply({{"events", events}, {"close_at", first_two.size() + 10}});
  EXPECT_EQ(items, (Items{"BlockStart 0 ToolUse(c1, f)", "ToolInputDelta 0 {}",
                          "error: stream incomplete: 2 chunks received, finish_reason=Some(\"tool_calls\")"}));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].target, "vantor::openai::stream");
  EXPECT_EQ(records[0].message(), "SSE stream errored mid-flight; reporting StreamIncomplete");
  // The position of the fields matters to the checks below. For the error field just the name is
  // compared, so its wording is free to change.
  ASSERT_EQ(records[0].fields.size(), 3u);
  EXPECT_EQ(records[0].fields[1].name, "error");
  EXPECT_EQ(records[0].fields[2].name, "received_chunks");
  EXPECT_EQ(platform::log::render_value(records[0].fields[2].value), "2");
}

// The pieces arrive in the order 1, 0, 1, and each delta must go to the block its index opened.
// Joined per block, the inputs are {"x":1} for block 0 and {"y":2} for block 1. Empty arguments in
// the opening pieces still yield an empty delta.
TEST_F(OpenAIStreamTest, InterleavedToolCallsKeepTheirBlocksByIndex) {
  const json first = {tool_piece(0, {{"id", "c0"}, {"type", "function"}, {"function", {{"name", "a"}, {"arguments", ""}}}}),
                      tool_piece(1, {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "b"}, {"arguments", ""}}}})};
  EXPECT_EQ(stream_of({chunk({{"tool_calls", first}}),
                       chunk({{"tool_calls", {tool_piece(1, {{"function", {{"arguments", "{\"y\""}}}})}}}),
                       chunk({{"tool_calls", {tool_piece(0, {{"function", {{"arguments", "{\"x\":1}"}}}})}}}),
                       chunk({{"tool_calls", {tool_piece(1, {{"function", {{"arguments", ":2}"}}}})}}}),
                       chunk(json::object(), "tool_calls"), usage_chunk(5, 6), kDone}),
            (Items{"BlockStart 0 ToolUse(c0, a)", "ToolInputDelta 0 ", "BlockStart 1 ToolUse(c1, b)",
                   "ToolInputDelta 1 ", "ToolInputDelta 1 {\"y\"", "ToolInputDelta 0 {\"x\":1}", "ToolInputDelta 1 :2}",
                   "BlockStop 0", "BlockStop 1", "MessageEnd ToolUse 5/6/0/0/0"}));
}

// A tool block cannot open before both id and name are known, so earlier arguments are held back.
// Here {"a" and :1 come out joined as one delta once the third piece names the call, and that
// piece's own } follows as a second delta. The call has index 3 but gets block 1, the next number
// after the text.
TEST_F(OpenAIStreamTest, ArgumentsSentBeforeTheCallIsNamedLeadItsInput) {
  EXPECT_EQ(stream_of({chunk({{"content", "x"}}),
                       chunk({{"tool_calls", {tool_piece(3, {{"function", {{"arguments", "{\"a\""}}}})}}}),
                       chunk({{"tool_calls", {tool_piece(3, {{"function", {{"arguments", ":1"}}}})}}}),
                       chunk({{"tool_calls", {tool_piece(3, {{"id", "c3"}, {"function", {{"name", "f"}, {"arguments", "}"}}}})}}}),
                       chunk(json::object(), "tool_calls"), kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 x", "BlockStart 1 ToolUse(c3, f)", "ToolInputDelta 1 {\"a\":1",
                   "ToolInputDelta 1 }", "BlockStop 0", "BlockStop 1", "MessageEnd ToolUse 0/0/0/0/0"}));
  // The id and the name may come in separate pieces too.
  EXPECT_EQ(stream_of({chunk({{"tool_calls", {tool_piece(0, {{"id", "c0"}, {"function", {{"arguments", "{"}}}})}}}),
                       chunk({{"tool_calls", {tool_piece(0, {{"function", {{"name", "f"}}}})}}}),
                       chunk({{"tool_calls", {tool_piece(0, {{"function", {{"arguments", "}"}}}})}}}),
                       chunk(json::object(), "tool_calls"), kDone}),
            (Items{"BlockStart 0 ToolUse(c0, f)", "ToolInputDelta 0 {", "ToolInputDelta 0 }", "BlockStop 0",
                   "MessageEnd ToolUse 0/0/0/0/0"}));
}

TEST_F(OpenAIStreamTest, UsageOnEveryChunkStreamsTheWholeAnswer) {
  // Works on its own copy of the event and puts the counts beside the choices.
  const auto with_usage = [](json event, int completion) {
    event["data"]["usage"] = {{"prompt_tokens", 7}, {"completion_tokens", completion}};
    return event;
  };
  // Usage before a finish reason must not end the answer. Later counts replace earlier ones: 0, 1,
  // 2, 3 and 3 end as 3, not as their sum 9. The finishing chunk and the closing usage chunk
  // together still give one MessageEnd.
  EXPECT_EQ(stream_of({with_usage(chunk({{"role", "assistant"}, {"content", ""}}), 0),
                       with_usage(chunk({{"content", "Hel"}}), 1), with_usage(chunk({{"content", "lo"}}), 2),
                       with_usage(chunk(json::object(), "stop"), 3), usage_chunk(7, 3), kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 ", "TextDelta 0 Hel", "TextDelta 0 lo", "BlockStop 0",
                   "MessageEnd EndTurn 7/3/0/0/0"}));
  // Running counts and a finish reason without a closing usage: "[DONE]" reports the latest counts.
  EXPECT_EQ(stream_of({with_usage(chunk({{"content", "a"}}), 1), chunk(json::object(), "stop"), kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "BlockStop 0", "MessageEnd EndTurn 7/1/0/0/0"}));
  // Running counts and no finish reason: the answer stopped short, whatever "[DONE]" says.
  EXPECT_EQ(stream_of({with_usage(chunk({{"content", "a"}}), 1), with_usage(chunk({{"content", "b"}}), 2), kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "TextDelta 0 b", "BlockStop 0",
                   "error: stream incomplete: 3 chunks received, finish_reason=None"}));
}

// Text after MessageEnd goes to block 0 again without a new BlockStart, and "[DONE]" adds no
// second end. A reader therefore cannot take MessageEnd as the last item.
TEST_F(OpenAIStreamTest, DeltasAfterTheEndReuseTheirBlocks) {
  EXPECT_EQ(stream_of({chunk({{"content", "a"}}, "stop"), usage_chunk(1, 1), chunk({{"content", "b"}}), kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "BlockStop 0", "MessageEnd EndTurn 1/1/0/0/0",
                   "TextDelta 0 b"}));
}

TEST_F(OpenAIStreamTest, ChoicesShareTheOneTextBlockAndTheLastFinishReasonWins) {
  json both = chunk({{"content", "a"}}, "stop");
  // The second choice is read after the first, so its "length" replaces "stop" and the message
  // ends with MaxTokens, while its text joins block 0.
  both["data"]["choices"].push_back({{"index", 1}, {"delta", {{"content", "b"}}}, {"finish_reason", "length"}});
  EXPECT_EQ(stream_of({both, kDone}),
            (Items{"BlockStart 0 Text", "TextDelta 0 a", "TextDelta 0 b", "BlockStop 0", "MessageEnd MaxTokens 0/0/0/0/0"}));
}

TEST_F(OpenAIStreamTest, CancellingTheReaderReportsTheBodyBrokenOff) {
  // The stall is placed at 10, before the first event is whole, so the cancelled read has no chunk
  // to return and the count is 0.
  server().enqueue({{"events", {chunk({{"content", "a"}}), chunk({{"content", "b"}}, "stop"), kDone}},
                    {"stall", {{"at", 10}, {"seconds", 5}}}});
  auto opened = OpenAIProviderBuilder("key").base_url(server().url()).build()->chat_stream(hello_request(), token,
                                                                                            platform::kNoDeadline);
  ASSERT_TRUE(opened);
  platform::CancellationToken cancelled;
  // Cancelled before the read starts, so the result does not depend on timing.
  cancelled.cancel();
  auto item = opened->stream->next(cancelled);
  ASSERT_TRUE(item);
  EXPECT_EQ(testing_items::describe(*item), "error: stream incomplete: 0 chunks received, finish_reason=None");
  // The error is the last item: even a read with the uncancelled token finds the stream ended.
  EXPECT_FALSE(opened->stream->next(token));
}

}  // namespace
}  // namespace vantor::openai
