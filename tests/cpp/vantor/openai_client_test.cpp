/*
 * Drives the OpenAI-protocol provider against a scripted HTTP server and checks both directions:
 * what a call sends, and what it makes of the reply. Tests built on OpenAIClientTest share the one
 * server that server() returns; the fixture resets it, the test queues replies, then calls chat or
 * chat_stream and inspects the answer, the error or the recorded requests. Replies are used up in
 * the order they were queued, so a test that makes two calls queues two. The parameterised suites
 * run tables of base URLs, statuses, answer parts and usage counts, while a few plain tests check
 * parsers and builder settings without the server.
 */
#include "vantor/openai/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "stream_items.hpp"
#include "support/case_names.hpp"
#include "vantor/http_exchange.hpp"
#include "vantor/openai/answer.hpp"

namespace vantor::openai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_items::header_values;
using testing_items::server;

// The key tests search for this exact text in errors, stream items and log fields, so it must be
// something that would not turn up there by chance.
constexpr const char* kApiKey = "sk-openai-secret-0123";

// Takes the builder by value so that a test can set options first. The base URL is applied last
// and replaces one the test set, so tests that need another base build their provider themselves.
std::shared_ptr<OpenAIProvider> provider(OpenAIProviderBuilder builder = OpenAIProviderBuilder(kApiKey)) {
  return std::move(builder).base_url(server().url()).build();
}

ChatRequest hello_request() {
  return ChatRequestBuilder("gpt-test").messages({Message::User{{RequestContent::Text{"hi"}}}}).max_tokens(256).build();
}

// The server outlives a single test, so SetUp clears it; otherwise leftover replies or recorded
// requests would leak into the next test's checks. The token is passed to calls but never
// cancelled here.
class OpenAIClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }
  platform::CancellationToken token;
};

TEST_F(OpenAIClientTest, PostsBothCallsToTheVersionedChatPathWithBearerKeyAndConvertedBody) {
  // Two replies are queued because the helper makes a one-shot call and a streaming one. Only the
  // first sets stream to false, which matches the order in which the requests are indexed below.
  server().enqueue({{{"builder", "openai_text"}, {"args", {"Hi"}}, {"kwargs", {{"stream", false}}}},
                    {{"builder", "openai_text"}, {"args", {"Hi"}}}});
  // The base ends in /v1/ while the chat path starts with /v1. The builder has to drop the one in
  // the base, or the path checked below would hold it twice.
  auto versioned = OpenAIProviderBuilder(kApiKey).base_url(server().url() + "/v1/").build();
  const ChatRequest request = hello_request();

  const json requests = testing_items::requests_of_both_calls(*versioned, request);
  // A wrong count stops the test here, before the loop indexes into the array.
  ASSERT_EQ(requests.size(), 2u);
  for (const bool stream : {false, true}) {
    const json& sent = requests[stream ? 1 : 0];
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["path"], "/v1/chat/completions");
    // Comparing the whole vector of values also catches a header that was sent twice.
    EXPECT_EQ(header_values(sent, "authorization"), std::vector<std::string>{std::string("Bearer ") + kApiKey});
    EXPECT_EQ(header_values(sent, "content-type"), std::vector<std::string>{"application/json"});
    // The expected body comes from the converter itself, so this proves only that the client sends
    // what the conversion yields, not what that body should look like; the conversion tests pin
    // the exact text. Nothing extra is merged because scheme None adds no keys.
    const auto wire = to_oai(request, versioned->default_ext(), ThinkingScheme::None, stream);
    EXPECT_EQ(sent["body"], *merge_extra_body(*wire, std::nullopt));
  }
}

TEST_F(OpenAIClientTest, ThinkingToggleSchemeMergesItsSwitchIntoTheBody) {
  server().enqueue({{"builder", "openai_text"}, {"args", {"Hi"}}, {"kwargs", {{"stream", false}}}});
  auto toggling = provider(OpenAIProviderBuilder(kApiKey).thinking_scheme(ThinkingScheme::ThinkingToggle));
  ChatRequest request = hello_request();
  // 8193 is one above a bound: the toggle scheme turns a budget of 8192 into effort "high" and
  // this one into "max".
  request.thinking = ThinkingLevel{ThinkingLevel::Budget{8193}};

  ASSERT_TRUE(toggling->chat(request, token));
  const json body = json::parse(std::string(server().requests()[0]["body"]));
  EXPECT_EQ(body["reasoning_effort"], "max");
  EXPECT_EQ(body["thinking"], json({{"type", "enabled"}}));
  EXPECT_EQ(body["stream"], false);
}

