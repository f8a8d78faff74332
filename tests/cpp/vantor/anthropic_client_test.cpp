#include "vantor/anthropic/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "anthropic_fake.hpp"
#include "platform/json/json.hpp"
#include "vantor/anthropic/answer.hpp"

namespace vantor::anthropic {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_fake::kApiKey;
using testing_fake::provider;
using testing_items::header_values;
using testing_items::server;

class AnthropicClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }
  platform::CancellationToken token;
};

TEST_F(AnthropicClientTest, PostsTheConvertedRequestToTheMessagesPathWithItsHeaders) {
  server().enqueue({{{"builder", "anthropic_text"}, {"args", {"Hello"}}, {"kwargs", {{"stream", false}}}},
                    {{"builder", "anthropic_text"}, {"args", {"Hello"}}}});
  auto slashed = AnthropicProviderBuilder(kApiKey).base_url(server().url() + "//").build();
  const ChatRequest request = testing_fake::hello_request();

  const json requests = testing_items::requests_of_both_calls(*slashed, request);
  ASSERT_EQ(requests.size(), 2u);
  for (const bool stream : {false, true}) {
    const json& sent = requests[stream ? 1 : 0];
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["path"], "/v1/messages");
    EXPECT_EQ(header_values(sent, "x-api-key"), std::vector<std::string>{kApiKey});
    EXPECT_EQ(header_values(sent, "anthropic-version"), std::vector<std::string>{"2023-06-01"});
    EXPECT_EQ(header_values(sent, "content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(sent["body"], platform::json::to_text(*to_anthropic(request, AnthropicExt{}, stream)));
  }
}

TEST_F(AnthropicClientTest, MessagesPathFollowsTheBaseWithoutItsTrailingSlashes) {
  const auto url = [](std::string base, std::string path) {
    return AnthropicProviderBuilder(kApiKey).base_url(std::move(base)).messages_path(std::move(path)).build()->messages_url();
  };
  EXPECT_EQ(url("https://api.example.com//", "/v1/messages"), "https://api.example.com/v1/messages");
  EXPECT_EQ(url("https://gw.example.com/base/", "/proxy/messages"), "https://gw.example.com/base/proxy/messages");
  EXPECT_EQ(url("https://gw.example.com/", "messages"), "https://gw.example.commessages");
  // The path goes before a query of the base, which stays as given.
  EXPECT_EQ(url("https://gw.example.com/base/?key=SECRET&b=%2F", "/v1/messages"),
            "https://gw.example.com/base/v1/messages?key=SECRET&b=%2F");
  EXPECT_EQ(url("https://gw.example.com?key=SECRET", "/v1/messages"), "https://gw.example.com/v1/messages?key=SECRET");

  server().enqueue({{"builder", "anthropic_text"}, {"args", {"Hi"}}, {"kwargs", {{"stream", false}}}});
  auto gateway = AnthropicProviderBuilder(kApiKey).base_url(server().url() + "/").messages_path("/gw/messages").build();
  ASSERT_TRUE(gateway->chat(testing_fake::hello_request(), token));
  EXPECT_EQ(server().requests()[0]["path"], "/gw/messages");
}

TEST_F(AnthropicClientTest, DefaultsToThePublicEndpoint) {
  auto built = AnthropicProviderBuilder(kApiKey).build();
  EXPECT_EQ(built->base_url(), kDefaultBaseUrl);
  EXPECT_EQ(built->messages_path(), "/v1/messages");
  EXPECT_EQ(built->messages_url(), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(built->capabilities(), (ProviderCapabilities{true, true, false, false}));
}

struct StatusCase {
  const char* name;
  json reply;
  std::string error;  // display text
  bool refused_for_size = false;
};

class AnthropicStatusTest : public AnthropicClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(AnthropicStatusTest, ClassifiesTheStatus) {
  server().enqueue(GetParam().reply);
  auto answer = provider()->chat(testing_fake::hello_request(), token);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), GetParam().error);
  EXPECT_EQ(answer.error().refused_for_size(), GetParam().refused_for_size);
}

