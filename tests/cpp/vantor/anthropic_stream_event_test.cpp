/*
 * Reads JSON texts into `AnthropicStreamEvent` and checks either the alternative and field values
 * that come out or the exact failure text. Inputs that must read go through `read_as`, which calls
 * `read_ok` and picks out one alternative. Inputs that must fail go through `read_failure`, mostly
 * as rows of the table at the end, which one parameterized test runs. The tests share no state and
 * need no order, since each reads its own literals. Between them they mark where the reader is
 * lenient (unknown events, unknown blocks, absent counts) and where it is strict (deltas, indices,
 * required fields).
 */
#include "vantor/anthropic/stream_event.hpp"

#include <gtest/gtest.h>

#include "reading.hpp"

namespace vantor::anthropic {
namespace {

using vantor::testing::read_failure;
using vantor::testing::read_ok;
using Event = AnthropicStreamEvent;

// Both checks on this path are non-fatal. A text that does not read gives a default event from
// `read_ok`, and a wrong alternative gives a default `Alternative`, so the caller goes on
// comparing against defaults after the failure is recorded. This is why `Alternative` must be
// default constructible. Tests that care only about the kind of event drop the result.
template <class Alternative>
Alternative read_as(std::string_view text) {
  const Event event = read_ok<Event>(text);
  // The number printed is the position in the variant of the alternative that was held, which
  // tells a misrouted tag from a misread field.
  EXPECT_TRUE(std::holds_alternative<Alternative>(event.value)) << text << " held " << event.value.index();
  return std::holds_alternative<Alternative>(event.value) ? std::get<Alternative>(event.value) : Alternative{};
}

// Further keys are ignored only in the object form. The array form of a fieldless event takes no
// elements after the tag, so `["ping",1]` is among the failures below.
TEST(AnthropicStreamEvent, FieldlessEventsIgnoreFurtherKeys) {
  read_as<Event::Ping>(R"({"type":"ping"})");
  read_as<Event::Ping>(R"({"type": "ping","extra":{"a":[1]}})");
  // Here an unrelated key comes before `type`, so the reader cannot decide the event from the
  // first key alone.
  read_as<Event::MessageStop>(R"({"extra":null,"type":"message_stop","amazon-bedrock-invocationMetrics":{}})");
  read_as<Event::Ping>(R"(["ping"])");
  // An ordinary literal rather than a raw one, so that the escapes become real tab, return and
  // newline characters. Whitespace may surround the value, while other text after it fails with
  // "trailing characters".
  read_as<Event::Ping>(" \t\r\n{\"type\":\"ping\"}\n ");
}

TEST(AnthropicStreamEvent, TagMayStandAnywhereAndArraysCarryTagThenFields) {
  EXPECT_EQ(read_as<Event::ContentBlockStop>(R"({"index":2,"type":"content_block_stop"})").index, 2u);
  EXPECT_EQ(read_as<Event::ContentBlockStop>(R"(["content_block_stop",3])").index, 3u);
  // This is 2^64 - 1, the largest u64. Reading the index through a signed integer or a double
  // would lose it.
  EXPECT_EQ(read_as<Event::ContentBlockStop>(R"({"type":"content_block_stop","index":18446744073709551615})").index,
            18446744073709551615u);
}

TEST(AnthropicStreamEvent, MessageStartCarriesTheReply) {
  // The reply holds keys beyond those checked, such as `role` and `service_tier`, and they must
  // not stop the read.
  const auto start = read_as<Event::MessageStart>(
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
      R"("model":"claude","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":11,"output_tokens":1,)"
      R"("cache_read_input_tokens":4,"service_tier":"standard"}}})");
  EXPECT_EQ(start.message.id, "msg_1");
  EXPECT_EQ(start.message.usage.input_tokens, 11u);
  EXPECT_EQ(start.message.usage.cache_read_input_tokens, 4u);

  // With no `usage` key at all the reply still reads and its counts are 0, whereas a reply without
  // `model` fails.
  const auto without_usage =
      read_as<Event::MessageStart>(R"({"type":"message_start","message":{"id":"m","model":"x","content":[]}})");
  EXPECT_EQ(without_usage.message.usage.input_tokens, 0u);
  EXPECT_EQ(without_usage.message.usage.output_tokens, 0u);

  // Inside an event the reply is read from a capture, where a block's tag may be its index.
  const auto indexed = read_as<Event::MessageStart>(
      R"({"type":"message_start","message":{"id":"m","model":"x","usage":[1,2],)"
      R"("content":[{"type":0,"text":"a"},[3,"opaque"]]}})");
  // A fatal assertion, because the next lines index both elements and would run past the end of a
  // shorter list.
  ASSERT_EQ(indexed.message.content.size(), 2u);
  EXPECT_EQ(std::get<AnthropicResponseBlock::Text>(indexed.message.content[0].value).text, "a");
  // The block came as `[3,"opaque"]`: the tag first, here as index 3, then the field in its place.
  EXPECT_EQ(std::get<AnthropicResponseBlock::RedactedThinking>(indexed.message.content[1].value).data, "opaque");
}

TEST(AnthropicStreamEvent, BlockStartsOfEveryKind) {
  using B = AnthropicStreamBlock;
  const auto text = read_as<Event::ContentBlockStart>(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  EXPECT_TRUE(std::holds_alternative<B::Text>(text.content_block.value));
  const auto tool = read_as<Event::ContentBlockStart>(
      R"({"type":"content_block_start","index":5,"content_block":{"type":"tool_use","id":"toolu_1","name":"get",)"
      R"("caller":{"type":"direct"},"input":{}}})");
  EXPECT_EQ(tool.index, 5u);
  EXPECT_EQ(std::get<B::ToolUse>(tool.content_block.value).id, "toolu_1");
  EXPECT_EQ(std::get<B::ToolUse>(tool.content_block.value).name, "get");
  const auto thinking = read_as<Event::ContentBlockStart>(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
  // The block has no `signature` key, and leaving it out must not fail the event.
  EXPECT_EQ(std::get<B::Thinking>(thinking.content_block.value).signature, "");
  // Only the event's kind is checked here, not which block alternative it opened.
  read_as<Event::ContentBlockStart>(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"d"}})");

  // Kinds this client does not know open a block the stream parser absorbs.
  for (const char* block : {R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}})",
                            R"({"type":"compaction","content":null})", R"({"type":"image"})", "[9]"}) {
    // The appended brace closes the event object around the block. The last row, `[9]`, is a tag
    // given as an index with no known block behind it. It reads as unknown too, unlike a delta,
    // where an index out of range fails.
    const auto unknown = read_as<Event::ContentBlockStart>(
        std::string(R"({"type":"content_block_start","index":1,"content_block":)") + block + "}");
    EXPECT_TRUE(std::holds_alternative<B::Unknown>(unknown.content_block.value)) << block;
  }
}