// An absent chat_path means the setter is not called at all. That differs from calling it with an
// empty string, which keeps the base as given but still ends up with the default path.
struct UrlCase {
  std::string base_url;
  std::optional<std::string> chat_path;
  std::string expected_base;
  std::string expected_url;
};

class OpenAIBaseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(OpenAIBaseUrlTest, NormalisesTheBaseOnlyWithoutAChatPath) {
  const UrlCase& c = GetParam();
  OpenAIProviderBuilder builder(kApiKey);
  // The setters are called on an rvalue, so their result is assigned back before the builder is
  // used again; build then consumes it.
  builder = std::move(builder).base_url(c.base_url);
  if (c.chat_path) builder = std::move(builder).chat_path(*c.chat_path);
  auto built = std::move(builder).build();
  EXPECT_EQ(built->base_url(), c.expected_base);
  EXPECT_EQ(built->chat_url(), c.expected_url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIBaseUrlTest,
    ::testing::Values(UrlCase{"http://h/v1/", std::nullopt, "http://h", "http://h/v1/chat/completions"},
                      UrlCase{"http://h/v1", std::nullopt, "http://h", "http://h/v1/chat/completions"},
                      UrlCase{"http://h/v1//", std::nullopt, "http://h", "http://h/v1/chat/completions"},
                      UrlCase{"http://h/v1/v1", std::nullopt, "http://h/v1", "http://h/v1/v1/chat/completions"},
                      UrlCase{"http://h/v2/", std::nullopt, "http://h/v2", "http://h/v2/v1/chat/completions"},
                      UrlCase{"///", std::nullopt, "", "/v1/chat/completions"},
                      UrlCase{"", std::nullopt, std::string(kDefaultBaseUrl),
                              std::string(kDefaultBaseUrl) + "/v1/chat/completions"},
                      // With a chat path the base stays as given; only the joint drops its slashes.
                      UrlCase{"http://h/v1/", "/chat", "http://h/v1/", "http://h/v1/chat"},
                      UrlCase{"http://h/v1", "", "http://h/v1", "http://h/v1/v1/chat/completions"},
                      // The path goes before a query of the base, which stays as given.
                      UrlCase{"http://h/v1?token=SECRET", std::nullopt, "http://h?token=SECRET",
                              "http://h/v1/chat/completions?token=SECRET"},
                      UrlCase{"http://h/v1//?a=b&c=%2F", std::nullopt, "http://h?a=b&c=%2F",
                              "http://h/v1/chat/completions?a=b&c=%2F"},
                      UrlCase{"http://h/gw/?a=b", "/chat", "http://h/gw/?a=b", "http://h/gw/chat?a=b"},
                      UrlCase{"http://h?a=b#f", "/chat?v=2", "http://h?a=b#f", "http://h/chat?v=2&a=b#f"}),
    korvo_testing::label_by(&UrlCase::base_url));

// An empty text counts as none. The error quotes the text after lowercasing, so "Bogus" comes back
// as 'bogus', and a hyphen is not accepted in place of an underscore.
TEST(OpenAIThinkingScheme, FoldsCaseAndRefusesOtherTexts) {
  EXPECT_EQ(parse_thinking_scheme("none"), ThinkingScheme::None);
  EXPECT_EQ(parse_thinking_scheme(""), ThinkingScheme::None);
  EXPECT_EQ(parse_thinking_scheme("Reasoning_Effort"), ThinkingScheme::ReasoningEffort);
  EXPECT_EQ(parse_thinking_scheme("thinking_toggle"), ThinkingScheme::ThinkingToggle);
  EXPECT_EQ(parse_thinking_scheme("Bogus").error(),
            "unknown thinking_scheme 'bogus': expected 'none', 'reasoning_effort', or 'thinking_toggle'");
  EXPECT_EQ(parse_thinking_scheme("THINKING-TOGGLE").error(),
            "unknown thinking_scheme 'thinking-toggle': expected 'none', 'reasoning_effort', or 'thinking_toggle'");
}

TEST(OpenAIProviderSettings, DefaultsAndCapabilities) {
  auto built = OpenAIProviderBuilder(kApiKey).build();
  EXPECT_EQ(built->base_url(), kDefaultBaseUrl);
  // The version segment belongs to the default path and not to the base, which is why a base that
  // brings its own /v1 has it removed.
  EXPECT_EQ(built->chat_path(), "/v1/chat/completions");
  EXPECT_TRUE(built->parse_reasoning_content());
  EXPECT_TRUE(built->tolerant_keepalive());
  EXPECT_EQ(built->thinking_scheme(), ThinkingScheme::None);
  EXPECT_EQ(built->capabilities(), (ProviderCapabilities{true, true, true, true}));
  const OpenAIExt ext = built->default_ext();
  EXPECT_TRUE(ext.parse_reasoning_content);
  // The keep-alive default differs between the two objects: it is on in the provider and off in
  // the extension the provider hands out.
  EXPECT_FALSE(ext.tolerant_keepalive);
  // The chain is true as soon as one setting is present, so a single check covers all six.
  EXPECT_FALSE(ext.seed || ext.user || ext.reasoning_effort || ext.frequency_penalty || ext.presence_penalty ||
               ext.extra_body);
}

// ---- refused calls

struct StatusCase {
  // The expected text is the whole printed error, so it pins both the kind of error and what it
  // carries. The size flag needs its own field because the text cannot tell: a 400 whose body
  // starts with "request_too_large" prints like a 413 but is not a refusal for size.
  int status;
  std::string body;
  std::optional<std::string> retry_after;
  std::string expected;
  bool refused_for_size = false;
};

class OpenAIStatusTest : public OpenAIClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(OpenAIStatusTest, ClassifiesTheStatusWithTheRawBodyAndRetryDelay) {
  const StatusCase& c = GetParam();
  json reply = {{"builder", "error"}, {"args", {c.status, c.body}}};
  // Cases without a value leave the option out altogether, so they run with no retry header rather
  // than an empty one.
  if (c.retry_after) reply["kwargs"] = {{"retry_after", *c.retry_after}};
  // The same reply is queued twice, once for each kind of call. Both must turn a status into the
  // same error, and the streaming call must report it on opening, not as an item of the stream.
  server().enqueue({reply, reply});
  auto tested = provider();

