#include "vantor/anthropic/convert.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace vantor::anthropic {
namespace {

using platform::json::Value;

Message user(std::string text) { return Message::User{{RequestContent::Text{std::move(text)}}}; }

Message tool_result(std::string id, std::string text, bool is_error = false) {
  return Message::ToolResult{std::move(id), {RequestContent::Text{std::move(text)}}, is_error};
}

ChatRequest request_of(std::vector<Message> messages, std::uint32_t max_tokens = 1024) {
  return ChatRequestBuilder("m").messages(std::move(messages)).max_tokens(max_tokens).build();
}

std::string body(const ChatRequest& request, const AnthropicExt& ext = {}, bool stream = false) {
  std::expected<AnthropicRequest, LlmError> converted = to_anthropic(request, ext, stream);
  if (!converted) return "refused: " + converted.error().to_string();
  return platform::json::to_text(*converted);
}

// The members from "stream" on, where the thinking configuration stands.
std::string tail_from_stream(const std::string& text) { return text.substr(text.find("\"stream\"")); }

TEST(ToAnthropic, OneUserTextIsAPlainStringAndNoSystem) {
  EXPECT_EQ(body(request_of({user("hi")})),
            R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"stream":false})");
  EXPECT_EQ(tail_from_stream(body(request_of({user("hi")}), {}, true)), R"("stream":true})");
}

TEST(ToAnthropic, JoinsSystemMessagesWhereverTheyStand) {
  EXPECT_EQ(body(request_of({Message::System{"first"}, user("hi"), Message::System{"second"}})),
            R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],)"
            R"("system":"first\nsecond","stream":false})");
}

TEST(ToAnthropic, ToolResultsAfterToolUsesShareOneUserTurn) {
  const ChatRequest request = request_of({
      user("read both"),
      Message::Assistant{{ResponseContent::Text{"reading"},
                          ResponseContent::ToolUse{"t1", "read", Value::object({{"path", "a"}, {"limit", 2}})},
                          ResponseContent::ToolUse{"t2", "read", Value::object({{"path", "b"}})}}},
      tool_result("t1", "A"),
      tool_result("t2", "no such file", true),
      Message::ToolResult{"t3", {RequestContent::Text{"x"}, RequestContent::ImageUrl{"https://i/1.png"}}, false},
      user("thanks"),
  });
  EXPECT_EQ(body(request),
            R"({"model":"m","max_tokens":1024,"messages":[)"
            R"({"role":"user","content":"read both"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"reading"},)"
            R"({"type":"tool_use","id":"t1","name":"read","input":{"limit":2,"path":"a"}},)"
            R"({"type":"tool_use","id":"t2","name":"read","input":{"path":"b"}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":"no such file","is_error":true},)"
            R"({"type":"tool_result","tool_use_id":"t3","content":[{"type":"text","text":"x"},)"
            R"({"type":"image","source":{"type":"url","url":"https://i/1.png"}}]},)"
            R"({"type":"text","text":"thanks"}]}],"stream":false})");
}

TEST(ToAnthropic, ReasoningGoesBackSignedWithheldOrAsText) {
  platform::log::Capture capture;
  const ChatRequest request = request_of({
      Message::User{{RequestContent::Base64Image{"image/png", "iVBO"}, RequestContent::Text{"what is it?"}}},
      Message::Assistant{{ResponseContent::Thinking{"signed", ""}, ResponseContent::RedactedThinking{"opaque"},
                          ResponseContent::Thinking{"unsigned", std::nullopt},
                          ResponseContent::Thinking{"", std::nullopt}, ResponseContent::Text{"a cat"}}},
      Message::Assistant{{ResponseContent::Thinking{"", std::nullopt}, ResponseContent::Text{"only text"}}},
  });
  EXPECT_EQ(body(request),
            R"({"model":"m","max_tokens":1024,"messages":[)"
            R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},)"
            R"({"type":"text","text":"what is it?"}]},)"
            R"({"role":"assistant","content":[{"type":"thinking","thinking":"signed","signature":""},)"
            R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"unsigned"},{"type":"text","text":"a cat"},{"type":"text","text":"only text"}]}],)"
            R"("stream":false})");

  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.target == "vantor::anthropic::convert") warnings.push_back(record.message());
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"Reasoning block has no signature; encoding as text for Anthropic request"});
}

struct RefusalCase {
  std::string name;
  std::vector<Message> messages;
  std::string text;
};

class ToAnthropicRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ToAnthropicRefusal, RefusesWithItsText) {
  std::expected<AnthropicRequest, LlmError> converted = to_anthropic(request_of(GetParam().messages), {}, false);
  ASSERT_FALSE(converted);
  ASSERT_TRUE(converted.error().is<LlmError::InvalidRequest>());
  EXPECT_EQ(converted.error().to_string(), "invalid request: " + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    TurnRules, ToAnthropicRefusal,
    testing::Values(
        RefusalCase{"NoMessages", {}, "Anthropic requires at least one user message"},
        RefusalCase{"OnlySystem", {Message::System{"s"}}, "Anthropic requires at least one user message"},
        RefusalCase{"StartsWithAssistant",
                    {Message::System{"s"}, Message::Assistant{{ResponseContent::Text{"hello"}}}, user("hi")},
                    "Anthropic requires the first message to have role 'user'"},
        RefusalCase{"StartsWithToolResult",
                    {tool_result("t1", "A"), user("hi")},
                    "Anthropic tool results require a preceding assistant tool invocation"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

struct ToolsCase {
  std::string name;
  std::vector<ToolDef> tools;
  ToolChoice choice;
  std::optional<Value> schema;
  std::string tools_and_choice;  // the members between "messages" and "stream"
};

class ToAnthropicTools : public testing::TestWithParam<ToolsCase> {};

TEST_P(ToAnthropicTools, OffersToolsAndChoice) {
  ChatRequest request = request_of({user("hi")});
  request.tools = GetParam().tools;
  request.tool_choice = GetParam().choice;
  request.response_format = ResponseFormat::JsonObject{};  // never read by this conversion
  AnthropicExt ext;
  ext.structured_output_schema = GetParam().schema;
  EXPECT_EQ(body(request, ext),
            R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],)" +
                GetParam().tools_and_choice + R"("stream":false})");
}

const ToolDef kLookup{"lookup", "", Value::object({{"type", "object"}, {"properties", Value::object()}})};
const std::string kLookupTool = R"({"name":"lookup","description":"","input_schema":{"properties":{},"type":"object"}})";

INSTANTIATE_TEST_SUITE_P(
    Choices, ToAnthropicTools,
    testing::Values(
        ToolsCase{"RequiredWithoutTools", {}, ToolChoice::Required{}, std::nullopt, ""},
        ToolsCase{"Auto", {kLookup}, ToolChoice::Auto{}, std::nullopt,
                  R"("tools":[)" + kLookupTool + R"(],"tool_choice":{"type":"auto"},)"},
        ToolsCase{"None", {kLookup}, ToolChoice::None{}, std::nullopt,
                  R"("tools":[)" + kLookupTool + R"(],"tool_choice":{"type":"none"},)"},
        ToolsCase{"Required", {kLookup}, ToolChoice::Required{}, std::nullopt,
                  R"("tools":[)" + kLookupTool + R"(],"tool_choice":{"type":"any"},)"},
        ToolsCase{"Named", {kLookup}, ToolChoice::Tool{"lookup"}, std::nullopt,
                  R"("tools":[)" + kLookupTool + R"(],"tool_choice":{"name":"lookup","type":"tool"},)"},
        ToolsCase{"SchemaForcesItsTool", {kLookup}, ToolChoice::None{}, Value::object({{"type", "object"}}),
                  R"("tools":[)" + kLookupTool +
                      R"(,{"name":"structured_result","description":"Return the structured result.",)"
                      R"("input_schema":{"type":"object"}}],"tool_choice":{"name":"structured_result","type":"tool"},)"}),
    [](const testing::TestParamInfo<ToolsCase>& info) { return info.param.name; });

struct ThinkingCase {
  std::string name;
  std::string model;
  std::uint32_t max_tokens;
  std::optional<ThinkingLevel> level;
  std::optional<ThinkingOverride> override_;
  std::string tail;  // from "stream" on
};

class ToAnthropicThinking : public testing::TestWithParam<ThinkingCase> {};

TEST_P(ToAnthropicThinking, MapsTheLevel) {
  ChatRequest request = request_of({user("hi")}, GetParam().max_tokens);
  request.model = GetParam().model;
  request.thinking = GetParam().level;
  AnthropicExt ext;
  ext.thinking_override = GetParam().override_;
  EXPECT_EQ(tail_from_stream(body(request, ext)), GetParam().tail);
}

using L = ThinkingLevel;

INSTANTIATE_TEST_SUITE_P(
    Levels, ToAnthropicThinking,
    testing::Values(
        ThinkingCase{"Absent", "m", 4096, std::nullopt, std::nullopt, R"("stream":false})"},
        ThinkingCase{"Off", "m", 4096, L{L::Off{}}, std::nullopt, R"("stream":false})"},
        ThinkingCase{"HighClampedBelowMaxTokens", "m", 4096, L{L::High{}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"enabled","budget_tokens":4095}})"},
        ThinkingCase{"MinimalFits", "m", 64000, L{L::Minimal{}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"enabled","budget_tokens":2048}})"},
        ThinkingCase{"MediumFits", "m", 64000, L{L::Medium{}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"enabled","budget_tokens":8192}})"},
        ThinkingCase{"XHighFits", "m", 64000, L{L::XHigh{}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"enabled","budget_tokens":32768}})"},
        ThinkingCase{"SmallBudgetRaised", "m", 64000, L{L::Budget{10}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"enabled","budget_tokens":1024}})"},
        ThinkingCase{"LowAtTheSmallestRoom", "m", 1025, L{L::Low{}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"enabled","budget_tokens":1024}})"},
        // No budget fits below max_tokens: sent without thinking rather than refused by the service.
        ThinkingCase{"NoRoomAtMaxTokens1024", "m", 1024, L{L::High{}}, std::nullopt, R"("stream":false})"},
        ThinkingCase{"NoRoomAtMaxTokens500", "m", 500, L{L::Low{}}, std::nullopt, R"("stream":false})"},
        ThinkingCase{"AdaptiveMediumOnCapitalMarker", "Claude-SONNET-5", 500, L{L::Medium{}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"medium"}})"},
        ThinkingCase{"AdaptiveMinimalIsLow", "opus-4-7", 4096, L{L::Minimal{}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"low"}})"},
        ThinkingCase{"AdaptiveXHigh", "x-fable-1", 4096, L{L::XHigh{}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"}})"},
        ThinkingCase{"AdaptiveBudgetIsHigh", "mythos", 4096, L{L::Budget{100000}}, std::nullopt,
                     R"("stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})"},
        ThinkingCase{"AdaptiveOff", "mythos", 4096, L{L::Off{}}, std::nullopt, R"("stream":false})"},
        ThinkingCase{"OverrideEnabledWinsOverLevel", "m", 4096, L{L::Off{}},
                     ThinkingOverride::Enabled{100000},
                     R"("stream":false,"thinking":{"type":"enabled","budget_tokens":4095}})"},
        ThinkingCase{"OverrideEnabledNoRoom", "m", 1000, std::nullopt, ThinkingOverride::Enabled{2048},
                     R"("stream":false})"},
        ThinkingCase{"OverrideAdaptiveWithEffort", "m", 4096, L{L::High{}},
                     ThinkingOverride::Adaptive{"low"},
                     R"("stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"low"}})"},
        ThinkingCase{"OverrideAdaptiveWithoutEffort", "m", 4096, std::nullopt, ThinkingOverride::Adaptive{},
                     R"("stream":false,"thinking":{"type":"adaptive"}})"}),
    [](const testing::TestParamInfo<ThinkingCase>& info) { return info.param.name; });