TEST(AnthropicStreamEvent, DeltasOfEveryKind) {
  using D = AnthropicDelta;
  // Wraps a bare delta in a complete event, so each delta is read the way it is inside a stream.
  // The delta is returned by value and so outlives the event it was taken from.
  auto delta_of = [](std::string_view delta) {
    return read_as<Event::ContentBlockDelta>(std::string(R"({"type":"content_block_delta","index":1,"delta":)") +
                                             std::string(delta) + "}")
        .delta;
  };
  EXPECT_EQ(std::get<D::TextDelta>(delta_of(R"({"type":"text_delta","text":"Hello"})").value).text, "Hello");
  // The JSON escape decodes to `{"a`, which is not complete JSON. A fragment of tool input is kept
  // as plain text and is not parsed when the delta is read.
  EXPECT_EQ(std::get<D::InputJsonDelta>(delta_of(R"({"type":"input_json_delta","partial_json":"{\"a"})").value)
                .partial_json,
            "{\"a");
  // The tag follows the field here, so the field has to be held until the tag is known.
  EXPECT_EQ(std::get<D::ThinkingDelta>(delta_of(R"({"thinking":"t","type":"thinking_delta"})").value).thinking, "t");
  EXPECT_EQ(std::get<D::SignatureDelta>(delta_of(R"({"type":"signature_delta","signature":"s"})").value).signature,
            "s");
  // A delta's tag may also be its index.
  EXPECT_EQ(std::get<D::ThinkingDelta>(delta_of(R"({"type":2,"thinking":"t"})").value).thinking, "t");
  // Index tag and array form together: 3 selects the signature delta, the last of the four, and
  // the next element is its field.
  EXPECT_EQ(std::get<D::SignatureDelta>(delta_of(R"([3,"s"])").value).signature, "s");
}

TEST(AnthropicStreamEvent, MessageDeltaStopValuesAndUsage) {
  // An empty `delta` object is accepted, and both stop values stay unset.
  const auto empty = read_as<Event::MessageDelta>(R"({"type":"message_delta","delta":{},"usage":[1,2]})");
  EXPECT_FALSE(empty.delta.stop_reason);
  EXPECT_FALSE(empty.delta.stop_sequence);

  // The service's documented form: the output count alone.
  const auto documented = read_as<Event::MessageDelta>(
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
      R"("usage":{"output_tokens":6,"output_tokens_details":{"thinking_tokens":2}}})");
  // The stop values are optionals. An unset one compares unequal to a string, so no check for
  // presence is needed first.
  EXPECT_EQ(documented.delta.stop_reason, "end_turn");
  EXPECT_FALSE(documented.delta.stop_sequence);
  EXPECT_EQ(documented.usage.input_tokens, 0u);
  EXPECT_EQ(documented.usage.output_tokens, 6u);
  EXPECT_EQ(documented.usage.output_tokens_details.thinking_tokens, 2u);

  const auto both = read_as<Event::MessageDelta>(
      R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":"END"},)"
      R"("usage":{"input_tokens":12,"output_tokens":6}})");
  // A null stop value reads as unset, independently of the other one, which is kept.
  EXPECT_FALSE(both.delta.stop_reason);
  EXPECT_EQ(both.delta.stop_sequence, "END");
  EXPECT_EQ(both.usage.input_tokens, 12u);
}

// Servers and proxies leave the usage, or counts in it, out of both events: a count left out (or
// null) is no count, 0, and the event still reads.
TEST(AnthropicStreamEvent, CountsLeftOutOfEitherEventAreNoCounts) {
  // The last row is an array that ends before `usage`, which is allowed here. A
  // `content_block_stop` array that ends before its index fails.
  for (const char* text : {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
                           R"({"type":"message_delta","delta":{},"usage":null})",
                           R"({"type":"message_delta","delta":{},"usage":{}})",
                           R"({"type":"message_delta","delta":{},"usage":{"input_tokens":null,"output_tokens":null}})",
                           R"(["message_delta",{}])"}) {
    const auto delta = read_as<Event::MessageDelta>(text);
    EXPECT_EQ(delta.usage.input_tokens, 0u) << text;
    EXPECT_EQ(delta.usage.output_tokens, 0u) << text;
  }
  EXPECT_EQ(read_as<Event::MessageDelta>(R"({"type":"message_delta","delta":{},"usage":{"input_tokens":7}})")
                .usage.input_tokens,
            7u);
  // The reply's usage inside `message_start` follows the same rule for absent and null counts.
  for (const char* usage : {R"({"output_tokens":1})", "{}", "null", R"({"input_tokens":null,"output_tokens":1})"}) {
    const auto start = read_as<Event::MessageStart>(
        std::string(R"({"type":"message_start","message":{"id":"m","model":"x","usage":)") + usage + "}}");
    EXPECT_EQ(start.message.usage.input_tokens, 0u) << usage;
  }
  // A number no count can be is none, beside the counts that stand.
  for (const char* count : {"-5", "4294967296", "2.5", "1e3"}) {
    // 4294967296 is 2^32, one more than a u32 can hold. `1e3` counts as none even though its value
    // is whole, because of how it is written. The same text goes into two counts around a good
    // one, so the 6 shows that a bad number does not spoil its neighbours. Indices are stricter:
    // -1 and 1.5 fail the event there.
    const auto delta = read_as<Event::MessageDelta>(std::string(R"({"type":"message_delta","delta":{},"usage":{"input_tokens":)") +
                                                   count + R"(,"output_tokens":6,"cache_read_input_tokens":)" + count + "}}");
    EXPECT_EQ(delta.usage.input_tokens, 0u) << count;
    EXPECT_EQ(delta.usage.cache_read_input_tokens, 0u) << count;
    EXPECT_EQ(delta.usage.output_tokens, 6u) << count;
  }
  // A count of the wrong kind is no missing count: the event fails as before.
  EXPECT_EQ(read_failure<Event>(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":"6"}})"),
            "invalid type: string \"6\", expected u32");
}

TEST(AnthropicStreamEvent, ErrorEventCarriesTheServiceError) {
  // The inner `type` names the service's error and is separate from the event's own tag. The extra
  // `details` key is ignored.
  const auto error = read_as<Event::Error>(
      R"({"type":"error","error":{"details":null,"type":"overloaded_error","message":"Overloaded"}})");
  EXPECT_EQ(error.error.type, "overloaded_error");
  EXPECT_EQ(error.error.message, "Overloaded");
  EXPECT_EQ(read_failure<Event>(R"({"type":"error","error":{"type":"api_error"}})"), "missing field `message`");
}

TEST(AnthropicStreamEvent, EventTypesNotKnownAreSkipped) {
  // The body of an unknown event is not checked against any fields. This leniency covers the
  // event's tag only: an unknown delta type inside a known event fails.
  read_as<Event::Unknown>(R"({"type":"message_annotation","anything":[1,{"x":null}]})");
  // Tags match by exact case, so `Ping` is an unknown event and not a ping.
  read_as<Event::Unknown>(R"({"type":"Ping"})");
  // The array form of an unknown event may carry any number of elements, unlike that of a known
  // fieldless event.
  read_as<Event::Unknown>(R"(["content_block_pause",1,2,3])");
}

using vantor::testing::FailureCase;

class AnthropicStreamEventFailure : public ::testing::TestWithParam<FailureCase> {};

// `read_failure` gives `<read>` for a text that reads, so a row accepted by mistake shows up as a
// mismatch. It also checks that the failure carries a position, which is left out of the compared
// text.
TEST_P(AnthropicStreamEventFailure, FailsTheWholeEvent) {
  EXPECT_EQ(read_failure<Event>(GetParam().input), GetParam().failure);
}

// Lengths in the messages do not count the tag: `["text_delta"]` has length 0, and
// `["message_stop",{},null]` has length 2. The payload array `["end_turn"]` has no tag, so its
// length is 1 of 2. An empty array reports the missing `type` instead of a length. Row names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Events, AnthropicStreamEventFailure,
    ::testing::Values(
        FailureCase{"UnknownDeltaType",
                    R"({"type":"content_block_delta","index":0,"delta":{"type":"compaction_delta","content":"x"}})",
                    "unknown variant `compaction_delta`, expected one of `text_delta`, `input_json_delta`, "
                    "`thinking_delta`, `signature_delta`"},
        FailureCase{"DeltaIndexTooLarge", R"({"type":"content_block_delta","index":0,"delta":{"type":4}})",
                    "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        FailureCase{"DeltaWithoutType", R"({"type":"content_block_delta","index":0,"delta":[]})", "missing field `type`"},
        FailureCase{"DeltaNotAnObject", R"({"type":"content_block_delta","index":0,"delta":"x"})",
                    "invalid type: string \"x\", expected internally tagged enum AnthropicDelta"},
        FailureCase{"TextDeltaWithoutText", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
                    "missing field `text`"},
        FailureCase{"NullText", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
                    "invalid type: null, expected a string"},
        FailureCase{"ShortTextDelta", R"({"type":"content_block_delta","index":0,"delta":["text_delta"]})",
                    "invalid length 0, expected struct variant AnthropicDelta::TextDelta with 1 element"},
        FailureCase{"ShortPayloadArray", R"({"type":"message_delta","delta":["end_turn"],"usage":[1,2]})",
                    "invalid length 1, expected struct AnthropicMessageDeltaPayload with 2 elements"},
        FailureCase{"PayloadNotAnObject", R"({"type":"message_delta","delta":1,"usage":[1,2]})",
                    "invalid type: integer `1`, expected struct AnthropicMessageDeltaPayload"},
        FailureCase{"MessageStartWithoutModel", R"({"type":"message_start","message":{"id":"m","usage":[1,2]}})",
                    "missing field `model`"},
        FailureCase{"BlockStartWithoutFields", R"({"type":"content_block_start"})", "missing field `index`"},
        FailureCase{"NegativeIndex", R"({"type":"content_block_stop","index":-1})",
                    "invalid value: integer `-1`, expected u64"},
        FailureCase{"FractionalIndex", R"({"type":"content_block_stop","index":1.5})",
                    "invalid type: floating point `1.5`, expected u64"},
        FailureCase{"TextIndex", R"({"type":"content_block_stop","index":"1"})",
                    "invalid type: string \"1\", expected u64"},
        FailureCase{"NullIndex", R"({"type":"content_block_stop","index":null})", "invalid type: null, expected u64"},
        FailureCase{"IndexTwice", R"({"type":"content_block_stop","index":1,"index":2})", "duplicate field `index`"},
        FailureCase{"TypeTwice", R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
        FailureCase{"NoType", R"({"index":1})", "missing field `type`"},
        FailureCase{"EmptyArray", "[]", "missing field `type`"},
        FailureCase{"FieldlessEventWithElements", R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
        FailureCase{"StopWithElements", R"(["message_stop",{},null])",
                    "invalid length 2, expected 0 elements in sequence"},
        FailureCase{"ShortArray", R"(["content_block_stop"])",
                    "invalid length 0, expected struct variant AnthropicStreamEvent::ContentBlockStop with 1 element"},
        FailureCase{"IntegerType", R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
        FailureCase{"String", R"("ping")",
                    "invalid type: string \"ping\", expected internally tagged enum AnthropicStreamEvent"},
        FailureCase{"Number", "1", "invalid type: integer `1`, expected internally tagged enum AnthropicStreamEvent"},
        FailureCase{"Boolean", "true",
                    "invalid type: boolean `true`, expected internally tagged enum AnthropicStreamEvent"},
        FailureCase{"Null", "null", "invalid type: null, expected internally tagged enum AnthropicStreamEvent"},
        FailureCase{"SecondValue", R"({"type":"ping"}{"type":"ping"})", "trailing characters"},
        FailureCase{"TrailingText", R"({"type":"ping"} x)", "trailing characters"},
        FailureCase{"Empty", "", "EOF while parsing a value"}),
    vantor::testing::case_name<FailureCase>);

}  // namespace
}  // namespace vantor::anthropic