  auto answer = tested->chat(hello_request(), token);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), c.expected);
  EXPECT_EQ(answer.error().refused_for_size(), c.refused_for_size);
  auto opened = tested->chat_stream(hello_request(), token, platform::kNoDeadline);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), c.expected);
  EXPECT_EQ(opened.error().refused_for_size(), c.refused_for_size);
}

// 500, 502 and 503 are server errors, but 501 and 504 end as invalid requests, together with 302
// and 404. 401 and 403 drop the body from their text. 429 and 529 carry the delay from the header:
// " 5 " gives 5 seconds, while a date or "5s" gives None and leaves the kind of error unchanged.
// In the 413 case whose body quotes the key, the key is replaced by [REDACTED] before it reaches
// the error text.
INSTANTIATE_TEST_SUITE_P(
    Statuses, OpenAIStatusTest,
    ::testing::Values(StatusCase{401, "no", std::nullopt, "unauthorized"},
                      StatusCase{402, "quota", std::nullopt, "provider error payment_required: quota"},
                      StatusCase{403, "no", std::nullopt, "forbidden"},
                      StatusCase{429, "slow", "7", "rate limited (retry after Some(7s))"},
                      StatusCase{429, "slow", "Wed, 21 Oct 2015 07:28:00 GMT", "rate limited (retry after None)"},
                      StatusCase{500, "boom", std::nullopt, "server error: boom"},
                      StatusCase{502, "bad gw", std::nullopt, "server error: bad gw"},
                      StatusCase{503, "later", std::nullopt, "server error: later"},
                      StatusCase{504, "gw", std::nullopt, "invalid request: gw"},
                      StatusCase{413, "", std::nullopt, "invalid request: request_too_large", true},
                      StatusCase{413, std::string("key ") + kApiKey, std::nullopt,
                                 "invalid request: request_too_large: key [REDACTED]", true},
                      StatusCase{400, "request_too_large: big", std::nullopt, "invalid request: request_too_large: big"},
                      StatusCase{529, "busy", " 5 ", "server overloaded (retry after Some(5s))"},
                      StatusCase{529, "busy", "5s", "server overloaded (retry after None)"},
                      StatusCase{400, R"({"error":{"message":"bad","type":"invalid_request_error"}})", std::nullopt,
                                 R"(invalid request: {"error":{"message":"bad","type":"invalid_request_error"}})"},
                      StatusCase{404, "missing", std::nullopt, "invalid request: missing"},
                      StatusCase{501, "nope", std::nullopt, "invalid request: nope"},
                      StatusCase{302, "moved", std::nullopt, "invalid request: moved"}),
    korvo_testing::label_by(&StatusCase::status));