TEST(ToAnthropic, NoRoomForThinkingIsLogged) {
  platform::log::Capture capture;
  body(request_of({user("hi")}, 1024));
  ChatRequest request = request_of({user("hi")}, 1024);
  request.thinking = L{L::High{}};
  body(request);
  std::size_t warnings = 0;
  for (const auto& record : capture.records()) {
    if (record.target == "vantor::anthropic::convert" && record.level == platform::log::Level::Warn) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(ToAnthropic, CacheBreakpointsMarkTextBlocksByTheirNumber) {
  // Blocks: 0 "a", 1 "b", 2 "c" (plain strings), 3 "call", 4 tool_use, 5 tool_result, 6 "go".
  const ChatRequest request = request_of({
      user("a"),
      Message::Assistant{{ResponseContent::Text{"b"}}},
      user("c"),
      Message::Assistant{{ResponseContent::Text{"call"}, ResponseContent::ToolUse{"t1", "read", Value::object()}}},
      tool_result("t1", "A"),
      user("go"),
  });
  AnthropicExt ext;
  ext.cache_breakpoints = {{0, true}, {1, false}, {4, true}, {5, true}, {6, true}, {6, true}, {99, true}};
  EXPECT_EQ(body(request, ext),
            R"({"model":"m","max_tokens":1024,"messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]},)"
            R"({"role":"assistant","content":"b"},)"
            R"({"role":"user","content":"c"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"call"},)"
            R"({"type":"tool_use","id":"t1","name":"read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"},)"
            R"({"type":"text","text":"go","cache_control":{"type":"ephemeral"}}]}],"stream":false})");
}

TEST(ToAnthropic, CopiesSamplingAndExtensionSettings) {
  ChatRequest request = request_of({user("hi")});
  request.sampling.temperature = 0.7f;
  request.sampling.top_p = 0.9f;
  request.sampling.stop_sequences = {"END", "STOP"};
  AnthropicExt ext;
  ext.top_k = 40;
  ext.metadata = AnthropicMetadata{};
  ext.disable_parallel_tool_use = true;
  EXPECT_EQ(body(request, ext, true),
            R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],)"
            R"("temperature":0.7,"top_p":0.9,"top_k":40,"stop_sequences":["END","STOP"],"stream":true,)"
            R"("metadata":{},"disable_parallel_tool_use":true})");
}

TEST(RequestContentToBlocks, PlainOnlyForASingleText) {
  EXPECT_EQ(platform::json::to_text(request_content_to_blocks({RequestContent::Text{"t"}})), R"("t")");
  EXPECT_EQ(platform::json::to_text(request_content_to_blocks({})), "[]");
  EXPECT_EQ(platform::json::to_text(request_content_to_blocks({RequestContent::ImageUrl{"u"}})),
            R"([{"type":"image","source":{"type":"url","url":"u"}}])");
}

}  // namespace
}  // namespace vantor::anthropic
