#include "vantor/anthropic/response.hpp"

#include <gtest/gtest.h>

#include "reading.hpp"

namespace vantor::anthropic {
namespace {

using platform::json::Value;
using vantor::testing::read_failure;
using vantor::testing::read_ok;
using Block = AnthropicResponseBlock;

TEST(AnthropicResponse, MinimalReplyTakesEveryDefault) {
  const auto response =
      read_ok<AnthropicResponse>(R"({"id":"m","model":"x","usage":{"input_tokens":1,"output_tokens":2}})");
  EXPECT_EQ(response.id, "m");
  EXPECT_EQ(response.model, "x");
  EXPECT_EQ(response.type, "");
  EXPECT_EQ(response.role, "");
  EXPECT_TRUE(response.content.empty());
  EXPECT_FALSE(response.stop_reason);
  EXPECT_FALSE(response.stop_sequence);
  EXPECT_EQ(response.usage.input_tokens, 1u);
  EXPECT_EQ(response.usage.output_tokens, 2u);
  EXPECT_EQ(response.usage.cache_creation_input_tokens, 0u);
  EXPECT_EQ(response.usage.cache_read_input_tokens, 0u);
  EXPECT_EQ(response.usage.output_tokens_details.thinking_tokens, 0u);
}

TEST(AnthropicResponse, FullReplyWithEveryBlockKindAndUnknownKeys) {
  const auto response = read_ok<AnthropicResponse>(R"(
    {"id":"msg_1","type":"message","role":"assistant","model":"claude","extra":{"a":[1,{"b":null}]},
     "content":[
       {"text":"hi","type":"text","citations":null},
       {"type":"tool_use","id":"t1","name":"lookup","input":{"q":[1,2]},"caller":{"type":"direct"}},
       {"type":"tool_use","id":"t2","name":"noop","input":null},
       {"type":"thinking","thinking":"hmm"},
       {"type":"thinking","thinking":"more","signature":"sig"},
       {"type":"redacted_thinking","data":"opaque"}],
     "stop_reason":"tool_use","stop_sequence":null,
     "usage":{"input_tokens":4294967295,"output_tokens":7,"cache_creation_input_tokens":3,
              "cache_read_input_tokens":5,"output_tokens_details":{"thinking_tokens":2,"other":1},
              "service_tier":"standard"}}
  )");
  ASSERT_EQ(response.content.size(), 6u);
  EXPECT_EQ(std::get<Block::Text>(response.content[0].value).text, "hi");
  const auto& tool_use = std::get<Block::ToolUse>(response.content[1].value);
  EXPECT_EQ(tool_use.id, "t1");
  EXPECT_EQ(tool_use.name, "lookup");
  EXPECT_EQ(tool_use.input, Value::parse(R"({"q":[1,2]})"));
  EXPECT_TRUE(std::get<Block::ToolUse>(response.content[2].value).input.is_null());
  EXPECT_EQ(std::get<Block::Thinking>(response.content[3].value).signature, "");
  EXPECT_EQ(std::get<Block::Thinking>(response.content[4].value).signature, "sig");
  EXPECT_EQ(std::get<Block::RedactedThinking>(response.content[5].value).data, "opaque");
  EXPECT_EQ(response.stop_reason, "tool_use");
  EXPECT_FALSE(response.stop_sequence);
  EXPECT_EQ(response.usage.input_tokens, 4294967295u);
  EXPECT_EQ(response.usage.cache_creation_input_tokens, 3u);
  EXPECT_EQ(response.usage.cache_read_input_tokens, 5u);
  EXPECT_EQ(response.usage.output_tokens_details.thinking_tokens, 2u);
}

TEST(AnthropicResponse, ArrayForms) {
  const auto usage = read_ok<AnthropicResponse>(R"({"id":"m","model":"x","usage":[1,2]})").usage;
  EXPECT_EQ(usage.input_tokens, 1u);
  EXPECT_EQ(usage.output_tokens, 2u);
  EXPECT_EQ(usage.cache_read_input_tokens, 0u);
  EXPECT_EQ(usage.cache_creation_input_tokens, 0u);

  const auto whole = read_ok<AnthropicResponse>(R"(["m","message","assistant","x",[["text","hi"]],"end_turn",null,[1,2]])");
  EXPECT_EQ(whole.model, "x");
  EXPECT_EQ(std::get<Block::Text>(whole.content.at(0).value).text, "hi");
  EXPECT_EQ(whole.stop_reason, "end_turn");
}

using vantor::testing::FailureCase;

// Servers write null for what they leave out: where a key may be missing, null reads as missing.
TEST(AnthropicResponse, NullWhereAKeyMayBeMissingReadsAsMissing) {
  const auto reply = read_ok<AnthropicResponse>(
      R"({"id":"m","type":null,"role":null,"model":"x","content":null,"stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,)"
      R"("output_tokens_details":null}})");
  EXPECT_TRUE(reply.content.empty());
  EXPECT_EQ(reply.usage.input_tokens, 1u);
  EXPECT_EQ(reply.usage.cache_read_input_tokens, 0u);
  const auto signed_later = read_ok<AnthropicResponse>(
      R"({"id":"m","model":"x","content":[{"type":"thinking","thinking":"t","signature":null}],)"
      R"("usage":{"input_tokens":1,"output_tokens":2,"output_tokens_details":{"thinking_tokens":null}}})");
  EXPECT_EQ(std::get<AnthropicResponseBlock::Thinking>(signed_later.content.at(0).value).signature, "");
}

class AnthropicResponseFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AnthropicResponseFailure, NamesTheFault) {
  EXPECT_EQ(read_failure<AnthropicResponse>(GetParam().input), GetParam().failure);
}

