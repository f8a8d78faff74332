#include "vantor/anthropic/request.hpp"

#include "platform/json/json.hpp"
#include "reading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor::anthropic {
namespace {

using platform::json::Value;
using Block = AnthropicContentBlock;

AnthropicRequest minimal_request() {
  AnthropicRequest request;
  request.model = "m";
  request.max_tokens = 1024;
  request.messages.push_back({"user", std::string("hi")});
  return request;
}

TEST(AnthropicRequest, MinimalRequestIsWrittenExactly) {
  EXPECT_EQ(platform::json::to_text(minimal_request()),
            R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"stream":false})");
}

TEST(AnthropicRequest, EmptyListsAreLeftOutAndStreamIsAlwaysWritten) {
  AnthropicRequest request;
  request.model = "m";
  request.max_tokens = 1;
  request.stream = true;
  EXPECT_EQ(platform::json::to_text(request), R"({"model":"m","max_tokens":1,"stream":true})");
}

TEST(AnthropicRequest, EveryFieldPresentKeepsDeclarationOrder) {
  AnthropicRequest request = minimal_request();
  request.system = std::string("be brief");
  request.tools.push_back({"lookup", "", Value::parse(R"({"type":"object","properties":{}})")});
  request.tool_choice = Value{{"type", "tool"}, {"name", "lookup"}};
  request.temperature = 0.7f;
  request.top_p = 1.0f;
  request.top_k = 5;
  request.stop_sequences = {"END"};
  request.stream = true;
  request.thinking = AnthropicThinkingConfig{"enabled", 2048};
  request.output_config = AnthropicOutputConfig{"high"};
  request.metadata = AnthropicMetadata{"u-1"};
  request.disable_parallel_tool_use = true;
  EXPECT_EQ(platform::json::to_text(request),
            R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"system":"be brief",)"
            R"("tools":[{"name":"lookup","description":"","input_schema":{"properties":{},"type":"object"}}],)"
            R"("tool_choice":{"name":"lookup","type":"tool"},"temperature":0.7,"top_p":1.0,"top_k":5,)"
            R"("stop_sequences":["END"],"stream":true,"thinking":{"type":"enabled","budget_tokens":2048},)"
            R"("output_config":{"effort":"high"},"metadata":{"user_id":"u-1"},"disable_parallel_tool_use":true})");
}

struct BlockCase {
  const char* name;
  Block block;
  const char* json;
};

class ContentBlockForm : public ::testing::TestWithParam<BlockCase> {};

// A block is written as the only element of a user turn's block list.
TEST_P(ContentBlockForm, IsWrittenExactly) {
  AnthropicRequest request;
  request.model = "m";
  request.messages.push_back({"user", std::vector<Block>{GetParam().block}});
  const std::string prefix = R"({"model":"m","max_tokens":0,"messages":[{"role":"user","content":[)";
  const std::string suffix = R"(]}],"stream":false})";
  EXPECT_EQ(platform::json::to_text(request), prefix + GetParam().json + suffix);
}

Block::ToolResult tool_result(AnthropicContentBlocks content, std::optional<bool> is_error) {
  return {"t1", std::move(content), is_error};
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ContentBlockForm,
    ::testing::Values(
        BlockCase{"Text", Block{Block::Text{"x", std::nullopt}}, R"({"type":"text","text":"x"})"},
        BlockCase{"CachedText", Block{Block::Text{"x", AnthropicCacheControl{}}},
                  R"({"type":"text","text":"x","cache_control":{"type":"ephemeral"}})"},
        BlockCase{"ThinkingWithEmptySignature", Block{Block::Thinking{"t", ""}},
                  R"({"type":"thinking","thinking":"t","signature":""})"},
        BlockCase{"RedactedThinking", Block{Block::RedactedThinking{"opaque"}},
                  R"({"type":"redacted_thinking","data":"opaque"})"},
        BlockCase{"ToolUseWithSortedInput", Block{Block::ToolUse{"t1", "f", Value::parse(R"({"b":null,"a":[1]})")}},
                  R"({"type":"tool_use","id":"t1","name":"f","input":{"a":[1],"b":null}})"},
        BlockCase{"ToolResultWithoutErrorFlag", Block{tool_result(std::string("ok"), std::nullopt)},
                  R"({"type":"tool_result","tool_use_id":"t1","content":"ok"})"},
        BlockCase{"FailedToolResult", Block{tool_result(std::string("bad"), true)},
                  R"({"type":"tool_result","tool_use_id":"t1","content":"bad","is_error":true})"},
        BlockCase{"ToolResultWithTextAndImage",
                  Block{tool_result(std::vector<Block>{Block{Block::Text{"see", std::nullopt}},
                                                       Block{Block::Image{{"base64", "image/png", "AAA=", std::nullopt}}}},
                                    std::nullopt)},
                  R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"see"},)"
                  R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}}]})"},
        BlockCase{"ImageByUrl", Block{Block::Image{{"url", std::nullopt, std::nullopt, "https://x/y.png"}}},
                  R"({"type":"image","source":{"type":"url","url":"https://x/y.png"}})"},
        BlockCase{"EmptyToolResultContent", Block{tool_result(std::vector<Block>{}, std::nullopt)},
                  R"({"type":"tool_result","tool_use_id":"t1","content":[]})"}),
    vantor::testing::case_name<BlockCase>);