TEST(OpenAIRetryAfter, ReadsWholeSecondsOnly) {
  const auto delay = [](std::string name, std::string value) {
    // The unrelated header in front holds a valid number, so a lookup that ignored the name would
    // return 3 and fail the checks.
    return extract_retry_after_header({{"x-other", "3"}, {std::move(name), std::move(value)}});
  };
  // Surrounding spaces and one leading plus are accepted, the header name is matched in either
  // case, and zero is a real delay, not the same as having none.
  EXPECT_EQ(delay("retry-after", "+5"), RetryDelay(5));
  EXPECT_EQ(delay("retry-after", " 5 "), RetryDelay(5));
  EXPECT_EQ(delay("Retry-After", "0"), RetryDelay(0));
  // This is the largest unsigned 64-bit number. One more, in the refused list below, must give no
  // delay instead of wrapping round to 0.
  EXPECT_EQ(delay("retry-after", "18446744073709551615"), RetryDelay(18446744073709551615ull));
  // A value is refused as a whole and never read up to its first bad character: "5s" and "1.5"
  // give nothing, not 5 and 1. The same goes for a control byte or a non-ASCII letter after the
  // digit.
  for (const char* refused : {"5s", "", "+", "-1", "1.5", "++5", "18446744073709551616", "5\x01", "5\xc3\xa9",
                              "Wed, 21 Oct 2015 07:28:00 GMT"}) {
    EXPECT_EQ(delay("retry-after", refused), std::nullopt) << refused;
  }
  EXPECT_EQ(extract_retry_after_header({}), std::nullopt);
}

// ---- transport failures

TEST_F(OpenAIClientTest, ReadTimeOutIsTimeoutAndAClosedPortANetworkError) {
  // The reply is held back for longer than the 200 ms the client will wait for it, so the call
  // ends before the answer arrives.
  server().enqueue({{"builder", "openai_text"}, {"args", {"Hi"}}, {"kwargs", {{"stream", false}, {"delay", 2}}}});
  auto impatient = provider(OpenAIProviderBuilder(kApiKey).read_timeout(200ms));
  auto late = impatient->chat(hello_request(), token);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<LlmError::Timeout>()) << late.error().to_string();

  // Relies on nothing listening on port 1, so the connection fails before any HTTP is exchanged.
  // That has to be told apart from a timeout, and the shared server plays no part in it.
  auto nowhere = OpenAIProviderBuilder(kApiKey).base_url("http://127.0.0.1:1").build();
  auto refused = nowhere->chat_stream(hello_request(), token, platform::kNoDeadline);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<LlmError::NetworkError>()) << refused.error().to_string();
}

TEST_F(OpenAIClientTest, OpeningDeadlineGivesUpWithTimeout) {
  server().enqueue({{"builder", "openai_text"}, {"args", {"Hi"}}, {"delay", 2}});
  // The limit comes from the deadline argument here, while the provider keeps its default
  // timeouts. It covers the opening of the stream, so the failure is the result of chat_stream
  // itself and there is no stream to read.
  auto opened = provider()->chat_stream(hello_request(), token, platform::deadline_after(100ms));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<LlmError::Timeout>()) << opened.error().to_string();
}