json error_reply(int status, std::string body, std::optional<std::string> retry_after = std::nullopt) {
  json reply = {{"status", status}, {"body", std::move(body)}};
  if (retry_after) reply["headers"] = json::array({json::array({"Retry-After", *retry_after})});
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, AnthropicStatusTest,
    ::testing::Values(
        StatusCase{"Unauthorized", error_reply(401, "who"), "unauthorized"},
        StatusCase{"Forbidden", error_reply(403, "no"), "forbidden"},
        StatusCase{"NotFound", error_reply(404, "nope"), "invalid request: not_found: nope"},
        StatusCase{"TooLarge", error_reply(413, "big"), "invalid request: request_too_large: big", true},
        StatusCase{"TooLargeWithoutWords", error_reply(413, ""), "invalid request: request_too_large", true},
        StatusCase{"TooLargeEchoingTheKey", error_reply(413, std::string("key ") + kApiKey),
                   "invalid request: request_too_large: key [REDACTED]", true},
        // The same text from a 400 is no refusal for the request's size.
        StatusCase{"BadRequestReadingAsTooLarge", error_reply(400, "request_too_large: big"),
                   "invalid request: request_too_large: big"},
        StatusCase{"RateLimitedWithSeconds", error_reply(429, "slow", "7"), "rate limited (retry after Some(7s))"},
        StatusCase{"RateLimitedWithPlusSign", error_reply(429, "slow", "+7"), "rate limited (retry after Some(7s))"},
        StatusCase{"RateLimitedWithHttpDate", error_reply(429, "slow", "Wed, 21 Oct 2015 07:28:00 GMT"),
                   "rate limited (retry after None)"},
        StatusCase{"RateLimitedWithoutHeader", error_reply(429, "slow"), "rate limited (retry after None)"},
        StatusCase{"InternalError", error_reply(500, "b"), "server error: b"},
        StatusCase{"GatewayTimeout", error_reply(504, "late"), "server error: late"},
        StatusCase{"Overloaded", error_reply(529, "busy", "30"), "server overloaded (retry after Some(30s))"},
        StatusCase{"OverloadedWithoutHeader", error_reply(529, "busy"), "server overloaded (retry after None)"},
        StatusCase{"NotImplemented", error_reply(501, "b"), "invalid request: b"},
        StatusCase{"BadRequestKeepsTheServiceBody",
                   error_reply(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"m"}})"),
                   R"(invalid request: {"type":"error","error":{"type":"invalid_request_error","message":"m"}})"},
        StatusCase{"RedirectIsNotFollowed", error_reply(302, "moved"), "invalid request: moved"},
        StatusCase{"BodyNotUtf8", {{"status", 502}, {"body_base64", "Yf9i"}}, "server error: a\xEF\xBF\xBD" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnthropicClientTest, StreamOpeningReportsTheStatusItself) {
  server().enqueue(error_reply(529, "busy", "3"));
  auto opened = provider()->chat_stream(testing_fake::hello_request(), token, platform::kNoDeadline);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "server overloaded (retry after Some(3s))");
}

