/*
 * Pins how a ChatRequest becomes the JSON body of a chat call, without a server. The body helper
 * chains three steps: to_oai builds the typed request, resolve_extra_body settles which object is
 * to be merged in, and merge_extra_body writes the final text. Expected bodies are compared as
 * exact text, so key order, number format and left-out keys are all part of the contract. The
 * parameterised suites look at tool choice, single messages, runs of assistant messages and
 * thinking levels, and call one step alone where the whole body would only get in the way.
 */
#include "vantor/openai/convert.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace vantor::openai {
namespace {

using platform::json::Value;
using L = ThinkingLevel;

Message user(std::string text) { return Message::User{{RequestContent::Text{std::move(text)}}}; }

// The body as a call writes it: all three steps.
std::string body(const ChatRequest& request, const std::optional<OpenAIExt>& ext = std::nullopt,
                 ThinkingScheme scheme = ThinkingScheme::None, bool stream = false) {
  // Each step can refuse, and a refusal is returned as text that starts like no JSON body does.
  // One string comparison therefore serves for both outcomes.
  std::expected<OaiRequest, LlmError> wire = to_oai(request, ext, scheme, stream);
  if (!wire) return "refused: " + wire.error().to_string();
  // Needs the thinking level as well as the caller's object, because the toggle scheme may add a
  // key that depends on both.
  auto extra = resolve_extra_body(scheme, ext ? ext->extra_body : std::nullopt, request.thinking);
  if (!extra) return "refused: " + extra.error().to_string();
  // Merging comes last, so that the resolved keys can replace those the request has already set.
  auto bytes = merge_extra_body(*wire, *extra);
  if (!bytes) return "refused: " + bytes.error().to_string();
  return *bytes;
}

// Converts one message on its own, outside a request, so the rules for runs do not apply: an empty
// assistant message yields empty content here, whereas to_oai leaves such a turn out.
std::string message_text(const Message& message) {
  std::expected<OaiMessage, LlmError> converted = message_to_oai(message);
  if (!converted) return "refused: " + converted.error().to_string();
  return platform::json::to_text(platform::json::to_value(*converted));
}

TEST(ToOai, StreamingBodyIsCompactWithSortedKeysAndWidenedFloats) {
  // 0.7 has no exact float form, and widening the nearest float to double gives 0.699999988079071,
  // which is what gets written. The streaming flag also brings in "stream_options" to ask for
  // usage; the bodies of non-streaming calls in the next suite do not have it.
  const ChatRequest request = ChatRequestBuilder("m").messages({user("hi")}).max_tokens(100).temperature(0.7f).build();
  EXPECT_EQ(body(request, std::nullopt, ThinkingScheme::None, true),
            R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.699999988079071})");
}

TEST(ToOai, EverySettingInItsSortedPlace) {
  // The schema's keys are given as b, a and come out as a, b, since sorting applies at every
  // depth. JSON has no NaN, so top_p is written as null and not left out. The empty system message
  // and the empty tool description are kept too: an empty text is not treated as an absent one.
  ChatRequest request = ChatRequestBuilder("m")
                            .messages({Message::System{""}, user("hi")})
                            .tools({ToolDef{"x", "", Value::object({{"type", "object"}, {"properties", Value::object()}})}})
                            .tool_choice(ToolChoice::Tool{"x"})
                            .response_format(ResponseFormat::JsonSchema{"answer", Value::object({{"b", 1}, {"a", 2}}), false})
                            .max_tokens(10)
                            .temperature(0.5f)
                            .top_p(std::numeric_limits<float>::quiet_NaN())
                            .thinking(L{L::Medium{}})
                            .build();
  request.sampling.stop_sequences = {"END"};
  OpenAIExt ext;
  ext.seed = 7;
  ext.user = "u-1";
  // 0.1f shows its widened digits in the body, while 1.0f is exact and is written as 1.0, keeping
  // its fraction.
  ext.frequency_penalty = 0.1f;
  ext.presence_penalty = 1.0f;
  EXPECT_EQ(body(request, ext, ThinkingScheme::ReasoningEffort, true),
            R"({"frequency_penalty":0.10000000149011612,"max_tokens":10,)"
            R"("messages":[{"content":"","role":"system"},{"content":"hi","role":"user"}],"model":"m",)"
            R"("presence_penalty":1.0,"reasoning_effort":"medium",)"
            R"("response_format":{"json_schema":{"name":"answer","schema":{"a":2,"b":1},"strict":false},"type":"json_schema"},)"
            R"("seed":7,"stop":["END"],"stream":true,"stream_options":{"include_usage":true},"temperature":0.5,)"
            R"("tool_choice":{"function":{"name":"x"},"type":"function"},)"
            R"("tools":[{"function":{"description":"","name":"x","parameters":{"properties":{},"type":"object"}},"type":"function"}],)"
            R"("top_p":null,"user":"u-1"})");
}