struct ConfigCase {
  const char* name;
  AnthropicRequest request;
  const char* tail;  // what follows "stream":false
};

class OptionalRecordForm : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(OptionalRecordForm, IsWrittenExactly) {
  EXPECT_EQ(platform::json::to_text(GetParam().request), std::string(R"({"model":"m","max_tokens":0,"stream":false)") +
                                                GetParam().tail + "}");
}

AnthropicRequest with(auto set) {
  AnthropicRequest request;
  request.model = "m";
  set(request);
  return request;
}

INSTANTIATE_TEST_SUITE_P(
    Records, OptionalRecordForm,
    ::testing::Values(
        ConfigCase{"EnabledThinking", with([](auto& r) { r.thinking = AnthropicThinkingConfig{"enabled", 2048}; }),
                   R"(,"thinking":{"type":"enabled","budget_tokens":2048})"},
        ConfigCase{"AdaptiveThinking",
                   with([](auto& r) {
                     r.thinking = AnthropicThinkingConfig{"adaptive", std::nullopt};
                     r.output_config = AnthropicOutputConfig{"xhigh"};
                   }),
                   R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"})"},
        ConfigCase{"OutputConfigWithoutEffort", with([](auto& r) { r.output_config = AnthropicOutputConfig{}; }),
                   R"(,"output_config":{})"},
        ConfigCase{"MetadataWithoutUser", with([](auto& r) { r.metadata = AnthropicMetadata{}; }),
                   R"(,"metadata":{})"}),
    vantor::testing::case_name<ConfigCase>);

struct NumberCase {
  const char* name;
  float temperature;
  const char* written;
};

class TemperatureForm : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TemperatureForm, IsTheShortestFormOfTheFloat) {
  AnthropicRequest request;
  request.model = "m";
  request.temperature = GetParam().temperature;
  EXPECT_EQ(platform::json::to_text(request),
            std::string(R"({"model":"m","max_tokens":0,"temperature":)") + GetParam().written + R"(,"stream":false})");
}

INSTANTIATE_TEST_SUITE_P(Numbers, TemperatureForm,
                         ::testing::Values(NumberCase{"Fraction", 0.7f, "0.7"}, NumberCase{"Whole", 1.0f, "1.0"},
                                           NumberCase{"NaN", std::numeric_limits<float>::quiet_NaN(), "null"},
                                           NumberCase{"Infinite", std::numeric_limits<float>::infinity(), "null"}),
                         vantor::testing::case_name<NumberCase>);

TEST(AnthropicRequest, ToolChoiceFormsAndTextEscapes) {
  AnthropicRequest request = minimal_request();
  request.messages[0].content = std::string("q\"\\\b\f\n\r\t\x01é");
  request.tool_choice = Value{{"type", "any"}};
  EXPECT_EQ(platform::json::to_text(request),
            R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"q\"\\\b\f\n\r\t\u0001é"}],)"
            R"("tool_choice":{"type":"any"},"stream":false})");
}

}  // namespace
}  // namespace vantor::anthropic
