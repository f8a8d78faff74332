/*
 * Checks the parts of the provider interface that need no server: the text of each listed error,
 * the text of a response, the request builder, and the message picked out of a service's error
 * body. The error and body checks are tables, where a row holds an input and the exact text
 * expected from it. The texts are compared whole, so a change of wording in the library has to be
 * made in the rows too.
 */
#include "vantor/provider.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "vantor/http_exchange.hpp"

namespace vantor {
namespace {

// The name becomes part of the test's name, so in GoogleTest it must be unique within the table
// and made of letters, digits or underscores.
struct DisplayCase {
  std::string name;
  LlmError error;
  std::string text;
};

class LlmErrorDisplay : public testing::TestWithParam<DisplayCase> {};

TEST_P(LlmErrorDisplay, ShowsItsFixedText) { EXPECT_EQ(GetParam().error.to_string(), GetParam().text); }

// Gets a real reader error instead of building one by hand. A negative number cannot be read as an
// unsigned 32-bit integer, so the read fails and error() may be called without a check. The column
// 2 expected in the table is the end of the two characters "-1".
platform::json::Error decode_failure() {
  auto read = platform::json::from_text<std::uint32_t>("-1");
  return read.error();
}

// A missing delay and a delay of zero must stay distinct: None against Some(0s). The largest delay
// is the highest unsigned 64-bit value, which shows that seconds are printed without turning
// negative or wrapping. A finish reason is quoted and escaped: a quote, a backslash and a line
// break each come out as two characters, so the message stays on one line. The too_large flag puts
// "request_too_large: " before the message and leaves the kind of error the same.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, LlmErrorDisplay,
    testing::Values(
        DisplayCase{"InvalidRequest", LlmError::InvalidRequest{"bad turn"}, "invalid request: bad turn"},
        DisplayCase{"InvalidRequestForItsSize", LlmError::InvalidRequest{.message = "big", .too_large = true},
                    "invalid request: request_too_large: big"},
        DisplayCase{"Unauthorized", LlmError::Unauthorized{}, "unauthorized"},
        DisplayCase{"Forbidden", LlmError::Forbidden{}, "forbidden"},
        DisplayCase{"RateLimitedWithoutDelay", LlmError::RateLimited{}, "rate limited (retry after None)"},
        DisplayCase{"RateLimitedWithDelay", LlmError::RateLimited{RetryDelay(7)}, "rate limited (retry after Some(7s))"},
        DisplayCase{"RateLimitedWithZeroDelay", LlmError::RateLimited{RetryDelay(0)},
                    "rate limited (retry after Some(0s))"},
        DisplayCase{"OverloadedWithoutDelay", LlmError::ServerOverloaded{}, "server overloaded (retry after None)"},
        DisplayCase{"OverloadedWithDelay", LlmError::ServerOverloaded{RetryDelay(30)},
                    "server overloaded (retry after Some(30s))"},
        DisplayCase{"OverloadedWithLargestDelay", LlmError::ServerOverloaded{RetryDelay(18446744073709551615u)},
                    "server overloaded (retry after Some(18446744073709551615s))"},
        DisplayCase{"ServerError", LlmError::ServerError{"boom"}, "server error: boom"},
        DisplayCase{"Timeout", LlmError::Timeout{}, "request timed out"},
        DisplayCase{"StreamError", LlmError::StreamError{"cut"}, "stream error: cut"},
        DisplayCase{"IncompleteWithoutReason", LlmError::StreamIncomplete{0, std::nullopt},
                    "stream incomplete: 0 chunks received, finish_reason=None"},
        DisplayCase{"IncompleteWithReason", LlmError::StreamIncomplete{3, "length"},
                    R"(stream incomplete: 3 chunks received, finish_reason=Some("length"))"},
        DisplayCase{"IncompleteReasonEscaped", LlmError::StreamIncomplete{12, "a\"b\\c\n"},
                    R"(stream incomplete: 12 chunks received, finish_reason=Some("a\"b\\c\n"))"},
        DisplayCase{"NetworkError",
                    LlmError::NetworkError{
                        platform::http::HttpError(platform::http::HttpError::Kind::Transport, "connection refused")},
                    "network error: connection refused"},
        DisplayCase{"DecodeError", LlmError::DecodeError{decode_failure()},
                    "decode error: invalid value: integer `-1`, expected u32 at line 1 column 2"},
        DisplayCase{"ProviderError", LlmError::ProviderError{"payment_required", "quota"},
                    "provider error payment_required: quota"}),
    [](const testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

// Fills in the content alone; the other fields keep their defaults.
ChatResponse response_of(std::vector<ResponseContent> content) {
  ChatResponse response;
  response.content = std::move(content);
  return response;
}

// Text parts are joined in order with nothing between them, so the space in "Hello, world" comes
// from the first part. Thinking is left out although it holds text too. A response without text
// gives an empty string, not an error.
TEST(ChatResponseText, JoinsTextPartsAndSkipsTheRest) {
  const ResponseContent tool_use = ResponseContent::ToolUse{"t1", "read", {{"path", "x"}}};
  EXPECT_EQ(response_of({}).text(), "");
  EXPECT_EQ(response_of({tool_use}).text(), "");
  EXPECT_EQ(response_of({ResponseContent::Text{"Hello, "}, tool_use,
                         ResponseContent::Thinking{"hmm", "sig"}, ResponseContent::Text{"world"}})
                .text(),
            "Hello, world");
}

// The tool choice starts as Auto and not as unset, while the response format, thinking,
// temperature and top_p start without a value.
TEST(ChatRequestBuilder, StartsFromTheModelAlone) {
  const ChatRequest request = ChatRequestBuilder("m").build();
  EXPECT_EQ(request.model, "m");
  EXPECT_TRUE(request.messages.empty());
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.tool_choice, ToolChoice(ToolChoice::Auto{}));
  EXPECT_FALSE(request.response_format);
  EXPECT_FALSE(request.thinking);
  EXPECT_FALSE(request.sampling.temperature);
  EXPECT_FALSE(request.sampling.top_p);
  EXPECT_TRUE(request.sampling.stop_sequences.empty());
}

// Setters called twice must keep the second value whole. Appending would leave three messages here
// instead of the two in second. The tool choice and the response format also change from one
// alternative to another, so nothing of the first may remain.
TEST(ChatRequestBuilder, EachSetterReplacesItsField) {
  const std::vector<Message> first{Message::User{{RequestContent::Text{"one"}}}};
  const std::vector<Message> second{Message::System{"s"}, Message::User{{RequestContent::ImageUrl{"u"}}}};
  const ToolDef tool{"read", "Reads a file", {{"type", "object"}}};
  const ResponseFormat format = ResponseFormat::JsonSchema{"answer", {{"type", "object"}}, true};

  const ChatRequest request = ChatRequestBuilder("m")
                                  .messages(first)
                                  .messages(second)
                                  .tools({tool})
                                  .tool_choice(ToolChoice::Required{})
                                  .tool_choice(ToolChoice::Tool{"read"})
                                  .response_format(ResponseFormat::JsonObject{})
                                  .response_format(format)
                                  .max_tokens(100)
                                  .max_tokens(200)
                                  .temperature(0.5f)
                                  .top_p(0.9f)
                                  .thinking(ThinkingLevel{ThinkingLevel::Low{}})
                                  .thinking(ThinkingLevel{ThinkingLevel::Budget{2048}})
                                  .build();

  EXPECT_EQ(request.messages, second);
  EXPECT_EQ(request.tools, std::vector<ToolDef>{tool});
  EXPECT_EQ(request.tool_choice, ToolChoice(ToolChoice::Tool{"read"}));
  EXPECT_EQ(request.response_format, format);
  EXPECT_EQ(request.sampling.max_tokens, 200u);
  EXPECT_EQ(request.sampling.temperature, 0.5f);
  // The f suffix matters: 0.9 has no exact binary form, so the double 0.9 would not equal the
  // float passed to the builder.
  EXPECT_EQ(request.sampling.top_p, 0.9f);
  EXPECT_EQ(request.thinking, ThinkingLevel{ThinkingLevel::Budget{2048}});

  // A copy shares nothing with its source.
  ChatRequest copy = request;
  // std::get throws if the variant holds another alternative, so this relies on the System message
  // being first in second.
  std::get<Message::System>(copy.messages[0].value).text = "changed";
  // Changes a value inside the tool's JSON, so the check below covers nested data as well as the
  // list of tools.
  copy.tools[0].parameters["type"] = "array";
  EXPECT_EQ(std::get<Message::System>(request.messages[0].value).text, "s");
  EXPECT_EQ(request.tools[0].parameters["type"], "object");
}

// An empty said means the body has no message to show, which is not the same as an empty text.
struct ServiceMessageCase {
  std::string name;
  std::string body;
  std::optional<std::string> said;
};

class ServiceMessage : public testing::TestWithParam<ServiceMessageCase> {};

TEST_P(ServiceMessage, IsTheBodysOwnMessage) { EXPECT_EQ(service_message_of(GetParam().body), GetParam().said); }

// The rows show where the message is looked for: the message inside error, error itself when it is
// a plain string, then a message at the top level. JSON with none of these is shown whole, and
// other text is shown trimmed; if trimming leaves nothing, there is no message. In the long row
// the limit of 300 falls between the two bytes of the character, so 299 bytes are kept. The dots
// come on top of the limit, which makes the result 302 bytes long.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServiceMessage,
    testing::Values(
        ServiceMessageCase{"AnthropicError",
                           R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
                           "invalid x-api-key"},
        ServiceMessageCase{"OpenAIError", R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})",
                           "Incorrect API key"},
        ServiceMessageCase{"BareErrorText", R"({"error":"model not loaded"})", "model not loaded"},
        ServiceMessageCase{"TopLevelMessage", R"({"message":"no route"})", "no route"},
        ServiceMessageCase{"JsonWithoutMessageIsShownWhole", R"({"detail":"x"})", R"({"detail":"x"})"},
        ServiceMessageCase{"PlainTextTrimmed", "  Unauthorized\r\n", "Unauthorized"},
        ServiceMessageCase{"Empty", " \n", std::nullopt},
        // Cut at 300 bytes, never inside a character: the 2-byte "é" at bytes 299-300 goes whole.
        ServiceMessageCase{"LongCutAtACharacter", std::string(299, 'a') + "\xC3\xA9" + std::string(50, 'b'),
                           std::string(299, 'a') + "..."}),
    [](const testing::TestParamInfo<ServiceMessageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantor
