/*
 * Plays scripted, recorded and deliberately broken answer bodies to the streaming client and
 * compares the items that come out with expected lines of text. A test queues one reply on a
 * shared fake server, opens a stream through the fixture, then pulls items until the stream ends.
 * Scripted bodies are built from small JSON helpers and compared item by item; recorded ones are
 * folded by summarize into one line per block, error or ending, with the order of items checked on
 * the way. The reply must be queued before the request goes out, and a test that counts warnings
 * must start its log capture before opening the stream.
 */
#include "vantor/anthropic/stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "anthropic_fake.hpp"
#include "platform/log.hpp"

namespace vantor::anthropic {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_fake::provider;
using testing_items::drain;
using testing_items::server;

namespace fs = std::filesystem;

class AnthropicStreamTest : public ::testing::Test {
 protected:
  // SetUp and open reach the same server through server(), so what an earlier test left there is
  // reset before a new reply is queued.
  void SetUp() override { server().reset(); }

  // Queues the reply, sends the hello request and hands over the stream. The checks are EXPECTs
  // because gtest's ASSERT macros need a function returning void; a failed open therefore gives
  // null, and callers must ASSERT the pointer before draining it.
  std::unique_ptr<EventStream> open(const json& reply, AnthropicProviderBuilder builder = AnthropicProviderBuilder(
                                                           testing_fake::kApiKey)) {
    server().enqueue(reply);
    // No deadline is set, so a stalled body has to be ended by the read time-out or the token,
    // which is what the break tests exercise.
    auto opened = provider(std::move(builder))->chat_stream(testing_fake::hello_request(), token, platform::kNoDeadline);
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return nullptr;
    EXPECT_EQ(opened->status, 200);
    // This holds for bodies without a message_start too, even an empty one, so the model here does
    // not depend on that event.
    EXPECT_EQ(opened->model, "claude-test");
    EXPECT_EQ(opened->extra, "");
    return std::move(opened->stream);
  }

  // Shared by the request and, in the break test, by the drain loop and the cancelling thread.
  platform::CancellationToken token;
};

// ---- scripted event sequences

json event(json data) { return {{"data", std::move(data)}}; }

// The four opening counts differ from one another so that a mix-up shows in the expected line,
// which reads input/output/cache read/cache creation/thinking. The opening output count of 1 is
// not carried into the result: with no later usage the answer ends as 11/0/3/2/0. Passing nullptr
// sends a null usage, which counts as 0/0/0/0/0.
json message_start(json usage = {{"input_tokens", 11},
                                 {"output_tokens", 1},
                                 {"cache_read_input_tokens", 3},
                                 {"cache_creation_input_tokens", 2}}) {
  return event({{"type", "message_start"},
                {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                             {"model", "claude-test"}, {"stop_reason", nullptr}, {"usage", usage}}}});
}