TEST_F(OpenAIClientTest, TheKeyStaysInItsHeader) {
  // A key the HTTP client refuses as a header value fails the call without showing it.
  const std::string bad_key = std::string(kApiKey) + "\r\nX-Injected: 1";
  // Capturing starts before the first provider is built, so the loop at the end sees the records
  // of both halves of the test.
  platform::log::Capture capture;
  // Building with this key raises no error; the line break is refused only when a call tries to
  // send the header.
  auto refusing = provider(OpenAIProviderBuilder(bad_key));
  auto answer = refusing->chat(hello_request(), token);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<LlmError::NetworkError>());
  // Searching for the plain key is enough, since the refused one begins with it.
  EXPECT_EQ(answer.error().to_string().find(kApiKey), std::string::npos) << answer.error().to_string();
  // The refusal has to come before anything is sent, so the server must have seen no request at
  // all.
  EXPECT_TRUE(server().requests().empty());

  // A refused call and a broken stream show the body and counts, never the key.
  server().enqueue({{{"builder", "error"}, {"args", {401, "bad key"}}},
                    {{"builder", "openai_text"}, {"args", {"Hello there"}}, {"close_at", 200}}});
  auto tested = provider();
  auto unauthorized = tested->chat(hello_request(), token);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().to_string(), "unauthorized");
  // The second reply starts with a good status and is cut off part-way, so opening succeeds and
  // the failure shows up among the drained items.
  auto opened = tested->chat_stream(hello_request(), token, platform::kNoDeadline);
  ASSERT_TRUE(opened);
  for (const std::string& item : testing_items::drain(*opened->stream)) {
    EXPECT_EQ(item.find(kApiKey), std::string::npos) << item;
  }
  const auto records = capture.records();
  // With no records the loop below would pass without checking anything, so that case is ruled out
  // first.
  EXPECT_FALSE(records.empty());
  for (const auto& record : records) {
    for (const auto& field : record.fields) {
      // Fields are rendered to text so that one search works whatever type of value a field holds.
      EXPECT_EQ(platform::log::render_value(field.value).find(kApiKey), std::string::npos) << record.message();
    }
  }
}

// ---- one-shot answers

json answer_with(json message, json extra = json::object()) {
  json body = {{"id", "chatcmpl-1"},
               {"object", "chat.completion"},
               {"model", "gpt-served"},
               {"choices", {{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}}}};
  // update replaces whole top-level keys, so an extra with its own "choices" discards the default
  // choice, and with it the message passed as the first argument.
  body.update(extra);
  return {{"json", body}};
}

TEST_F(OpenAIClientTest, OneShotAnswerKeepsReasoningTextAndToolCallsInOrder) {
  // The arguments of call_1 are complete JSON and are parsed into an object. Those of call_2 lack
  // the closing brace and end up as an object with the text under "raw", so one cut-off call does
  // not fail the whole answer.
  const json message = {
      {"role", "assistant"},
      {"content", "Checking."},
      {"reasoning_content", "think"},
      {"tool_calls",
       {{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "get"}, {"arguments", R"({"n":1})"}}}},
        {{"id", "call_2"}, {"type", "function"}, {"function", {{"name", "cut"}, {"arguments", R"({"a":1)"}}}}}}};
  // Only the first choice counts.
  const json choices = {{{"message", message}, {"finish_reason", "tool_calls"}},
                        {{"message", {{"role", "assistant"}, {"content", "ignored"}}}, {"finish_reason", "stop"}}};
  // The choices given here take the place of the one answer_with builds, so the message reaches
  // the reply through them.
  server().enqueue(
      answer_with(message, {{"choices", choices}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 4}}}}));

  auto answer = provider()->chat(hello_request(), token);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->id, "chatcmpl-1");
  EXPECT_EQ(answer->model, "gpt-served");
  // Reasoning comes first, then the text, then the calls as listed: 1 + 1 + 2 parts. A fifth part
  // would mean that the second choice had been read too.
  ASSERT_EQ(answer->content.size(), 4u);
  EXPECT_EQ(answer->content[0], ResponseContent(ResponseContent::Thinking{"think", std::nullopt}));
  EXPECT_EQ(answer->content[1], ResponseContent(ResponseContent::Text{"Checking."}));
  EXPECT_EQ(answer->content[2], ResponseContent(ResponseContent::ToolUse{"call_1", "get", json({{"n", 1}})}));
  // Cut-off arguments arrive as they came.
  EXPECT_EQ(answer->content[3], ResponseContent(ResponseContent::ToolUse{"call_2", "cut", json({{"raw", R"({"a":1)"}})}));
  // The first choice decides this as well; the "stop" of the second would have given EndTurn.
  EXPECT_EQ(answer->stop_reason, StopReason(StopReason::ToolUse{}));
  // The reply has only the prompt and completion counts; the cache and reasoning counts it lacks
  // read as 0.
  EXPECT_EQ(testing_items::describe_usage(answer->usage), "10/4/0/0/0");
  EXPECT_EQ(answer->text(), "Checking.");
}

