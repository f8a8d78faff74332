/*
 * Reads small JSON texts as streamed chat completion chunks and checks either the resulting fields
 * or the exact failure message. Successful reads go through read_ok and failing ones through
 * read_failure, and delta_of wraps a bare delta in the chunk around it for tests that look at
 * nothing else. Together the cases fix which values may be left out or null, which bad values are
 * tolerated, and which fail the whole chunk.
 */
#include "vantor/openai/chunk.hpp"

#include <gtest/gtest.h>

#include "reading.hpp"

namespace vantor::openai {
namespace {

using vantor::testing::read_failure;
using vantor::testing::read_ok;

// Reads the given JSON as the delta of a chunk's single choice: {"content":null} becomes
// {"choices":[{"delta":{"content":null}}]}.
OaiDelta delta_of(std::string_view delta) {
  const auto chunk = read_ok<OaiChunk>(R"({"choices":[{"delta":)" + std::string(delta) + "}]}");
  // If no choice was read, an empty delta is returned rather than indexing an empty list.
  return chunk.choices.empty() ? OaiDelta{} : chunk.choices[0].delta;
}

TEST(OaiChunk, EmptyObjectAndEmptyArrayRead) {
  // An array stands for a record by position, and here no position is required. Whitespace around
  // the value is accepted, line breaks included.
  for (const char* data : {"{}", "[]", " \r\n\t{} \n"}) {
    const auto chunk = read_ok<OaiChunk>(data);
    EXPECT_EQ(chunk.id, "") << data;
    EXPECT_EQ(chunk.model, "") << data;
    EXPECT_TRUE(chunk.choices.empty()) << data;
    EXPECT_FALSE(chunk.usage) << data;
  }
}

TEST(OaiChunk, UsageAlone) {
  const auto chunk = read_ok<OaiChunk>(
      R"({"usage":{"prompt_tokens":79,"completion_tokens":11,"total_tokens":90,)"
      R"("completion_tokens_details":{"reasoning_tokens":2}}})");
  EXPECT_TRUE(chunk.choices.empty());
  // 79 prompt, 11 completion and 2 reasoning tokens land in the first, second and last places. The
  // reasoning count is not taken off the 11, and total_tokens has no place in the result.
  EXPECT_EQ(to_token_usage(chunk.usage), (tessel_types::TokenUsage{79, 11, 0, 0, 2}));
  EXPECT_FALSE(read_ok<OaiChunk>(R"({"usage":null})").usage);
  // An error object sent as a chunk has neither choices nor usage.
  const auto error = read_ok<OaiChunk>(R"({"error":{"message":"overloaded","code":503}})");
  EXPECT_TRUE(error.choices.empty());
  EXPECT_FALSE(error.usage);
}

TEST(OaiChunk, ChoicesWithEveryPieceAndUnknownKeys) {
  // Keys such as "object", "created", "logprobs" and "role" have no field checked here and must
  // not make the read fail.
  const auto chunk = read_ok<OaiChunk>(R"(
    {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","system_fingerprint":"fp",
     "choices":[
       {"index":0,"logprobs":null,"finish_reason":null,
        "delta":{"role":"assistant","content":"","refusal":null,"reasoning_content":"r",
                 "tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":""}},
                               {"index":1,"function":{"arguments":"{\"a\":"}}]}},
       {"index":1,"delta":{},"finish_reason":"stop"}]}
  )");
  EXPECT_EQ(chunk.id, "chatcmpl-1");
  EXPECT_EQ(chunk.model, "gpt");
  // Fatal, because the choices are indexed from here on.
  ASSERT_EQ(chunk.choices.size(), 2u);
  const OaiDelta& delta = chunk.choices[0].delta;
  EXPECT_FALSE(chunk.choices[0].finish_reason);
  // An empty string is a value, unlike a missing key: comparing an empty optional with "" would
  // fail.
  EXPECT_EQ(delta.content, "");
  EXPECT_EQ(delta.reasoning_content, "r");
  ASSERT_EQ(delta.tool_calls.size(), 2u);
  EXPECT_EQ(delta.tool_calls[0].index, 0u);
  EXPECT_EQ(delta.tool_calls[0].id, "call_1");
  EXPECT_EQ(delta.tool_calls[0].function->name, "get");
  EXPECT_EQ(delta.tool_calls[0].function->arguments, "");
  EXPECT_EQ(delta.tool_calls[1].index, 1u);
  // A later piece of a tool call may come without id or name, so its index is what ties it to the
  // call.
  EXPECT_FALSE(delta.tool_calls[1].id);
  EXPECT_FALSE(delta.tool_calls[1].function->name);
  // Arguments are kept as raw text. This piece is not valid JSON by itself and must still come
  // through unchanged.
  EXPECT_EQ(delta.tool_calls[1].function->arguments, "{\"a\":");
  EXPECT_EQ(chunk.choices[1].finish_reason, "stop");
  EXPECT_FALSE(chunk.choices[1].delta.content);
  EXPECT_TRUE(chunk.choices[1].delta.tool_calls.empty());
  EXPECT_FALSE(chunk.choices[1].delta.reasoning_content);
}

