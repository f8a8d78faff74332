/*
 * Feeds JSON bodies to the readers of chat completion responses and error responses, and compares
 * the resulting structs, or the exact failure text, with what is expected. Small helpers wrap a
 * message or a usage fragment in an otherwise valid body, so each fragment is read through the
 * whole response and a failure can only come from the fragment. Usage goes one step further,
 * through to_token_usage, which turns the optional counters of the body into five plain ones.
 * Objects may also be written as arrays with their fields in a fixed order, and the tests cover
 * both forms.
 */
#include "vantor/openai/response.hpp"

#include <gtest/gtest.h>

#include "reading.hpp"

namespace vantor::openai {
namespace {

using vantor::testing::read_failure;
using vantor::testing::read_ok;

// The message is pasted in as raw JSON without escaping, so callers can pass malformed shapes too.
// The body has neither finish_reason nor usage, which the reader accepts as missing.
std::string with_message(std::string_view message) {
  return R"({"id":"c","model":"m","choices":[{"message":)" + std::string(message) + "}]}";
}

// Without a choice this gives a default message, so the caller's expectation fails instead of an
// index running past the end. The message is returned by value because the response ends with this
// function.
OaiMessage message_of(std::string_view message) {
  const auto response = read_ok<OaiResponse>(with_message(message));
  return response.choices.empty() ? OaiMessage{} : response.choices[0].message;
}

// Unknown keys stand at several levels: "object" in the body, "logprobs" in a choice,
// "annotations" in a message, "x" in a tool call and "total_tokens" in the usage. None of them may
// disturb the fields around it.
TEST(OaiResponse, ReadsEveryFieldAndSkipsUnknownKeys) {
  const auto response = read_ok<OaiResponse>(R"(
    {"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt","system_fingerprint":null,
     "choices":[
       {"index":0,"logprobs":null,"finish_reason":"tool_calls",
        "message":{"role":"assistant","content":"hi","refusal":null,"annotations":[],
                   "tool_calls":[{"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"a\":1}"},"x":1},
                                 {"id":"call_2","type":"function","function":{"name":"put","arguments":"not json"}}],
                   "tool_call_id":"t","reasoning_content":"why"}},
       {"index":1,"message":{"role":"assistant"}}],
     "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}
  )");
  EXPECT_EQ(response.id, "chatcmpl-1");
  EXPECT_EQ(response.model, "gpt");
  ASSERT_EQ(response.choices.size(), 2u);
  const OaiChoice& first = response.choices[0];
  EXPECT_EQ(first.finish_reason, "tool_calls");
  EXPECT_EQ(first.message.role, "assistant");
  EXPECT_EQ(std::get<std::string>(*first.message.content), "hi");
  ASSERT_EQ(first.message.tool_calls.size(), 2u);
  EXPECT_EQ(first.message.tool_calls[0].id, "call_1");
  EXPECT_EQ(first.message.tool_calls[0].type, "function");
  EXPECT_EQ(first.message.tool_calls[0].function.name, "get");
  EXPECT_EQ(first.message.tool_calls[0].function.arguments, "{\"a\":1}");
  // Arguments are kept as the text that was sent and are not parsed, so text that is not JSON
  // still reads.
  EXPECT_EQ(first.message.tool_calls[1].function.arguments, "not json");
  EXPECT_EQ(first.message.tool_call_id, "t");
  EXPECT_EQ(first.message.reasoning_content, "why");
  // The second choice holds little more than a role, which shows that the other message fields and
  // the finish reason are optional.
  const OaiMessage& second = response.choices[1].message;
  EXPECT_FALSE(second.content);
  EXPECT_TRUE(second.tool_calls.empty());
  EXPECT_FALSE(second.reasoning_content);
  EXPECT_FALSE(response.choices[1].finish_reason);
  EXPECT_EQ(to_token_usage(response.usage), (tessel_types::TokenUsage{10, 5, 0, 0, 0}));
}

// The third body is the array form, in the order id, model, choices, usage. It may stop after
// three elements because usage is optional; the ShortArray case below, with two, fails because
// choices is required.
TEST(OaiResponse, EmptyChoicesAndAbsentUsageRead) {
  for (const char* body : {R"({"id":"c","model":"m","choices":[]})", R"({"id":"c","model":"m","choices":[],"usage":null})",
                           R"( ["c","m",[]] )"}) {
    const auto response = read_ok<OaiResponse>(body);
    EXPECT_TRUE(response.choices.empty()) << body;
    EXPECT_FALSE(response.usage) << body;
    // Missing usage converts to five zeros rather than to an error.
    EXPECT_EQ(to_token_usage(response.usage), tessel_types::TokenUsage{}) << body;
  }
}

// Compatible servers write null for what they leave out: a null counter of the details or a null
// list of calls reads as missing, and the rest of the usage still counts.
TEST(OaiResponse, NullWhereAKeyMayBeMissingReadsAsMissing) {
  const auto response = read_ok<OaiResponse>(
      R"({"id":"c","model":"m","choices":[{"message":{"role":"assistant","content":"hi","tool_calls":null,)"
      R"("refusal":null,"reasoning_content":null,"reasoning":"why"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":null},)"
      R"("completion_tokens_details":{"reasoning_tokens":null},"prompt_cache_hit_tokens":null}})");
  ASSERT_EQ(response.choices.size(), 1u);
  EXPECT_TRUE(response.choices[0].message.tool_calls.empty());
  EXPECT_EQ(response.choices[0].message.reasoning_content, "why");
  // The null cached count stands for 0, so the whole prompt of 100 stays input: 100 - 0 = 100.
  EXPECT_EQ(to_token_usage(response.usage), (tessel_types::TokenUsage{100, 5, 0, 0, 0}));
}