// Each part becomes a tagged string, so that kind, order and text are compared in one step. An
// empty list is a valid expectation: null content gives a successful answer with no parts.
struct AnswerCase {
  std::string name;
  json message;
  bool parse_reasoning;
  std::vector<std::string> parts;  // "thinking:...", "text:...", "tool:id"
};

class OpenAIAnswerPartsTest : public OpenAIClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OpenAIAnswerPartsTest, MakesThePartsOfTheFirstChoice) {
  const AnswerCase& c = GetParam();
  server().enqueue(answer_with(c.message));
  auto answer = provider(OpenAIProviderBuilder(kApiKey).parse_reasoning_content(c.parse_reasoning))
                    ->chat(hello_request(), token);
  ASSERT_TRUE(answer) << answer.error().to_string();
  std::vector<std::string> parts;
  for (const ResponseContent& part : answer->content) {
    // The visitor must handle each alternative of the variant, or it does not compile. That is why
    // withheld reasoning has a branch although no case in the table expects it.
    parts.push_back(std::visit(platform::Overloaded{
                                   [](const ResponseContent::Thinking& t) { return "thinking:" + t.text; },
                                   [](const ResponseContent::Text& t) { return "text:" + t.text; },
                                   [](const ResponseContent::ToolUse& t) { return "tool:" + t.id; },
                                   [](const ResponseContent::RedactedThinking& t) { return "withheld:" + t.data; },
                               },
                               part.value));
  }
  EXPECT_EQ(parts, c.parts);
}

const json kCall = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};

// Empty text gives no part, but empty reasoning does: "" under "reasoning_content" shows up as
// "thinking:". Content in the form of a list joins its texts, "x" and "y", and passes over the
// image between them. With parsing off, reasoning is dropped and not turned into text.
INSTANTIATE_TEST_SUITE_P(
    Answers, OpenAIAnswerPartsTest,
    ::testing::Values(
        AnswerCase{"EmptyTextAndOneCall", {{"role", "assistant"}, {"content", ""}, {"tool_calls", {kCall}}}, true,
                   {"tool:c1"}},
        AnswerCase{"NullContent", {{"role", "assistant"}, {"content", nullptr}}, true, {}},
        AnswerCase{"PartsFormJoined",
                   {{"role", "assistant"},
                    {"content",
                     {{{"type", "text"}, {"text", "x"}},
                      {{"type", "image_url"}, {"image_url", {{"url", "u"}}}},
                      {{"type", "text"}, {"text", "y"}}}}},
                   true,
                   {"text:xy"}},
        AnswerCase{"RefusalIsTheText", {{"role", "assistant"}, {"content", nullptr}, {"refusal", "I can't help."}},
                   true, {"text:I can't help."}},
        AnswerCase{"EmptyReasoningLeads", {{"role", "assistant"}, {"content", "a"}, {"reasoning_content", ""}}, true,
                   {"thinking:", "text:a"}},
        AnswerCase{"ReasoningUnderItsOtherKey", {{"role", "assistant"}, {"reasoning", "r"}}, true, {"thinking:r"}},
        AnswerCase{"ReasoningOff", {{"role", "assistant"}, {"content", "a"}, {"reasoning_content", "r"}}, false,
                   {"text:a"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(OpenAIClientTest, AnswersThatCannotBeUsed) {
  // Three replies for three calls, in this order: readable but with no choices, not JSON at all,
  // and JSON whose "tool_calls" has the wrong type.
  server().enqueue({{{"json", {{"id", "x"}, {"model", "m"}, {"choices", json::array()}}}},
                    {{"body", "not json"}},
                    answer_with({{"role", "assistant"}, {"tool_calls", "none"}})});
  auto tested = provider();
  auto no_choices = tested->chat(hello_request(), token);
  ASSERT_FALSE(no_choices);
  EXPECT_EQ(no_choices.error().to_string(), "invalid request: OaiResponse has no choices");
  // Takes the two remaining replies. Both fail while the body is being read, which counts as a
  // network error, whereas an empty list of choices is readable and gives an invalid request.
  for (int i = 0; i < 2; ++i) {
    auto unreadable = tested->chat(hello_request(), token);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is<LlmError::NetworkError>()) << unreadable.error().to_string();
  }
}

struct UsageCase {
  json usage;
  std::string expected;  // input/output/cache read/cache creation/reasoning
};

class OpenAIUsageTest : public OpenAIClientTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(OpenAIUsageTest, ConvertsTheCounts) {
  json extra = json::object();
  // A null case leaves the key out of the reply instead of sending null, so the first row tests an
  // answer without counts.
  if (!GetParam().usage.is_null()) extra["usage"] = GetParam().usage;
  server().enqueue(answer_with({{"role", "assistant"}, {"content", "a"}}, extra));
  auto answer = provider()->chat(hello_request(), token);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(testing_items::describe_usage(answer->usage), GetParam().expected);
}

// The input count leaves out cached tokens, and when a reply gives two cache counts the larger one
// is used: with 10 prompt tokens, 5 and 9 give 10 - 9 = 1 input and 9 read. With 12 and 9 the
// subtraction stops at 0 instead of going below. Reasoning tokens are reported beside the output
// and not taken from it: 7 stays 7 with 3 of them reasoning.
INSTANTIATE_TEST_SUITE_P(
    Counts, OpenAIUsageTest,
    ::testing::Values(
        UsageCase{nullptr, "0/0/0/0/0"},
        UsageCase{{{"prompt_tokens", 10}, {"completion_tokens", 2}, {"total_tokens", 12}}, "10/2/0/0/0"},
        UsageCase{{{"prompt_tokens", 10},
                   {"completion_tokens", 2},
                   {"prompt_tokens_details", {{"cached_tokens", 5}}},
                   {"prompt_cache_hit_tokens", 9}},
                  "1/2/9/0/0"},
        UsageCase{{{"prompt_tokens", 10}, {"completion_tokens", 2}, {"prompt_cache_hit_tokens", 9}}, "1/2/9/0/0"},
        UsageCase{{{"prompt_tokens", 10},
                   {"completion_tokens", 2},
                   {"prompt_tokens_details", {{"cached_tokens", 12}}},
                   {"prompt_cache_hit_tokens", 9}},
                  "0/2/12/0/0"},
        UsageCase{{{"prompt_tokens", 10}, {"completion_tokens", 7}, {"completion_tokens_details", {{"reasoning_tokens", 3}}}},
                  "10/7/0/0/3"}),
    korvo_testing::label_by([](const UsageCase& c) { return c.usage.dump(); }));

// The match is exact and minds case, so "Stop" is not "stop". A reason without a mapping is kept
// word for word in Other, and a missing one becomes Other with the text "unknown".
TEST(OpenAIStopReason, MapsTheFinishReasons) {
  EXPECT_EQ(parse_stop_reason("stop"), StopReason(StopReason::EndTurn{}));
  EXPECT_EQ(parse_stop_reason("length"), StopReason(StopReason::MaxTokens{}));
  EXPECT_EQ(parse_stop_reason("tool_calls"), StopReason(StopReason::ToolUse{}));
  EXPECT_EQ(parse_stop_reason("content_filter"), StopReason(StopReason::ContentFilter{}));
  EXPECT_EQ(parse_stop_reason("Stop"), StopReason(StopReason::Other{"Stop"}));
  EXPECT_EQ(parse_stop_reason("insufficient_system_resource"),
            StopReason(StopReason::Other{"insufficient_system_resource"}));
  EXPECT_EQ(parse_stop_reason(std::nullopt), StopReason(StopReason::Other{"unknown"}));
}

}  // namespace
}  // namespace vantor::openai