// The body field holds the complete expected text, so a key that should have been left out fails
// the case just as a missing one does.
struct ChoiceCase {
  std::string name;
  std::vector<ToolDef> tools;
  ToolChoice choice;
  std::optional<ResponseFormat> format;
  std::string body;
};

class ToOaiChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ToOaiChoice, WritesToolChoiceOnlyWithTools) {
  ChatRequest request = ChatRequestBuilder("m").messages({user("hi")}).max_tokens(1).build();
  // The fields are set on the finished request, which lets a case pair a tool choice with no tools
  // and hand exactly that to the converter.
  request.tools = GetParam().tools;
  request.tool_choice = GetParam().choice;
  request.response_format = GetParam().format;
  EXPECT_EQ(body(request), GetParam().body);
}

const ToolDef kTool{"x", "does x", Value::object()};
// Sorted keys make it possible to build the expected bodies from pieces. "max_tokens", "messages"
// and "model" come before everything a case adds, and "tools" comes after "stream" and
// "tool_choice", so it always closes the body.
const std::string kHead = R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"m",)";
const std::string kToolsTail =
    R"("tools":[{"function":{"description":"does x","name":"x","parameters":{}},"type":"function"}]})";

// Without tools no "tool_choice" is written, not even for an explicit None; with a tool, None is
// sent as "none". An unset strict leaves its key out of the schema object, unlike the false in the
// test above, which is written.
INSTANTIATE_TEST_SUITE_P(
    Choices, ToOaiChoice,
    testing::Values(ChoiceCase{"NoneWithoutTools", {}, ToolChoice::None{}, std::nullopt, kHead + R"("stream":false})"},
                    ChoiceCase{"Auto", {kTool}, ToolChoice::Auto{}, std::nullopt,
                               kHead + R"("stream":false,"tool_choice":"auto",)" + kToolsTail},
                    ChoiceCase{"None", {kTool}, ToolChoice::None{}, std::nullopt,
                               kHead + R"("stream":false,"tool_choice":"none",)" + kToolsTail},
                    ChoiceCase{"Required", {kTool}, ToolChoice::Required{}, std::nullopt,
                               kHead + R"("stream":false,"tool_choice":"required",)" + kToolsTail},
                    ChoiceCase{"JsonObject", {}, ToolChoice::Auto{}, ResponseFormat::JsonObject{},
                               kHead + R"("response_format":{"type":"json_object"},"stream":false})"},
                    ChoiceCase{"SchemaWithoutStrict", {}, ToolChoice::Auto{},
                               ResponseFormat::JsonSchema{"n", Value::object(), std::nullopt},
                               kHead + R"("response_format":{"json_schema":{"name":"n","schema":{}},)"
                                       R"("type":"json_schema"},"stream":false})"}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// The expected text is that of the message object alone, with no request around it.
struct MessageCase {
  std::string name;
  Message message;
  std::string json;
};

class MessageToOai : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageToOai, ConvertsByVariant) { EXPECT_EQ(message_text(GetParam().message), GetParam().json); }

// A single text is written as a plain string; no parts, one image or several parts become an
// array. An inline image turns into a data URL made of its media type and base64 text. Tool
// arguments travel as JSON text inside a string, hence the escaped quotes, and their keys are
// sorted too: path, n, deep become deep, n, path. Texts are joined without a separator, and of two
// reasoning parts the last one is sent, without the "sig" that came with the first. A message with
// calls but no text has no "content" key.
INSTANTIATE_TEST_SUITE_P(
    Variants, MessageToOai,
    testing::Values(
        MessageCase{"UserOneText", user("hi"), R"({"content":"hi","role":"user"})"},
        MessageCase{"UserNoParts", Message::User{}, R"({"content":[],"role":"user"})"},
        MessageCase{"UserOneImage", Message::User{{RequestContent::ImageUrl{"https://i/1.png"}}},
                    R"({"content":[{"image_url":{"url":"https://i/1.png"},"type":"image_url"}],"role":"user"})"},
        MessageCase{"UserTextAndInlineImage",
                    Message::User{{RequestContent::Text{"see"}, RequestContent::Base64Image{"image/png", "iVBO"}}},
                    R"({"content":[{"text":"see","type":"text"},)"
                    R"({"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}],"role":"user"})"},
        MessageCase{"AssistantToolUsesOnly",
                    Message::Assistant{{ResponseContent::ToolUse{
                        "c1", "read", Value::object({{"path", "x"}, {"n", 1}, {"deep", Value::object({{"z", 1.5}, {"a", nullptr}})}})}}},
                    R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"deep\":{\"a\":null,\"z\":1.5},)"
                    R"(\"n\":1,\"path\":\"x\"}","name":"read"},"id":"c1","type":"function"}]})"},
        MessageCase{"AssistantTextsJoinedLastReasoningKept",
                    Message::Assistant{{ResponseContent::Thinking{"first", "sig"}, ResponseContent::Text{"a"},
                                        ResponseContent::Thinking{"second", std::nullopt}, ResponseContent::Text{"b"}}},
                    R"({"content":"ab","reasoning_content":"second","role":"assistant"})"},
        // Servers refuse an assistant message with neither content nor tool calls.
        MessageCase{"AssistantEmpty", Message::Assistant{}, R"({"content":"","role":"assistant"})"},
        MessageCase{"AssistantReasoningOnly", Message::Assistant{{ResponseContent::Thinking{"hm", std::nullopt}}},
                    R"({"content":"","reasoning_content":"hm","role":"assistant"})"},
        MessageCase{"ToolResultErrorFlagNotSent", Message::ToolResult{"c1", {RequestContent::Text{"boom"}}, true},
                    R"({"content":"boom","role":"tool","tool_call_id":"c1"})"},
        MessageCase{"ToolResultParts",
                    Message::ToolResult{"c1", {RequestContent::Text{"a"}, RequestContent::Text{"b"}}, false},
                    R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"tool",)"
                    R"("tool_call_id":"c1"})"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