TEST(OaiMessage, ContentForms) {
  // Null content reads as no content, while the empty string on the next line stays a value that
  // is present. Callers can tell the two apart.
  EXPECT_FALSE(message_of(R"({"role":"assistant","content":null})").content);
  EXPECT_EQ(std::get<std::string>(*message_of(R"({"role":"assistant","content":""})").content), "");
  // Both lists hold text "a", an image with url "u" and text "b". The second writes parts as
  // arrays, with the type first and the rest after it, and names the type by number: 0 is the text
  // part and 1 the image part. Its image leaves out the detail, which is optional.
  for (const char* parts : {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u","detail":"low"}},)"
                            R"({"text":"b","type":"text"}])",
                            R"([["text","a"],[1,["u"]],{"type":0,"text":"b"}])"}) {
    const auto content = message_of(std::string(R"({"role":"assistant","content":)") + parts + "}").content;
    ASSERT_TRUE(content) << parts;
    const auto& list = std::get<std::vector<OaiContentPart>>(*content);
    ASSERT_EQ(list.size(), 3u) << parts;
    EXPECT_EQ(std::get<OaiContentPart::ImageUrl>(list[1].value).image_url.url, "u");
    // The text parts are joined without a separator and the image between them adds nothing, so
    // "a" and "b" give "ab".
    EXPECT_EQ(content_text(*content), "ab") << parts;
  }
  // An empty list is still content of the list form, not missing content.
  EXPECT_TRUE(std::get<std::vector<OaiContentPart>>(*message_of(R"({"role":"assistant","content":[]})").content).empty());
  EXPECT_EQ(content_text(OaiContent{std::string("plain")}), "plain");
}