// The index is the wire index, which the client does not pass on. It numbers blocks from 0 as they
// open, so wire blocks 5 and 9 come out as 0 and 1. A block of an unknown kind takes no number:
// after text block 0 and an unknown block 1, wire block 2 comes out as 1.
json block_start(int index, json block) {
  return event({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}
json text_start(int index) { return block_start(index, {{"type", "text"}, {"text", ""}}); }
// Builds a delta of whatever type the caller gives, known or not. An unknown type inside a text
// block is a decode error, while inside an unknown block it is dropped silently. The expected
// error ends in column 76, the length of that event written compactly, so changing the event's
// fields shifts the number.
json delta(int index, json delta) {
  return event({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}
// The client gives a delta to the newest open block rather than to the one its index names: with
// text block 0 and thinking block 1 open, a text delta sent for 0 comes out as "TextDelta 1". With
// no block open it yields nothing.
json text_delta(int index, std::string text) { return delta(index, {{"type", "text_delta"}, {"text", text}}); }
// A stop with no block open yields nothing. For a thinking block the stop item carries the last
// signature received, so "sig-1" followed by "sig-2" gives "BlockStop 0 sig-2".
json block_stop(int index) { return event({{"type", "content_block_stop"}, {"index", index}}); }
// The default usage holds an output count alone and is merged into the opening counts: 11/1/3/2
// and then 6 gives 11/6/3/2/0. Without a message_start, an input count sent here is used, as in
// 4/6/0/0/0. A null stop reason does not clear an earlier one, so "max_tokens" survives a later
// null.
json message_delta(json stop_reason, json usage = {{"output_tokens", 6}}) {
  return event({{"type", "message_delta"},
                {"delta", {{"stop_reason", std::move(stop_reason)}, {"stop_sequence", nullptr}}},
                {"usage", std::move(usage)}});
}
// Completes the answer. Blocks still open are closed first, oldest first, and then MessageEnd
// follows, with Other(unknown) if no stop reason came. A body that ends without this event yields
// a "stream incomplete" error in place of MessageEnd, even when a stop reason was already
// received.
json message_stop() { return event({{"type", "message_stop"}}); }
// Yields no item but counts as a received chunk, as do unknown events and data that is not JSON.
// The case with a ping and "not json" therefore reports 7 chunks for its 7 events.
json ping() { return event({{"type", "ping"}}); }
// An error inside the body becomes an error item and does not end the stream; later events are
// still read. The type picks the error: overloaded_error and rate_limit_error have their own
// forms, and api_error is reported as a provider error under its own name.
json error_event(std::string type, std::string message) {
  return event({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// One scripted body and the complete list of items it must yield.
struct SequenceCase {
  // Becomes part of the gtest name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  // A JSON array of events in sending order. An empty body has to be written json::array(),
  // because empty braces would make a JSON null.
  json events;
  std::vector<std::string> items;  // described as in stream_items.hpp
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside the fixture's own.
class AnthropicStreamSequenceTest : public AnthropicStreamTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(AnthropicStreamSequenceTest, YieldsTheItemsOfTheEvents) {
  auto stream = open({{"events", GetParam().events}});
  // Fatal, because the next line dereferences the pointer.
  ASSERT_TRUE(stream);
  // Comparing whole lists also catches extra, repeated or reordered items.
  EXPECT_EQ(drain(*stream), GetParam().items);
}

// The cases cover complete answers, block numbering, errors in mid-stream, unknown events and
// usage counts. An expected line such as "MessageEnd EndTurn 11/6/3/2/4" combines the opening 11,
// 3 and 2 with the 6 output and 4 thinking tokens of message_delta. When the output count is past
// the limit, its thinking count goes as well: 4000000000 with 20 thinking tokens ends as
// 11/0/3/2/0, while 1024 is kept.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AnthropicStreamSequenceTest,
    ::testing::Values(
        SequenceCase{"CompleteTextAnswerWithOutputOnlyUsage",
                     {message_start(), text_start(0), text_delta(0, "Hel"), text_delta(0, "lo"), block_stop(0),
                      message_delta("end_turn"), message_stop()},
                     {"BlockStart 0 Text", "TextDelta 0 Hel", "TextDelta 0 lo", "BlockStop 0", "MessageEnd EndTurn 11/6/3/2/0"}},
        SequenceCase{"ThinkingKeepsItsLastSignature",
                     {message_start(), block_start(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
                      delta(0, {{"type", "thinking_delta"}, {"thinking", "Let me"}}),
                      delta(0, {{"type", "signature_delta"}, {"signature", "sig-1"}}),
                      delta(0, {{"type", "signature_delta"}, {"signature", "sig-2"}}), block_stop(0),
                      message_delta("end_turn", {{"output_tokens", 6}, {"output_tokens_details", {{"thinking_tokens", 4}}}}),
                      message_stop()},
                     {"BlockStart 0 Thinking", "ThinkingDelta 0 Let me", "BlockStop 0 sig-2", "MessageEnd EndTurn 11/6/3/2/4"}},
        SequenceCase{"ToolInputFragmentsAsReceived",
                     {message_start(),
                      block_start(0, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", json::object()}}),
                      delta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"ci"}}),
                      delta(0, {{"type", "input_json_delta"}, {"partial_json", "ty\": \"Paris\"}"}}), block_stop(0),
                      message_delta("tool_use"), message_stop()},
                     {"BlockStart 0 ToolUse(toolu_1, get_weather)", "ToolInputDelta 0 {\"ci", "ToolInputDelta 0 ty\": \"Paris\"}",
                      "BlockStop 0", "MessageEnd ToolUse 11/6/3/2/0"}},
        SequenceCase{"BlocksNumberedInOpeningOrderWhateverTheWireIndex",
                     {message_start(), text_start(5), text_delta(5, "a"), block_stop(5), text_start(9), text_delta(9, "b"),
                      block_stop(9), message_delta("end_turn"), message_stop()},
                     {"BlockStart 0 Text", "TextDelta 0 a", "BlockStop 0", "BlockStart 1 Text", "TextDelta 1 b", "BlockStop 1",
                      "MessageEnd EndTurn 11/6/3/2/0"}},
        SequenceCase{"MessageStopClosesOpenBlocksOldestFirst",
                     {message_start(), text_start(0), block_start(1, {{"type", "thinking"}, {"thinking", ""}}),
                      text_delta(0, "to the newest"), delta(1, {{"type", "signature_delta"}, {"signature", "sig"}}),
                      message_stop()},
                     {"BlockStart 0 Text", "BlockStart 1 Thinking", "TextDelta 1 to the newest", "BlockStop 0",
                      "BlockStop 1 sig", "MessageEnd Other(unknown) 11/0/3/2/0"}},
        SequenceCase{"BodyEndsWithoutMessageStop",
                     {message_start(), ping(), text_start(0), text_delta(0, "x"), event("not json"), block_stop(0),
                      message_delta("max_tokens")},
                     {"BlockStart 0 Text", "TextDelta 0 x", "error: decode error: expected ident at line 1 column 2",
                      "BlockStop 0", "error: stream incomplete: 7 chunks received, finish_reason=Some(\"max_tokens\")"}},
        SequenceCase{"ErrorEventsNameTheirErrorAndTheStreamGoesOn",
                     {message_start(), error_event("overloaded_error", "Overloaded"),
                      error_event("rate_limit_error", "Slow down"), error_event("api_error", "Internal server error"),
                      message_stop()},
                     {"error: server overloaded (retry after None): Overloaded",
                      "error: rate limited (retry after None): Slow down",
                      "error: provider error api_error: Internal server error", "MessageEnd Other(unknown) 11/0/3/2/0"}},
        SequenceCase{"OverloadedMidAnswer",
                     {message_start(), text_start(0), text_delta(0, "a"), error_event("overloaded_error", "Overloaded")},
                     {"BlockStart 0 Text", "TextDelta 0 a", "error: server overloaded (retry after None): Overloaded",
                      "error: stream incomplete: 4 chunks received, finish_reason=None"}},
        SequenceCase{"UnknownEventTypesSkippedButCounted",
                     {message_start(), event({{"type", "content_block_annotation"}, {"index", 0}}),
                      event({{"type", "future_event"}})},
                     {"error: stream incomplete: 3 chunks received, finish_reason=None"}},
        SequenceCase{"UnknownBlockKindAbsorbedWithItsDeltas",
                     {message_start(), text_start(0), text_delta(0, "a"), block_stop(0),
                      block_start(1, {{"type", "server_tool_use"}, {"id", "srv_1"}, {"name", "web_search"}, {"input", json::object()}}),
                      delta(1, {{"type", "input_json_delta"}, {"partial_json", "{}"}}),
                      delta(1, {{"type", "compaction_delta"}, {"content", "summary"}}), block_stop(1), text_start(2),
                      text_delta(2, "b"), block_stop(2), message_delta("end_turn"), message_stop()},
                     {"BlockStart 0 Text", "TextDelta 0 a", "BlockStop 0", "BlockStart 1 Text", "TextDelta 1 b", "BlockStop 1",
                      "MessageEnd EndTurn 11/6/3/2/0"}},
        SequenceCase{"UnknownDeltaTypeInAKnownBlockIsADecodeError",
                     {message_start(), text_start(0), delta(0, {{"type", "compaction_delta"}}), block_stop(0),
                      message_delta("end_turn"), message_stop()},
                     {"BlockStart 0 Text",
                      "error: decode error: unknown variant `compaction_delta`, expected one of `text_delta`, "
                      "`input_json_delta`, `thinking_delta`, `signature_delta` at line 1 column 76",
                      "BlockStop 0", "MessageEnd EndTurn 11/6/3/2/0"}},
        SequenceCase{"DeltaAndStopWithoutOpenBlockYieldNothing",
                     {message_start(), text_delta(0, "lost"), block_stop(0), message_delta("end_turn"), message_stop()},
                     {"MessageEnd EndTurn 11/6/3/2/0"}},
        SequenceCase{"RedactedThinkingOpensABlockWithItsData",
                     {message_start(), block_start(0, {{"type", "redacted_thinking"}, {"data", "opaque"}}), block_stop(0),
                      message_delta("end_turn"), message_stop()},
                     {"BlockStart 0 RedactedThinking(opaque)", "BlockStop 0", "MessageEnd EndTurn 11/6/3/2/0"}},
        // A local server often leaves out message_start when the answer begins in another script.
        SequenceCase{"NoMessageStartCountsWhatMessageDeltaReports",
                     {text_start(0), block_stop(0), message_delta("end_turn", {{"input_tokens", 4}, {"output_tokens", 6}}),
                      message_stop()},
                     {"BlockStart 0 Text", "BlockStop 0", "MessageEnd EndTurn 4/6/0/0/0"}},
        SequenceCase{"NoMessageStartAndAnOutputOnlyUsage",
                     {text_start(0), block_stop(0), message_delta("end_turn"), message_stop()},
                     {"BlockStart 0 Text", "BlockStop 0", "MessageEnd EndTurn 0/6/0/0/0"}},
        SequenceCase{"UsageLeftOutOfBothIsNoCountAndTheAnswerGoesThrough",
                     {message_start(nullptr), text_start(0), text_delta(0, "a"), block_stop(0),
                      event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}), message_stop()},
                     {"BlockStart 0 Text", "TextDelta 0 a", "BlockStop 0", "MessageEnd EndTurn 0/0/0/0/0"}},
        // The request asks for at most 1,024 tokens: an output count past it is no count, at the limit one.
        SequenceCase{"AnOutputCountPastTheAnswerLimitIsNoCount",
                     {message_start(), text_start(0), block_stop(0),
                      message_delta("end_turn", {{"output_tokens", 4000000000U}, {"output_tokens_details",
                                                                                 {{"thinking_tokens", 20}}}}),
                      message_stop()},
                     {"BlockStart 0 Text", "BlockStop 0", "MessageEnd EndTurn 11/0/3/2/0"}},
        SequenceCase{"AnOutputCountAtTheAnswerLimitStands",
                     {message_start(), text_start(0), block_stop(0),
                      message_delta("max_tokens", {{"output_tokens", 1024}}), message_stop()},
                     {"BlockStart 0 Text", "BlockStop 0", "MessageEnd MaxTokens 11/1024/3/2/0"}},
        SequenceCase{"MessageDeltaWithoutUsageLeavesTheOpeningCounts",
                     {message_start(), text_start(0), block_stop(0),
                      event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}), message_stop()},
                     {"BlockStart 0 Text", "BlockStop 0", "MessageEnd EndTurn 11/0/3/2/0"}},
        SequenceCase{"LastStopReasonSurvivesALaterDeltaWithout",
                     {message_start(), message_delta("max_tokens"), message_delta(nullptr)},
                     {"error: stream incomplete: 3 chunks received, finish_reason=Some(\"max_tokens\")"}},
        SequenceCase{"EmptyBody", json::array(), {"error: stream incomplete: 0 chunks received, finish_reason=None"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a body that breaks off

// The bytes of a recorded stream.
std::string recorded_body(const std::string& name) {
  // Binary mode keeps the bytes as stored, since callers use positions in this text as byte
  // offsets into the same recording on the server. A file that cannot be opened gives an empty
  // string rather than an error.
  std::ifstream file(fs::path(KORVO_SOURCE_DIR) / "tests/fixtures/recorded-streams/anthropic-messages" / name,
                     std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The body is closed after its last text delta. The six chunks received give four items, since two
// of the events yield none, and the loss itself shows as one error item and one log record.
TEST_F(AnthropicStreamTest, DroppedConnectionIsOneWarningAndOneStreamIncomplete) {
  // The cut falls where an event begins, so the chunk count does not depend on how half an event
  // is treated.
  const std::size_t cut = recorded_body("basic.sse").find("event: content_block_stop");
  // Started before the stream is opened, so a warning logged while opening would also break the
  // count of one below.
  platform::log::Capture capture;
  auto stream = open({{"recorded", "anthropic-messages/basic.sse"}, {"close_at", cut}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(drain(*stream), (std::vector<std::string>{"BlockStart 0 Text", "TextDelta 0 Hello", "TextDelta 0  there",
                                                      "TextDelta 0 !",
                                                      "error: stream incomplete: 6 chunks received, finish_reason=None"}));

  const auto records = capture.records();
  // Fatal, because records[0] is read next.
  ASSERT_EQ(records.size(), 1u);
  const auto& warning = records[0];
  EXPECT_EQ(warning.level, platform::log::Level::Warn);
  EXPECT_EQ(warning.target, "vantor::anthropic::stream");
  EXPECT_EQ(warning.message(), "SSE stream errored mid-flight; reporting StreamIncomplete");
  // Collected by name so that the checks do not depend on the order in which the fields were
  // logged.
  std::map<std::string, std::string> fields;
  for (const auto& field : warning.fields) fields[field.name] = platform::log::render_value(field.value);
  // Must come before the lookups below: operator[] on a map inserts an absent key, which would
  // hide a field that was not logged.
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_FALSE(fields["error"].empty());
  EXPECT_EQ(fields["received_chunks"], "6");
  // The error text comes from the failed transfer, so all fields are searched to make sure that
  // the API key was not logged with it.
  for (const auto& [name, value] : fields) EXPECT_EQ(value.find(testing_fake::kApiKey), std::string::npos) << name;
}

// One way for a body to break off, with the items and the number of warnings expected.
struct BreakCase {
  const char* name;
  // Passed to the fake server as it stands, including where the body stalls and for how long.
  json reply;
  // When empty, the builder keeps its own default time-out.
  std::optional<std::chrono::milliseconds> read_timeout;
  bool cancel_while_waiting;
  std::vector<std::string> items;
  // A break the caller made by cancelling is no failure to warn of.
  std::size_t warnings = 1;
};

class AnthropicStreamBreakTest : public AnthropicStreamTest, public ::testing::WithParamInterface<BreakCase> {};

// Runs a break under log capture and compares both the items and the number of records, so that a
// break the caller asked for can be told from a failure.
TEST_P(AnthropicStreamBreakTest, EndsWithOneStreamIncomplete) {
  const auto& c = GetParam();
  AnthropicProviderBuilder builder(testing_fake::kApiKey);
  // The setter is called on an rvalue, so its result is assigned back to the builder.
  if (c.read_timeout) builder = std::move(builder).read_timeout(*c.read_timeout);
  platform::log::Capture capture;
  auto stream = open(c.reply, std::move(builder));
  ASSERT_TRUE(stream);
  // Declared outside the if so that the thread is not joined before draining starts. It is also
  // declared after the stream and the capture, so at the end of the test it is joined before
  // either is destroyed.
  std::jthread canceller;
  if (c.cancel_while_waiting) {
    // The thread holds its own copy of the token. Cancelling that copy has to reach the one given
    // to drain, so the case relies on copies sharing their state.
    canceller = std::jthread([token = token] {
      // Leaves time for the items sent ahead of the stall to be read, so that the cancel arrives
      // while the client is waiting for more bytes.
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
  }
  // The token is passed here so that cancelling interrupts the wait inside the stream.
  EXPECT_EQ(drain(*stream, token), c.items);
  EXPECT_EQ(capture.records().size(), c.warnings);
}

// Where the second text delta of basic.sse starts.
const std::size_t kAfterFirstDelta = [] {
  const std::string body = recorded_body("basic.sse");
  // The inner find gives the first delta; starting one byte after it makes the outer find give the
  // second. A body stalled at this offset has delivered exactly one text delta.
  return body.find("event: content_block_delta", body.find("event: content_block_delta") + 1);
}();

// Two cases stall the same recording for 60 seconds after its first delta. A 300 ms read time-out
// ends one, and a cancel after about 300 ms ends the other. Both report 4 chunks, but the
// cancelled one expects no warning. In the last case the ping counts as one chunk, and the event
// with the invalid byte ends the stream without being counted.
INSTANTIATE_TEST_SUITE_P(
    Breaks, AnthropicStreamBreakTest,
    ::testing::Values(
        BreakCase{"BodyStallsLongerThanTheReadTimeOut",
                  {{"recorded", "anthropic-messages/basic.sse"}, {"stall", {{"at", kAfterFirstDelta}, {"seconds", 60}}}},
                  300ms,
                  false,
                  {"BlockStart 0 Text", "TextDelta 0 Hello",
                   "error: stream incomplete: 4 chunks received, finish_reason=None"}},
        BreakCase{"CancelledWhileWaiting",
                  {{"recorded", "anthropic-messages/basic.sse"}, {"stall", {{"at", kAfterFirstDelta}, {"seconds", 60}}}},
                  std::nullopt,
                  true,
                  {"BlockStart 0 Text", "TextDelta 0 Hello",
                   "error: stream incomplete: 4 chunks received, finish_reason=None"},
                  0},
        BreakCase{"BytesThatAreNotUtf8",
                  // data: {"type":"ping"}, a blank line, then "data: \xff" and a blank line
                  {{"body_base64", "ZGF0YTogeyJ0eXBlIjoicGluZyJ9CgpkYXRhOiD/Cgo="}, {"headers", {{"content-type", "text/event-stream"}}}},
                  std::nullopt,
                  false,
                  {"error: stream incomplete: 1 chunks received, finish_reason=None"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- recorded service streams

// What a stream's items add up to: each block's text or input when it stops, the end of the
// answer and every error, in order. Items that break the stream's order fail the test.
std::vector<std::string> summarize(EventStream& stream) {
  // A block that has started but not stopped: its label, and the text or tool input gathered so
  // far.
  struct Open {
    std::string head;
    std::string text;
  };
  // Keyed by block number and emptied as blocks stop, so it must be empty when the answer ends.
  std::map<std::size_t, Open> open;
  // Keeps the numbers of closed blocks too, so that a number used again after its block stopped is
  // noticed.
  std::set<std::size_t> seen;
  std::vector<std::string> lines;
  bool ended = false;
  platform::CancellationToken token;
  // The outer optional is empty when the stream is over; the inner value is either an event or an
  // error.
  while (auto item = stream.next(token)) {
    EXPECT_FALSE(ended) << "an item after MessageEnd";
    // An error adds a line and reading goes on, since more items may follow it.
    if (!*item) {
      lines.push_back("error: " + item->error().to_string());
      continue;
    }
    std::visit(platform::Overloaded{
                   [&](const StreamEvent::BlockStart& start) {
                     EXPECT_TRUE(seen.insert(start.index).second) << "block number reused: " << start.index;
                     // The number was inserted just above, so the first block must be 0 with one
                     // number seen, the second 1 with two, and so on without gaps.
                     EXPECT_EQ(start.index, seen.size() - 1) << "blocks numbered out of order";
                     const std::string head = std::visit(
                         platform::Overloaded{
                             [](const ContentKind::Text&) { return std::string("text"); },
                             [](const ContentKind::Thinking&) { return std::string("thinking"); },
                             [](const ContentKind::ToolUse& tool) { return "tool_use " + tool.id + " " + tool.name; },
                             [](const ContentKind::RedactedThinking& redacted) {
                               return "redacted_thinking " + redacted.data;
                             },
                         },
                         start.kind.value);
                     // Deltas append to this entry through at(), which throws for a block that is
                     // not open, and gtest reports the exception as a failure.
                     open[start.index] = {std::to_string(start.index) + " " + head, ""};
                   },
                   [&](const StreamEvent::TextDelta& d) { open.at(d.index).text += d.text; },
                   [&](const StreamEvent::ThinkingDelta& d) { open.at(d.index).text += d.text; },
                   [&](const StreamEvent::ToolInputDelta& d) { open.at(d.index).text += d.text; },
                   [&](const StreamEvent::BlockStop& stop) {
                     // Removes the block while keeping its contents for the line below, so a later
                     // delta or a second stop for the same number fails.
                     auto block = open.extract(stop.index);
                     // Inside a lambda, ASSERT leaves the lambda alone: the failure is recorded
                     // and the loop goes on with the next item.
                     ASSERT_FALSE(block.empty()) << "stop of a block that is not open: " << stop.index;
                     // Lines are added as blocks stop, so overlapping blocks would be listed in
                     // closing order.
                     lines.push_back(block.mapped().head + ": " + block.mapped().text +
                                     (stop.signature ? " [" + *stop.signature + "]" : ""));
                   },
                   [&](const StreamEvent::MessageEnd& end) {
                     EXPECT_TRUE(open.empty()) << "MessageEnd with blocks open";
                     lines.push_back("end " + testing_items::describe_stop(end.stop_reason) + " " +
                                     testing_items::describe_usage(end.usage));
                     ended = true;
                   },
               },
               (*item)->value);
  }
  return lines;
}

// The expected summary of each recording by file name. The replay test, its list of parameters and
// the directory check all read this table, so a new recording needs an entry here and nothing
// else. "0 text: " with nothing after it means a block that opened and closed without text.
const std::map<std::string, std::vector<std::string>>& recorded_expectations() {
  // Built on the first call, which makes it usable while gtest is still collecting test
  // parameters.
  static const std::map<std::string, std::vector<std::string>> expected = {
      {"basic.sse", {"0 text: Hello there!", "end EndTurn 11/6/0/0/0"}},
      // The compaction block is skipped with its delta, of a type this client cannot read.
      {"compaction.sse", {"0 text: Hello there!", "end EndTurn 30/8/0/0/0"}},
      {"extra_fields.sse", {"0 text: Hello!", "end EndTurn 11/3/0/0/0"}},
      {"fallback.sse", {"0 text: Hello there!", "end EndTurn 25/8/0/0/0"}},
      {"fallback_credit.sse", {"0 text: Hello there!", "end EndTurn 25/8/0/0/0"}},
      {"incomplete_partial_json.sse",
       {"0 text: I'll create a comprehensive tax guide for someone with multiple W2s and save it in a file called "
        "taxes.txt. Let me do that for you now.",
        "1 tool_use toolu_01EKqbqmZrGRXy18eN7m9kvY make_file: {\"filename\": \"taxes.txt\", \"lines_of_text\": [\n"
        "\"# COMPREHENSIVE TAX GUIDE FOR INDIVIDUALS WITH MULTIPLE W-2s\",\n\"\",\n\"## INTRODUCTION\",\n\"\",\n"
        "\"Filing taxes",
        "end MaxTokens 450/124/0/0/0"}},
      {"out_of_order.sse", {"0 text: ", "end Other(unknown) 11/0/0/0/0"}},
      {"refusal.sse", {"0 text: ", "end ContentFilter 20/0/0/0/0"}},
      {"server_tool_use.sse", {"0 text: Let me search for that.", "end EndTurn 42/40/0/0/0"}},
      {"tool_use.sse",
       {"0 text: I'll check the current weather in Paris for you.",
        "1 tool_use toolu_01NRLabsLyVHZPKxbKvkfSMn get_weather: {\"location\": \"Paris\"}", "end ToolUse 377/65/0/0/0"}},
      {"tool_use_invalid_json.sse",
       {"0 text: I'll check the current weather in Paris for you.",
        "1 tool_use toolu_01NRLabsLyVHZPKxbKvkfSMn get_weather: {\"location\": \"Paris\", \"unit\": celsius}",
        "end ToolUse 377/65/0/0/0"}},
      // The opening message has no usage; the input count comes from message_delta.
      {"usage_omitted.sse", {"0 text: Hello", "end EndTurn 12/6/0/0/0"}},
  };
  return expected;
}

class RecordedAnthropicStreamTest : public AnthropicStreamTest, public ::testing::WithParamInterface<std::string> {};

// Replays a recording and compares its summary with the table. The parameter is both the file name
// and the key.
TEST_P(RecordedAnthropicStreamTest, YieldsWhatTheStreamHolds) {
  // Cut into small pieces, so that events also arrive split.
  auto stream = open({{"recorded", "anthropic-messages/" + GetParam()}, {"chunk_size", 13}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(summarize(*stream), recorded_expectations().at(GetParam()));
}

// Follows the map's key order, so the tests are registered in alphabetical order of file name.
std::vector<std::string> recorded_names() {
  std::vector<std::string> names;
  for (const auto& [name, lines] : recorded_expectations()) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Recorded, RecordedAnthropicStreamTest, ::testing::ValuesIn(recorded_names()),
                         [](const auto& info) {
                           // Gtest names may not contain a dot, so the extension is cut off;
                           // underscores go as well. For example, "tool_use.sse" becomes
                           // "tooluse". File names must still differ after this.
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::erase(name, '_');
                           return name;
                         });

// Checks from the directory towards the table: a recording added without an expectation would
// otherwise simply not be run.
TEST(RecordedAnthropicStreams, EveryRecordingIsReplayed) {
  for (const auto& entry :
       fs::directory_iterator(fs::path(KORVO_SOURCE_DIR) / "tests/fixtures/recorded-streams/anthropic-messages")) {
    EXPECT_TRUE(recorded_expectations().contains(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
}  // namespace vantor::anthropic