TEST_F(AnthropicClientTest, ChatGivesTheNeutralAnswerWithoutSignatures) {
  const json blocks = {{{"thinking", "Let me see"}, {"signature", "sig-1"}},
                       {{"text", "Hello"}},
                       {{"tool_use", {{"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}}};
  const json usage = {{"input_tokens", 10},     {"output_tokens", 5},    {"cache_read_tokens", 3},
                      {"cache_creation_tokens", 2}, {"reasoning_tokens", 4}};
  server().enqueue({{"builder", "anthropic_message"}, {"args", blocks}, {"kwargs", {{"usage", usage}}}});

  auto answer = provider()->chat(testing_fake::hello_request(), token);
  ASSERT_TRUE(answer) << answer.error().to_string();
  ChatResponse expected;
  expected.id = "msg_fake_1";
  expected.model = "claude-test";
  expected.content = {ResponseContent::Thinking{"Let me see", std::nullopt}, ResponseContent::Text{"Hello"},
                      ResponseContent::ToolUse{"toolu_1", "get_weather", *platform::json::parse(R"({"city":"Paris"})")}};
  expected.stop_reason = StopReason::ToolUse{};
  expected.usage = Usage{10, 5, 3, 2, 4};
  EXPECT_EQ(*answer, expected);
}

struct AnswerCase {
  const char* name;
  std::string body;
  std::vector<ResponseContent> content;
};

class FromAnthropicTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(FromAnthropicTest, ConvertsTheBlocks) {
  auto answer = platform::json::from_text<AnthropicResponse>(GetParam().body);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(from_anthropic(*answer).content, GetParam().content);
}

std::string answer_with(const std::string& content) {
  return R"({"id":"m","model":"x","usage":{"input_tokens":1,"output_tokens":2},"content":)" + content + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FromAnthropicTest,
    ::testing::Values(
        AnswerCase{"EmptyTextDroppedAndEmptySignatureIsNone",
                   answer_with(R"([{"type":"text","text":""},{"type":"thinking","thinking":"hm","signature":""}])"),
                   {ResponseContent::Thinking{"hm", std::nullopt}}},
        AnswerCase{"SignatureKept", answer_with(R"([{"type":"thinking","thinking":"hm","signature":"s1"}])"),
                   {ResponseContent::Thinking{"hm", "s1"}}},
        AnswerCase{"EmptyThinkingDropped", answer_with(R"([{"type":"thinking","thinking":"","signature":"s1"}])"), {}},
        AnswerCase{"RedactedThinkingKeepsItsDataInItsPlace",
                   answer_with(R"([{"type":"thinking","thinking":"hm","signature":"s1"},)"
                               R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"a"}])"),
                   {ResponseContent::Thinking{"hm", "s1"}, ResponseContent::RedactedThinking{"opaque"},
                    ResponseContent::Text{"a"}}},
        AnswerCase{"TextsAndToolUseInOrder",
                   answer_with(R"([{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n","input":null},)"
                               R"({"type":"text","text":"b"}])"),
                   {ResponseContent::Text{"a"}, ResponseContent::ToolUse{"t", "n", platform::json::Value()},
                    ResponseContent::Text{"b"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FromAnthropic, MapsStopReasonsUsageIdAndModel) {
  const std::vector<std::pair<std::string, StopReason>> cases = {
      {"", StopReason::Other{"unknown"}},
      {R"(,"stop_reason":null)", StopReason::Other{"unknown"}},
      {R"(,"stop_reason":"end_turn")", StopReason::EndTurn{}},
      {R"(,"stop_reason":"max_tokens")", StopReason::MaxTokens{}},
      {R"(,"stop_reason":"stop_sequence")", StopReason::StopSequence{}},
      {R"(,"stop_reason":"tool_use")", StopReason::ToolUse{}},
      {R"(,"stop_reason":"refusal")", StopReason::ContentFilter{}},
      {R"(,"stop_reason":"pause_turn")", StopReason::ContentFilter{}},
      {R"(,"stop_reason":"")", StopReason::Other{""}},
      {R"(,"stop_reason":"model_context_window_exceeded")", StopReason::Other{"model_context_window_exceeded"}},
  };
  for (const auto& [member, expected] : cases) {
    auto answer = platform::json::from_text<AnthropicResponse>(
        R"({"id":"msg_1","model":"claude-x","usage":{"input_tokens":7,"output_tokens":8,)"
        R"("cache_read_input_tokens":9,"cache_creation_input_tokens":10,"output_tokens_details":{"thinking_tokens":11}})" +
        member + "}");
    ASSERT_TRUE(answer) << member << ": " << answer.error().message();
    const ChatResponse neutral = from_anthropic(*answer);
    EXPECT_EQ(neutral.stop_reason, expected) << member;
    EXPECT_EQ(neutral.usage, (Usage{7, 8, 9, 10, 11}));
    EXPECT_EQ(neutral.id, "msg_1");
    EXPECT_EQ(neutral.model, "claude-x");
    EXPECT_TRUE(neutral.content.empty());
  }
}

struct FailureCase {
  const char* name;
  json reply;
  std::string error_prefix;  // of the display text
};

class AnthropicChatFailureTest : public AnthropicClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AnthropicChatFailureTest, ReportsTheFailureOfTheExchange) {
  server().enqueue(GetParam().reply);
  auto answer = provider(AnthropicProviderBuilder(kApiKey).read_timeout(300ms))->chat(testing_fake::hello_request(), token);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().to_string().starts_with(GetParam().error_prefix)) << answer.error().to_string();
}

json message_reply(json options) {
  json reply = {{"builder", "anthropic_message"}, {"args", {{{"text", "Hello there"}}}}};
  reply.update(options);
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AnthropicChatFailureTest,
    ::testing::Values(
        FailureCase{"BodyNotJson", {{"body", "hello"}}, "network error: error decoding response body: "},
        FailureCase{"BodyNotAnAnswer",
                    {{"json", {{"id", "m"}, {"model", "x"}}}},
                    "network error: error decoding response body: missing field `usage`"},
        FailureCase{"BodyCutOff", message_reply({{"close_at", 20}}), "network error: "},
        FailureCase{"HeadLaterThanTheReadTimeOut", message_reply({{"delay", 60}}), "request timed out"},
        FailureCase{"BodyStallsLongerThanTheReadTimeOut", message_reply({{"stall", {{"at", 20}, {"seconds", 60}}}}),
                    "request timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnthropicClientTest, TransportFailuresBeforeAnyResponse) {
  auto unparsable = AnthropicProviderBuilder(kApiKey).base_url("not a url").build();
  auto bad_url = unparsable->chat(testing_fake::hello_request(), token);
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().is<LlmError::NetworkError>()) << bad_url.error().to_string();

  platform::CancellationToken cancelled;
  cancelled.cancel();
  auto abandoned = provider()->chat(testing_fake::hello_request(), cancelled);
  ASSERT_FALSE(abandoned);
  ASSERT_TRUE(abandoned.error().is<LlmError::NetworkError>());
  EXPECT_EQ(std::get<LlmError::NetworkError>(abandoned.error().value).error.kind(),
            platform::http::HttpError::Kind::Cancelled);
}

TEST_F(AnthropicClientTest, AKeyThatIsNoHeaderValueFailsWithoutShowingIt) {
  const std::string key = "sk-ant-leak\r\nX-Injected: 1";
  auto answer = provider(AnthropicProviderBuilder(key))->chat(testing_fake::hello_request(), token);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<LlmError::NetworkError>()) << answer.error().to_string();
  EXPECT_EQ(answer.error().to_string().find("sk-ant-leak"), std::string::npos) << answer.error().to_string();
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace vantor::anthropic