#define USAGE R"("usage":{"input_tokens":1,"output_tokens":2})"

INSTANTIATE_TEST_SUITE_P(
    Replies, AnthropicResponseFailure,
    ::testing::Values(
        FailureCase{"NoUsage", R"({"id":"m","model":"x"})", "missing field `usage`"},
        FailureCase{"NoOutputTokens", R"({"id":"m","model":"x","usage":{"input_tokens":1}})",
                    "missing field `output_tokens`"},
        FailureCase{"NoInputTokens", R"({"id":"m","model":"x","usage":{"output_tokens":1}})",
                    "missing field `input_tokens`"},
        FailureCase{"CounterTooLarge", R"({"id":"m","model":"x","usage":{"input_tokens":4294967296,"output_tokens":2}})",
                    "invalid value: integer `4294967296`, expected u32"},
        FailureCase{"NegativeCounter", R"({"id":"m","model":"x","usage":{"input_tokens":-1,"output_tokens":2}})",
                    "invalid value: integer `-1`, expected u32"},
        FailureCase{"FractionalCounter", R"({"id":"m","model":"x","usage":{"input_tokens":1.5,"output_tokens":2}})",
                    "invalid type: floating point `1.5`, expected u32"},
        FailureCase{"ShortArray", R"(["m"])", "invalid length 3, expected struct AnthropicResponse with 8 elements"},
        FailureCase{"ShortUsageArray", R"({"id":"m","model":"x","usage":[1]})",
                    "invalid length 1, expected struct AnthropicUsage with 5 elements"},
        FailureCase{"UnknownBlock", R"({"id":"m","model":"x","content":[{"type":"image","source":{}}],)" USAGE "}",
                    "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking`"},
        FailureCase{"TextBlockWithoutText", R"({"id":"m","model":"x","content":[{"type":"text"}],)" USAGE "}",
                    "missing field `text`"},
        FailureCase{"BlockWithoutTag", R"({"id":"m","model":"x","content":[{"text":"a"}],)" USAGE "}",
                    "missing field `type`"},
        FailureCase{"BlockTagTwice", R"({"id":"m","model":"x","content":[{"type":"text","type":"text"}],)" USAGE "}",
                    "duplicate field `type`"},
        FailureCase{"IntegerBlockTagInABody", R"({"id":"m","model":"x","content":[{"type":0,"text":"a"}],)" USAGE "}",
                    "invalid type: integer `0`, expected variant identifier"},
        FailureCase{"BlockNotAnObject", R"({"id":"m","model":"x","content":["a"],)" USAGE "}",
                    "invalid type: string \"a\", expected internally tagged enum AnthropicResponseBlock"},
        FailureCase{"ShortTextBlockArray", R"({"id":"m","model":"x","content":[["text"]],)" USAGE "}",
                    "invalid length 0, expected struct variant AnthropicResponseBlock::Text with 1 element"},
        FailureCase{"ToolUseWithoutInput",
                    R"({"id":"m","model":"x","content":[{"type":"tool_use","id":"t","name":"n"}],)" USAGE "}",
                    "missing field `input`"},
        FailureCase{"IdTwice", R"({"id":"m","id":"n","model":"x",)" USAGE "}", "duplicate field `id`"},
        FailureCase{"NotAnObject", "5", "invalid type: integer `5`, expected struct AnthropicResponse"},
        FailureCase{"TrailingText", R"({"id":"m","model":"x",)" USAGE "} x", "trailing characters"},
        FailureCase{"SecondValue", R"({"id":"m","model":"x",)" USAGE "} {}", "trailing characters"}),
    vantor::testing::case_name<FailureCase>);

#undef USAGE

TEST(AnthropicResponse, FailuresFromTextCarryThePosition) {
  const auto read = platform::json::from_text<AnthropicResponse>("{\"id\":\"m\",\n\"model\":\"x\"}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "missing field `usage` at line 2 column 12");
  const auto trailing = platform::json::from_text<AnthropicErrorResponse>(
      R"({"type":"error","error":{"type":"x","message":"m"}} x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 53");
}

TEST(AnthropicErrorResponse, ReadsTheEnvelope) {
  const auto body = read_ok<AnthropicErrorResponse>(
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"r"})");
  EXPECT_EQ(body.type, "error");
  EXPECT_EQ(body.error.type, "overloaded_error");
  EXPECT_EQ(body.error.message, "Overloaded");
  EXPECT_EQ(read_failure<AnthropicErrorResponse>(R"({"type":"error","error":{"type":"x"}})"), "missing field `message`");
  EXPECT_EQ(read_failure<AnthropicErrorResponse>(R"({"type":"error"})"), "missing field `error`");
  EXPECT_EQ(read_failure<AnthropicErrorResponse>(R"(["error"])"),
            "invalid length 1, expected struct AnthropicErrorResponse with 2 elements");
  EXPECT_EQ(read_failure<AnthropicErrorResponse>(R"({"type":"error","error":["x"]})"),
            "invalid length 1, expected struct AnthropicErrorBody with 2 elements");
}

}  // namespace
}  // namespace vantor::anthropic