TEST(OaiDelta, OptionalPiecesAndLists) {
  EXPECT_FALSE(delta_of(R"({"content":null})").content);
  EXPECT_TRUE(delta_of(R"({"tool_calls":[]})").tool_calls.empty());
  EXPECT_FALSE(delta_of(R"({"tool_calls":[{"index":0,"function":{"name":null}}]})").tool_calls[0].function->name);
  EXPECT_FALSE(delta_of(R"({"tool_calls":[{"index":0,"function":null,"id":null}]})").tool_calls[0].function);
  // A tool call in array form may stop after its index, the one required element; an empty array
  // fails, as the failure table shows.
  EXPECT_EQ(delta_of(R"({"tool_calls":[[7]]})").tool_calls[0].index, 7u);
  // A delta can be given by position as well, with content first and the list of tool calls
  // second.
  EXPECT_EQ(delta_of(R"(["a",[],"r"])").content, "a");
  EXPECT_EQ(delta_of(R"({"refusal":"I can't"})").refusal, "I can't");
  EXPECT_FALSE(delta_of(R"({"refusal":null})").refusal);
}

TEST(OaiDelta, ReasoningUnderEitherKey) {
  EXPECT_EQ(delta_of(R"({"reasoning":"r"})").reasoning_content, "r");
  // With both keys set, reasoning_content wins although it comes second here. The two names do not
  // count as duplicates of each other, whereas the same key twice fails.
  EXPECT_EQ(delta_of(R"({"reasoning":"x","reasoning_content":"r"})").reasoning_content, "r");
  EXPECT_EQ(delta_of(R"({"reasoning_content":"r","reasoning":null})").reasoning_content, "r");
  // A null key is a missing one: the other key stands in.
  EXPECT_EQ(delta_of(R"({"reasoning_content":null,"reasoning":"x"})").reasoning_content, "x");
}

// Compatible servers write null for what they leave out, beside text and in the usage.
TEST(OaiChunk, NullWhereAKeyMayBeMissingReadsAsMissing) {
  const auto chunk = read_ok<OaiChunk>(
      R"({"id":null,"model":null,"choices":[{"delta":{"content":"Hello","tool_calls":null,"refusal":null,)"
      R"("reasoning_content":null},"finish_reason":null}],"usage":{"prompt_tokens":100,"completion_tokens":5,)"
      R"("prompt_tokens_details":{"cached_tokens":null},"completion_tokens_details":null,"prompt_cache_hit_tokens":null}})");
  EXPECT_EQ(chunk.id, "");
  ASSERT_EQ(chunk.choices.size(), 1u);
  EXPECT_EQ(chunk.choices[0].delta.content, "Hello");
  EXPECT_TRUE(chunk.choices[0].delta.tool_calls.empty());
  // The null cache and reasoning counts become 0, and the prompt and completion counts beside them
  // stand.
  EXPECT_EQ(to_token_usage(chunk.usage), (tessel_types::TokenUsage{100, 5, 0, 0, 0}));
  EXPECT_TRUE(read_ok<OaiChunk>(R"({"choices":null})").choices.empty());
}

// A count left out, or one no count can be, is none: the text beside it and the other counts
// stand. A count of another kind still fails the chunk.
TEST(OaiChunk, CountsLeftOutOrNoneCanBeAreNone) {
  // One value below the range, one just past the largest 32-bit count (4294967295), and one
  // fraction.
  for (const char* count : {"-1", "4294967296", "12.5"}) {
    // The same bad value goes into four counts at once, next to a valid prompt count of 40, so
    // each turn of the loop must give 40/0/0/0/0 and keep the text "Hi".
    const auto chunk = read_ok<OaiChunk>(std::string(R"({"choices":[{"delta":{"content":"Hi"}}],"usage":{)") +
                                         R"("prompt_tokens":40,"completion_tokens":)" + count +
                                         R"(,"prompt_tokens_details":{"cached_tokens":)" + count +
                                         R"(},"completion_tokens_details":{"reasoning_tokens":)" + count +
                                         R"(},"prompt_cache_hit_tokens":)" + count + "}}");
    EXPECT_EQ(chunk.choices.at(0).delta.content, "Hi") << count;
    EXPECT_EQ(to_token_usage(chunk.usage), (tessel_types::TokenUsage{40, 0, 0, 0, 0})) << count;
  }
  EXPECT_EQ(to_token_usage(read_ok<OaiChunk>(R"({"usage":{"completion_tokens":1}})").usage),
            (tessel_types::TokenUsage{0, 1, 0, 0, 0}));
  // A string is refused even if it holds digits; the leniency covers numbers alone.
  EXPECT_EQ(read_failure<OaiChunk>(R"({"usage":{"prompt_tokens":"40","completion_tokens":1}})"),
            "invalid type: string \"40\", expected u32");
}

TEST(OaiStreamChoice, ArrayForm) {
  // By position a choice is its delta and then its finish reason. Both places must be filled, with
  // null standing for no reason.
  const auto chunk = read_ok<OaiChunk>(R"({"choices":[[{},null],[{"content":"a"},"length"]]})");
  ASSERT_EQ(chunk.choices.size(), 2u);
  EXPECT_FALSE(chunk.choices[0].finish_reason);
  EXPECT_FALSE(chunk.choices[0].delta.content);
  EXPECT_EQ(chunk.choices[1].delta.content, "a");
  EXPECT_EQ(chunk.choices[1].finish_reason, "length");
}

using vantor::testing::FailureCase;

class OaiChunkFailure : public ::testing::TestWithParam<FailureCase> {};

// Compares the full message, so a change of wording in the reader shows up here too.
TEST_P(OaiChunkFailure, FailsTheWholeChunk) { EXPECT_EQ(read_failure<OaiChunk>(GetParam().input), GetParam().failure); }

// Limits of the leniency tested above. A null list of choices reads as empty, but a null delta or
// index fails. An index of -1 fails although a count of -1 is taken as none, because an index has
// to identify its tool call. A repeated key fails even if both values are null, so presence has to
// be tracked apart from the value. Input with nothing in it fails, while "{}" reads.
INSTANTIATE_TEST_SUITE_P(
    Chunks, OaiChunkFailure,
    ::testing::Values(
        FailureCase{"UsageTwice", R"({"usage":null,"usage":null})", "duplicate field `usage`"},
        FailureCase{"ChoiceWithoutDelta", R"({"choices":[{"index":0,"finish_reason":"stop"}]})", "missing field `delta`"},
        FailureCase{"NullDelta", R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct OaiDelta"},
        FailureCase{"ReasoningContentTwice", R"({"choices":[{"delta":{"reasoning_content":null,"reasoning_content":"r"}}]})",
                    "duplicate field `reasoning_content`"},
        FailureCase{"ToolCallWithoutIndex", R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}}]})",
                    "missing field `index`"},
        FailureCase{"NegativeIndex", R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
                    "invalid value: integer `-1`, expected usize"},
        FailureCase{"FractionalIndex", R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})",
                    "invalid type: floating point `1.5`, expected usize"},
        FailureCase{"TextIndex", R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
                    "invalid type: string \"0\", expected usize"},
        FailureCase{"NullIndex", R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})",
                    "invalid type: null, expected usize"},
        FailureCase{"ArgumentsAsObject",
                    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{"a":1}}}]}}]})",
                    "invalid type: map, expected a string"},
        FailureCase{"ShortToolCallArray", R"({"choices":[{"delta":{"tool_calls":[[]]}}]})",
                    "invalid length 0, expected struct OaiStreamToolCall with 3 elements"},
        FailureCase{"ShortChoiceArray", R"({"choices":[[{}]]})",
                    "invalid length 1, expected struct OaiStreamChoice with 2 elements"},
        FailureCase{"LongChoiceArray", R"({"choices":[[{},null,0]]})", "trailing characters"},
        FailureCase{"ChoiceNotARecord", R"({"choices":["x"]})", "invalid type: string \"x\", expected struct OaiStreamChoice"},
        FailureCase{"NotARecord", "5", "invalid type: integer `5`, expected struct OaiChunk"},
        FailureCase{"KeepAlive", ": keep-alive", "expected value"},
        FailureCase{"SecondValue", "{} {}", "trailing characters"},
        FailureCase{"Empty", "", "EOF while parsing a value"}),
    vantor::testing::case_name<FailureCase>);

}  // namespace
}  // namespace vantor::openai