struct RunCase {
  std::string name;
  std::vector<Message> messages;
  std::string json;  // the body's "messages"
};

class AssistantRuns : public testing::TestWithParam<RunCase> {};

TEST_P(AssistantRuns, GoAsOneMessage) {
  // Goes through to_oai because that is where neighbouring messages are joined; message_to_oai
  // sees only one at a time. Only the messages are compared, so the other settings do not matter.
  std::expected<OaiRequest, LlmError> wire =
      to_oai(ChatRequestBuilder("m").messages(GetParam().messages).max_tokens(1).build(), std::nullopt,
             ThinkingScheme::None, false);
  ASSERT_TRUE(wire);
  EXPECT_EQ(platform::json::to_text(platform::json::to_value(wire->messages)), GetParam().json);
}

// Lets a case write assistant({}) for a turn with no parts.
Message assistant(std::vector<ResponseContent> parts) { return Message::Assistant{std::move(parts)}; }

// The two calls have different ids and names, so the expected text shows both that neither is lost
// and which came first.
const ResponseContent::ToolUse kCall1{"c1", "read", Value::object()};
const ResponseContent::ToolUse kCall2{"c2", "write", Value::object()};

// In the second row the joined turn lists c1 before c2, following the messages, and keeps "t2" as
// the later reasoning. In the row of empty turns, three assistant messages add up to no text, no
// calls and the reasoning "hm"; reasoning alone does not save a turn, so nothing is written for
// them. The two user messages then stand side by side and stay separate, since only assistant
// messages are joined.
INSTANTIATE_TEST_SUITE_P(
    Runs, AssistantRuns,
    testing::Values(
        RunCase{"AnAnswerAndItsContinuations",
                {user("q"), assistant({ResponseContent::Text{"The answer"}}), assistant({ResponseContent::Text{" is"}}),
                 assistant({ResponseContent::Text{" 12."}})},
                R"([{"content":"q","role":"user"},{"content":"The answer is 12.","role":"assistant"}])"},
        RunCase{"TextsJoinedToolCallsInOrderLastReasoningKept",
                {assistant({ResponseContent::Thinking{"t1", std::nullopt}, ResponseContent::Text{"a"}, kCall1}),
                 assistant({kCall2, ResponseContent::Text{"b"}, ResponseContent::Thinking{"t2", "sig"}}),
                 Message::ToolResult{"c1", {RequestContent::Text{"r1"}}, false},
                 Message::ToolResult{"c2", {RequestContent::Text{"r2"}}, false}},
                R"([{"content":"ab","reasoning_content":"t2","role":"assistant","tool_calls":[)"
                R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"},)"
                R"({"function":{"arguments":"{}","name":"write"},"id":"c2","type":"function"}]},)"
                R"({"content":"r1","role":"tool","tool_call_id":"c1"},{"content":"r2","role":"tool","tool_call_id":"c2"}])"},
        // Servers refuse an assistant message with neither content nor calls: such a turn is left out.
        RunCase{"EmptyOnesLeftOut",
                {user("q"), assistant({}), assistant({ResponseContent::Text{""}, ResponseContent::Thinking{"hm", "s"}}),
                 assistant({ResponseContent::RedactedThinking{"opaque"}}), user("again")},
                R"([{"content":"q","role":"user"},{"content":"again","role":"user"}])"},
        // Withheld reasoning (another provider's opaque data) has no text this protocol takes.
        RunCase{"WithheldReasoningLeftOut",
                {assistant({ResponseContent::Thinking{"t1", "sig"}, ResponseContent::RedactedThinking{"opaque"},
                            ResponseContent::Text{"a"}, kCall1}),
                 Message::ToolResult{"c1", {RequestContent::Text{"r1"}}, false}},
                R"([{"content":"a","reasoning_content":"t1","role":"assistant","tool_calls":[)"
                R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]},)"
                R"({"content":"r1","role":"tool","tool_call_id":"c1"}])"},
        // Only messages next to each other: another message between two answers keeps them apart.
        RunCase{"NotAcrossAnotherMessage",
                {assistant({ResponseContent::Text{"a"}}), Message::System{"s"}, assistant({ResponseContent::Text{"b"}}),
                 user("u"), assistant({kCall1}), Message::ToolResult{"c1", {RequestContent::Text{"r"}}, false},
                 assistant({ResponseContent::Text{"c"}})},
                R"([{"content":"a","role":"assistant"},{"content":"s","role":"system"},)"
                R"({"content":"b","role":"assistant"},{"content":"u","role":"user"},)"
                R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"read"},"id":"c1",)"
                R"("type":"function"}]},{"content":"r","role":"tool","tool_call_id":"c1"},)"
                R"({"content":"c","role":"assistant"}])"}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A missing value means that the key is not sent. Off and Absent differ only in the last column:
// Off sends an object that disables thinking, while Absent sends nothing.
struct EffortCase {
  std::string name;
  std::optional<ThinkingLevel> level;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> thinking_toggle;  // the effort the toggle scheme sends
  std::optional<std::string> toggle_extra;     // and the object it merges
};

class ReasoningEffort : public testing::TestWithParam<EffortCase> {};

std::optional<std::string> effort_of(const ChatRequest& request, ThinkingScheme scheme) {
  std::expected<OaiRequest, LlmError> wire = to_oai(request, std::nullopt, scheme, false);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one. The
  // check is recorded here, and the next line avoids reading a failed result.
  EXPECT_TRUE(wire);
  return wire ? wire->reasoning_effort : std::nullopt;
}

TEST_P(ReasoningEffort, FollowsTheSchemeTable) {
  ChatRequest request = ChatRequestBuilder("m").messages({user("hi")}).build();
  request.thinking = GetParam().level;
  // Scheme None sends no effort at any level, so the table has no column for it.
  EXPECT_EQ(effort_of(request, ThinkingScheme::None), std::nullopt);
  EXPECT_EQ(effort_of(request, ThinkingScheme::ReasoningEffort), GetParam().reasoning_effort);
  EXPECT_EQ(effort_of(request, ThinkingScheme::ThinkingToggle), GetParam().thinking_toggle);

  auto extra = resolve_extra_body(ThinkingScheme::ThinkingToggle, std::nullopt, request.thinking);
  ASSERT_TRUE(extra);
  // The result is an optional inside an expected. The outer star gives the optional, which is
  // empty when there is nothing to merge, and only a present object is turned into text.
  EXPECT_EQ(*extra ? std::optional(platform::json::to_text(**extra)) : std::nullopt, GetParam().toggle_extra);
  // The other two schemes add nothing of their own. With no object from the caller they must
  // succeed with an empty optional, which is not an error.
  for (ThinkingScheme other : {ThinkingScheme::None, ThinkingScheme::ReasoningEffort}) {
    auto untouched = resolve_extra_body(other, std::nullopt, request.thinking);
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(*untouched);
  }
}

const std::string kEnabled = R"({"thinking":{"type":"enabled"}})";

// Each bound belongs to the lower level: budgets up to 2048 are minimal, up to 4096 low, up to
// 8192 medium, up to 16384 high, and more is xhigh. The toggle scheme sends only "high" or "max"
// and changes over above 8192. So a budget of 8193 counts as "high" in one scheme and "max" in the
// other, whereas the named level High is "high" in both.
INSTANTIATE_TEST_SUITE_P(
    Levels, ReasoningEffort,
    testing::Values(
        EffortCase{"Absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        EffortCase{"Off", L{L::Off{}}, std::nullopt, std::nullopt, R"({"thinking":{"type":"disabled"}})"},
        EffortCase{"Minimal", L{L::Minimal{}}, "minimal", "high", kEnabled},
        EffortCase{"Low", L{L::Low{}}, "low", "high", kEnabled},
        EffortCase{"Medium", L{L::Medium{}}, "medium", "high", kEnabled},
        EffortCase{"High", L{L::High{}}, "high", "high", kEnabled},
        EffortCase{"XHigh", L{L::XHigh{}}, "xhigh", "max", kEnabled},
        EffortCase{"Budget0", L{L::Budget{0}}, "minimal", "high", kEnabled},
        EffortCase{"Budget2048", L{L::Budget{2048}}, "minimal", "high", kEnabled},
        EffortCase{"Budget2049", L{L::Budget{2049}}, "low", "high", kEnabled},
        EffortCase{"Budget4096", L{L::Budget{4096}}, "low", "high", kEnabled},
        EffortCase{"Budget4097", L{L::Budget{4097}}, "medium", "high", kEnabled},
        EffortCase{"Budget8192", L{L::Budget{8192}}, "medium", "high", kEnabled},
        EffortCase{"Budget8193", L{L::Budget{8193}}, "high", "max", kEnabled},
        EffortCase{"Budget16384", L{L::Budget{16384}}, "high", "max", kEnabled},
        EffortCase{"Budget16385", L{L::Budget{16385}}, "xhigh", "max", kEnabled}),
    [](const testing::TestParamInfo<EffortCase>& info) { return info.param.name; });

TEST(ToOai, ExtensionEffortWinsWhateverTheScheme) {
  // XHigh would give no effort, "xhigh" or "max" depending on the scheme. Getting "custom" from
  // all three shows that the extension's text goes first and is passed on as it is.
  ChatRequest request = ChatRequestBuilder("m").messages({user("hi")}).thinking(L{L::XHigh{}}).build();
  OpenAIExt ext;
  ext.reasoning_effort = "custom";
  for (ThinkingScheme scheme : {ThinkingScheme::None, ThinkingScheme::ReasoningEffort, ThinkingScheme::ThinkingToggle}) {
    EXPECT_EQ(to_oai(request, ext, scheme, false)->reasoning_effort, "custom");
  }
}

TEST(ExtraBody, ThinkingToggleJoinsTheCallersObjectUnlessItHasOne) {
  const std::optional<ThinkingLevel> high = L{L::High{}};
  // The added key takes its sorted place, so "thinking" comes before the caller's "top_k".
  auto added = resolve_extra_body(ThinkingScheme::ThinkingToggle, Value::object({{"top_k", 5}}), high);
  EXPECT_EQ(platform::json::to_text(**added), R"({"thinking":{"type":"enabled"},"top_k":5})");

  // A caller's own "thinking" is kept even when it is a plain string, and the scheme then adds
  // nothing.
  const Value own = Value::object({{"thinking", "mine"}});
  EXPECT_EQ(resolve_extra_body(ThinkingScheme::ThinkingToggle, own, high)->value(), own);

  // Without a level, or with another scheme, the caller's value passes untested.
  EXPECT_EQ(resolve_extra_body(ThinkingScheme::ThinkingToggle, Value(3), std::nullopt)->value(), Value(3));
  // A bare 3 could not be merged into a body, but resolving hands it back all the same; the
  // refusal is left to merge_extra_body.
  EXPECT_EQ(resolve_extra_body(ThinkingScheme::ReasoningEffort, Value(3), high)->value(), Value(3));
}

TEST(ExtraBody, MergedKeysReplaceTheBodysOwnWhole) {
  ChatRequest request = ChatRequestBuilder("m").messages({user("hi")}).max_tokens(1).build();
  OpenAIExt ext;
  // Keys are replaced at the top level with no merging inside them, so the empty array wipes out
  // the messages. Types are not compared either: "stream" turns from false into a string. Keys
  // that are not named, such as "max_tokens", stay as they were.
  ext.extra_body = Value::object({{"model", "other"}, {"stream", "yes"}, {"top_k", 5}, {"messages", Value::array()}});
  EXPECT_EQ(body(request, ext), R"({"max_tokens":1,"messages":[],"model":"other","stream":"yes","top_k":5})");
}

TEST(ExtraBody, NotAnObjectIsRefusedBeforeAnythingIsSent) {
  ChatRequest request = ChatRequestBuilder("m").messages({user("hi")}).thinking(L{L::Low{}}).build();
  OpenAIExt ext;
  ext.extra_body = Value::array({1, 2});
  // Whichever step refuses, the text has to be the same, so that callers see one error for one
  // mistake.
  const std::string refused = "refused: invalid request: OpenAIExt.extra_body must be a JSON object";
  // Checked while resolving with the thinking toggle, while merging otherwise.
  EXPECT_EQ(body(request, ext, ThinkingScheme::ThinkingToggle), refused);
  EXPECT_EQ(body(request, ext, ThinkingScheme::ReasoningEffort), refused);
  // to_oai succeeds although the extension holds an array, because it does not judge the extra
  // body. Merging a string directly then shows that the check is not limited to arrays.
  auto merged = merge_extra_body(*to_oai(request, ext, ThinkingScheme::None, false), Value("text"));
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<LlmError::InvalidRequest>());
}

}  // namespace
}  // namespace vantor::openai