TEST(OaiMessage, ReasoningUnderEitherKey) {
  EXPECT_EQ(message_of(R"({"role":"assistant","reasoning":"r"})").reasoning_content, "r");
  // An empty string counts as present, unlike null.
  EXPECT_EQ(message_of(R"({"role":"assistant","reasoning_content":""})").reasoning_content, "");
  // Servers that send both keys: the dedicated key wins, whatever the other holds or where.
  EXPECT_EQ(message_of(R"({"role":"assistant","reasoning":"x","reasoning_content":"r"})").reasoning_content, "r");
  EXPECT_EQ(message_of(R"({"role":"assistant","reasoning_content":"r","reasoning":{"effort":"low"}})").reasoning_content,
            "r");
  // Here the list comes before the key that wins, so its wrong type cannot be reported as soon as
  // it is met. With "reasoning" alone a wrong type does fail, as the ReasoningOfWrongType case
  // shows.
  EXPECT_EQ(message_of(R"({"role":"assistant","reasoning":[1],"reasoning_content":"r"})").reasoning_content, "r");
  // A null key is a missing one: the other key stands in.
  EXPECT_EQ(message_of(R"({"role":"assistant","reasoning_content":null,"reasoning":"x"})").reasoning_content, "x");
}

// The counts are in the order input, output, cache read, cache creation, reasoning. The fourth is
// 0 in each case below, as none of these usage fields feeds it.
struct UsageCase {
  const char* name;
  const char* usage;
  tessel_types::TokenUsage counts;
};

class OaiUsageConversion : public ::testing::TestWithParam<UsageCase> {};

TEST_P(OaiUsageConversion, GivesTheFiveCounters) {
  const auto response =
      read_ok<OaiResponse>(std::string(R"({"id":"c","model":"m","choices":[],"usage":)") + GetParam().usage + "}");
  EXPECT_EQ(to_token_usage(response.usage), GetParam().counts);
}

// The cache read count is the larger of cached_tokens and prompt_cache_hit_tokens, not their sum:
// 4 and 6 give 6, leaving 10 - 6 = 4 as input. The subtraction stops at zero, so 1 prompted with 7
// cached gives input 0 instead of wrapping around. ArrayForm lists prompt, completion, prompt
// details, completion details and hit count: the larger of 5 and 9 is 9, and 4294967295 - 9 =
// 4294967286, which needs the full unsigned 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Usage, OaiUsageConversion,
    ::testing::Values(
        UsageCase{"CountsOnly", R"({"prompt_tokens":10,"completion_tokens":5})", {10, 5, 0, 0, 0}},
        // The prompt count includes the cached tokens: the input count is the rest.
        UsageCase{"HitCountLarger",
                  R"({"prompt_tokens":10,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":4},)"
                  R"("prompt_cache_hit_tokens":6})",
                  {4, 1, 6, 0, 0}},
        UsageCase{"CachedCountLarger",
                  R"({"prompt_tokens":10,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":7},)"
                  R"("prompt_cache_hit_tokens":6})",
                  {3, 1, 7, 0, 0}},
        UsageCase{"HitCountWithoutDetails", R"({"prompt_tokens":10,"completion_tokens":1,"prompt_cache_hit_tokens":6})",
                  {4, 1, 6, 0, 0}},
        UsageCase{"DetailsWithoutHitCount",
                  R"({"prompt_tokens":10,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":4}})",
                  {6, 1, 4, 0, 0}},
        UsageCase{"AllCached", R"({"prompt_tokens":4,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":4}})",
                  {0, 1, 4, 0, 0}},
        UsageCase{"MoreCachedThanPrompted",
                  R"({"prompt_tokens":1,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":7},)"
                  R"("prompt_cache_hit_tokens":6})",
                  {0, 1, 7, 0, 0}},
        UsageCase{"EmptyDetails", R"({"prompt_tokens":1,"completion_tokens":1,"prompt_tokens_details":{}})",
                  {1, 1, 0, 0, 0}},
        UsageCase{"EmptyDetailsArray", R"({"prompt_tokens":1,"completion_tokens":1,"prompt_tokens_details":[]})",
                  {1, 1, 0, 0, 0}},
        UsageCase{"ReasoningTokens",
                  R"({"prompt_tokens":1,"completion_tokens":1,"completion_tokens_details":{"reasoning_tokens":3}})",
                  {1, 1, 0, 0, 3}},
        UsageCase{"NullCompletionDetails",
                  R"({"prompt_tokens":1,"completion_tokens":1,"completion_tokens_details":null})", {1, 1, 0, 0, 0}},
        UsageCase{"ArrayForm", R"([4294967295,2,[5],[3],9])", {4294967286u, 2, 9, 0, 3}}),
    vantor::testing::case_name<UsageCase>);

using vantor::testing::FailureCase;

// One bad value, however deep, fails the whole body; no partly filled response comes back. The
// failure text is compared in full, so rewording a message in the reader breaks these cases.
class OaiResponseFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OaiResponseFailure, FailsTheWholeBody) {
  EXPECT_EQ(read_failure<OaiResponse>(GetParam().input), GetParam().failure);
}

// The choices are empty and the rest is valid, so the failure has to come from the usage pasted
// in.
std::string with_usage(std::string_view usage) {
  return R"({"id":"c","model":"m","choices":[],"usage":)" + std::string(usage) + "}";
}

// Content may be a string or a list of parts, and when neither fits only this one text is
// reported. The inner cause, such as a text part without its text, is not named.
constexpr const char* kContentMismatch = "data did not match any variant of untagged enum OaiContent";

// Counters must be whole numbers that fit in 32 unsigned bits: 4294967296 is one too many, and
// 12.0 fails for its notation although its value is whole. A repeated key fails even when the
// second value is null. With both id and model missing, id is the one reported. An array that is
// too short reports the length found and the full number of fields, optional ones included, while
// an extra element or a second value after the body counts as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OaiResponseFailure,
    ::testing::Values(
        FailureCase{"NoCompletionTokens", with_usage(R"({"prompt_tokens":1})"), "missing field `completion_tokens`"},
        FailureCase{"NullCounter", with_usage(R"({"prompt_tokens":null,"completion_tokens":1})"),
                    "invalid type: null, expected u32"},
        FailureCase{"NegativeCounter", with_usage(R"({"prompt_tokens":-1,"completion_tokens":1})"),
                    "invalid value: integer `-1`, expected u32"},
        FailureCase{"CounterTooLarge", with_usage(R"({"prompt_tokens":4294967296,"completion_tokens":1})"),
                    "invalid value: integer `4294967296`, expected u32"},
        FailureCase{"FractionCounter", with_usage(R"({"prompt_tokens":12.0,"completion_tokens":1})"),
                    "invalid type: floating point `12.0`, expected u32"},
        FailureCase{"UsageNotAnObject", with_usage("5"), "invalid type: integer `5`, expected struct OaiUsage"},
        FailureCase{"ShortUsageArray", with_usage("[1]"), "invalid length 1, expected struct OaiUsage with 5 elements"},
        FailureCase{"NumberContent", with_message(R"({"role":"assistant","content":5})"), kContentMismatch},
        FailureCase{"ObjectContent", with_message(R"({"role":"assistant","content":{"text":"a"}})"), kContentMismatch},
        FailureCase{"UnknownPartType", with_message(R"({"role":"assistant","content":[{"type":"audio","audio":{}}]})"),
                    kContentMismatch},
        FailureCase{"TextPartWithoutText", with_message(R"({"role":"assistant","content":[{"type":"text"}]})"),
                    kContentMismatch},
        FailureCase{"ImagePartWithoutUrl",
                    with_message(R"({"role":"assistant","content":[{"type":"image_url","image_url":{}}]})"),
                    kContentMismatch},
        FailureCase{"ToolCallWithoutType",
                    with_message(R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"n","arguments":"{}"}}]})"),
                    "missing field `type`"},
        FailureCase{"ArgumentsAsObject",
                    with_message(R"({"role":"assistant","tool_calls":[{"id":"a","type":"function",)"
                                 R"("function":{"name":"n","arguments":{}}}]})"),
                    "invalid type: map, expected a string"},
        FailureCase{"BothReasoningKeysTwice",
                    with_message(R"({"role":"assistant","reasoning_content":"a","reasoning_content":null})"),
                    "duplicate field `reasoning_content`"},
        FailureCase{"ReasoningTwice", with_message(R"({"role":"assistant","reasoning":"a","reasoning":"b"})"),
                    "duplicate field `reasoning`"},
        FailureCase{"ReasoningOfWrongType", with_message(R"({"role":"assistant","reasoning":5})"),
                    "invalid type: integer `5`, expected a string"},
        FailureCase{"MessageWithoutRole", with_message("{}"), "missing field `role`"},
        FailureCase{"ShortMessageArray", with_message(R"(["assistant","hi"])"),
                    "invalid length 2, expected struct OaiMessage with 6 elements"},
        FailureCase{"ChoiceWithoutMessage", R"({"id":"c","model":"m","choices":[{"finish_reason":"stop"}]})",
                    "missing field `message`"},
        FailureCase{"ShortChoiceArray", R"({"id":"c","model":"m","choices":[[{"role":"r"}]]})",
                    "invalid length 1, expected struct OaiChoice with 2 elements"},
        FailureCase{"NullId", R"({"id":null,"model":"m","choices":[]})", "invalid type: null, expected a string"},
        FailureCase{"NoModel", R"({"id":"c","choices":[]})", "missing field `model`"},
        FailureCase{"NoIdNorModel", R"({"choices":[]})", "missing field `id`"},
        FailureCase{"NullChoices", R"({"id":"c","model":"m","choices":null})", "invalid type: null, expected a sequence"},
        FailureCase{"ShortArray", R"(["c","m"])", "invalid length 2, expected struct OaiResponse with 4 elements"},
        FailureCase{"LongArray", R"(["c","m",[],null,1])", "trailing characters"},
        FailureCase{"SecondValue", R"({"id":"c","model":"m","choices":[]} {})", "trailing characters"},
        FailureCase{"Empty", "", "EOF while parsing a value"}),
    vantor::testing::case_name<FailureCase>);

// The code is the only optional field of the error body: null and absent both read as missing, but
// a value of another type still fails.
TEST(OaiErrorResponse, ReadsWithOrWithoutATextCode) {
  const auto body = read_ok<OaiErrorResponse>(
      R"({"error":{"message":"quota","type":"insufficient_quota","param":null,"code":"quota_exceeded"}})");
  EXPECT_EQ(body.error.message, "quota");
  EXPECT_EQ(body.error.type, "insufficient_quota");
  EXPECT_EQ(body.error.code, "quota_exceeded");
  EXPECT_FALSE(read_ok<OaiErrorResponse>(R"({"error":{"message":"m","type":"t","code":null}})").error.code);
  // The outer array holds the single error field, and the inner one gives message and type in
  // order, stopping before the optional code.
  EXPECT_FALSE(read_ok<OaiErrorResponse>(R"([["m","t"]])").error.code);

  // A numeric code is not turned into text, so an error body that carries 429 as a number is not
  // readable in this form.
  EXPECT_EQ(read_failure<OaiErrorResponse>(R"({"error":{"message":"m","type":"t","code":429}})"),
            "invalid type: integer `429`, expected a string");
  EXPECT_EQ(read_failure<OaiErrorResponse>(R"({"error":{"message":"m"}})"), "missing field `type`");
  EXPECT_EQ(read_failure<OaiErrorResponse>(R"({"error":"boom"})"),
            "invalid type: string \"boom\", expected struct OaiErrorBody");
  // The empty array lacks the required error. In the last check below, ["m"] has a message but no
  // type, so it fails at length 1 although only two of its three elements are required.
  EXPECT_EQ(read_failure<OaiErrorResponse>("[]"), "invalid length 0, expected struct OaiErrorResponse with 1 element");
  EXPECT_EQ(read_failure<OaiErrorResponse>(R"({"error":["m"]})"),
            "invalid length 1, expected struct OaiErrorBody with 3 elements");
}

}  // namespace
}  // namespace vantor::openai
