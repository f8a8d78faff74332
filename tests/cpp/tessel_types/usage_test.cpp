/*
 * Checks the JSON of three small records found in an assistant message: the token usage, the stop
 * reason and the message kind. They are written directly, but their readers are mostly tested
 * inside a message, since that is where they occur. For those rows assistant_with adds members to
 * a fixed message, expect_message_reads runs both readers on it, and answer_fields boils the
 * result down to the three fields, so that a row need not repeat the rest.
 */
#include "tessel_types/usage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"
#include "support/case_names.hpp"
#include "tessel_types/reading.hpp"

namespace tessel_types {
namespace {

namespace json = platform::json;

// Counters at zero are still written. The values 1 to 5 differ from one another, so a swapped pair
// would show, and they tell the declaration order of the text form from the sorted keys of the
// value form.
TEST(TokenUsageTest, WritesEveryCounterInDeclarationOrder) {
  EXPECT_EQ(json::to_text(TokenUsage{}),
            R"({"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_creation_tokens":0,"reasoning_tokens":0})");
  // 4294967295 is the largest u32; the read back below shows that no counter is cut short or
  // turned negative on its way through a json::Value.
  const TokenUsage full{4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u};
  EXPECT_EQ(json::to_text(TokenUsage{1, 2, 3, 4, 5}),
            R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_creation_tokens":4,"reasoning_tokens":5})");
  EXPECT_EQ(json::to_text(json::to_value(TokenUsage{1, 2, 3, 4, 5})),
            R"({"cache_creation_tokens":4,"cache_read_tokens":3,"input_tokens":1,"output_tokens":2,"reasoning_tokens":5})");
  auto back = json::from_value<TokenUsage>(json::to_value(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

// Three routes to a name must agree: the JSON text, which adds quotes, the JSON value, and
// stop_reason_name, which gives the bare name.
TEST(StopReasonTest, WritesTheVariantNames) {
  const std::pair<StopReason, std::string> names[] = {{StopReason::EndTurn, "EndTurn"},
                                                      {StopReason::MaxTokens, "MaxTokens"},
                                                      {StopReason::StopSequence, "StopSequence"},
                                                      {StopReason::ToolUse, "ToolUse"},
                                                      {StopReason::Other, "Other"}};
  for (const auto& [reason, name] : names) {
    EXPECT_EQ(json::to_text(reason), "\"" + name + "\"");
    EXPECT_EQ(json::to_value(reason), json::Value(name));
    EXPECT_EQ(stop_reason_name(reason), name);
  }
}

// Unlike a stop reason, a kind has two spellings: "final_answer" in JSON but "FinalAnswer" for
// display, so the display name cannot be used to build JSON that is to be read again.
TEST(AssistantMessageKindTest, WritesSnakeCaseAndDisplaysVariantNames) {
  EXPECT_EQ(json::to_text(AssistantMessageKind::Progress), R"("progress")");
  EXPECT_EQ(json::to_text(AssistantMessageKind::FinalAnswer), R"("final_answer")");
  EXPECT_EQ(assistant_message_kind_name(AssistantMessageKind::Progress), "Progress");
  EXPECT_EQ(assistant_message_kind_name(AssistantMessageKind::FinalAnswer), "FinalAnswer");
}

// The three records are only ever read inside an assistant message.
std::string assistant_with(const std::string& members) {
  // The object is left open so that members can be added before the closing brace. Members must
  // therefore bring their own leading comma, as in ,"kind":1, or be empty. No kind is given here,
  // which is why rows without one read as "final_answer".
  return R"({"role":"assistant","message_id":"m","turn_id":"t","content":[],"timestamp":"2026-03-01T08:15:30Z")" +
         members + "}";
}

// kind, stop reason and usage as read, "-" for an absent one.
std::string answer_fields(const AgentMessage& message) {
  // std::get throws for another role, which cannot come up while assistant_with fixes the role to
  // assistant.
  const auto& assistant = std::get<AssistantMessage>(message.value);
  // Kind and stop reason keep their JSON quotes, so a row with a stop reason of ToolUse and no
  // usage shows "final_answer" "ToolUse" -.
  return json::to_text(assistant.kind) + " " + (assistant.stop_reason ? json::to_text(*assistant.stop_reason) : "-") +
         " " + (assistant.usage ? json::to_text(*assistant.usage) : "-");
}

struct ReadAnswer {
  // Text that follows the timestamp of the message, leading comma included.
  std::string members;  // added to an assistant message
  std::string expected;
};

// Prints just the added members, as the rest of the message is the same in each row.
void PrintTo(const ReadAnswer& c, std::ostream* out) { *out << c.members; }

class AnswerFieldReadingTest : public testing::TestWithParam<ReadAnswer> {};

TEST_P(AnswerFieldReadingTest, GivesTheRecordOrTheFailureText) {
  // No column is passed, so a failure read from text is expected at the end of the whole message.
  // For ,"kind":1 the fixed part has 98 characters, the members 9 and the brace 1, which makes
  // column 108.
  testing_support::expect_message_reads(assistant_with(GetParam().members), GetParam().expected, answer_fields);
}

// A usage member whose five counters are given as JSON texts, in declaration order.
std::string usage_of(const char* input, const char* output, const char* cache_read, const char* cache_creation,
                     const char* reasoning) {
  // The arguments are pasted in unquoted, so a row can put a wrong type in one place: "null"
  // becomes a JSON null, and a string needs quotes within the argument. Numbers are passed as text
  // because 4294967296 and 1.0 could not be given as u32 values.
  return std::string(R"(,"usage":{"input_tokens":)") + input + R"(,"output_tokens":)" + output +
         R"(,"cache_read_tokens":)" + cache_read + R"(,"cache_creation_tokens":)" + cache_creation +
         R"(,"reasoning_tokens":)" + reasoning + "}";
}

// Outcome shared by the object row and the array row: the default kind, a dash for the absent stop
// reason, then the usage in declaration order.
const std::string kReadOneToFive = std::string(R"(read "final_answer" - )") + R"({"input_tokens":1,"output_tokens":2,)" +
                                   R"("cache_read_tokens":3,"cache_creation_tokens":4,"reasoning_tokens":5})";
constexpr const char* kUnknownStop = "expected one of `EndTurn`, `MaxTokens`, `StopSequence`, `ToolUse`, `Other`";
constexpr const char* kMax = "4294967295";

// The keys may come in another order, and the unknown total_tokens is skipped. Null for the whole
// usage means absent, but null for one counter is a type error. 1.0 is refused although its value
// is whole, because it is written as a floating point number. With input_tokens and output_tokens
// both missing, the first is named. An array must hold exactly five numbers, and the texts for too
// few and too many differ.
INSTANTIATE_TEST_SUITE_P(
    Usage, AnswerFieldReadingTest,
    testing::Values(
        ReadAnswer{R"(,"usage":{"reasoning_tokens":5,"cache_creation_tokens":4,"cache_read_tokens":3,)"
                   R"("output_tokens":2,"input_tokens":1,"total_tokens":15})",
                   kReadOneToFive},
        ReadAnswer{usage_of(kMax, kMax, kMax, kMax, kMax),
                   R"(read "final_answer" - {"input_tokens":4294967295,"output_tokens":4294967295,)"
                   R"("cache_read_tokens":4294967295,"cache_creation_tokens":4294967295,"reasoning_tokens":4294967295})"},
        ReadAnswer{R"(,"usage":[1,2,3,4,5])", kReadOneToFive},
        ReadAnswer{R"(,"usage":null)", R"(read "final_answer" - -)"},
        ReadAnswer{usage_of("4294967296", "0", "0", "0", "0"), "invalid value: integer `4294967296`, expected u32"},
        ReadAnswer{usage_of("0", "0", "-1", "0", "0"), "invalid value: integer `-1`, expected u32"},
        ReadAnswer{usage_of("0", "1.0", "0", "0", "0"), "invalid type: floating point `1.0`, expected u32"},
        ReadAnswer{usage_of(R"("5")", "0", "0", "0", "0"), "invalid type: string \"5\", expected u32"},
        ReadAnswer{usage_of("0", "0", "0", "0", "null"), "invalid type: null, expected u32"},
        ReadAnswer{R"(,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_creation_tokens":0})",
                   "missing field `reasoning_tokens`"},
        ReadAnswer{R"(,"usage":{"cache_read_tokens":0,"cache_creation_tokens":0,"reasoning_tokens":0})",
                   "missing field `input_tokens`"},
        ReadAnswer{R"(,"usage":[1,2,3,4])", "invalid length 4, expected struct TokenUsage with 5 elements"},
        ReadAnswer{R"(,"usage":[1,2,3,4,5,6])", "invalid length 6, expected 5 elements in sequence"},
        ReadAnswer{R"(,"usage":"none")", "invalid type: string \"none\", expected struct TokenUsage"}),
    korvo_testing::label_by(&ReadAnswer::members));

// A name may also be the single key of an object with null or {} as its value. Names are matched
// with their case, so "endturn" and "ENDTURN" fail just as "end_turn" does. Null means that no
// reason was given, while an empty object is an error.
INSTANTIATE_TEST_SUITE_P(
    StopReasons, AnswerFieldReadingTest,
    testing::Values(ReadAnswer{R"(,"stop_reason":"EndTurn")", R"(read "final_answer" "EndTurn" -)"},
                    ReadAnswer{R"(,"stop_reason":"MaxTokens")", R"(read "final_answer" "MaxTokens" -)"},
                    ReadAnswer{R"(,"stop_reason":"StopSequence")", R"(read "final_answer" "StopSequence" -)"},
                    ReadAnswer{R"(,"stop_reason":"ToolUse")", R"(read "final_answer" "ToolUse" -)"},
                    ReadAnswer{R"(,"stop_reason":"Other")", R"(read "final_answer" "Other" -)"},
                    ReadAnswer{R"(,"stop_reason":null)", R"(read "final_answer" - -)"},
                    ReadAnswer{R"(,"stop_reason":{"ToolUse":null})", R"(read "final_answer" "ToolUse" -)"},
                    ReadAnswer{R"(,"stop_reason":{"ToolUse":{}})", R"(read "final_answer" "ToolUse" -)"},
                    ReadAnswer{R"(,"stop_reason":"end_turn")", std::string("unknown variant `end_turn`, ") + kUnknownStop},
                    ReadAnswer{R"(,"stop_reason":"endturn")", std::string("unknown variant `endturn`, ") + kUnknownStop},
                    ReadAnswer{R"(,"stop_reason":"ENDTURN")", std::string("unknown variant `ENDTURN`, ") + kUnknownStop},
                    ReadAnswer{R"(,"stop_reason":{"ToolUse":1})", "invalid type: integer `1`, expected unit"},
                    ReadAnswer{R"(,"stop_reason":{"ToolUse":null,"Other":null})",
                               "invalid value: map, expected map with a single key"},
                    ReadAnswer{R"(,"stop_reason":{})", "invalid value: map, expected map with a single key"},
                    ReadAnswer{R"(,"stop_reason":3)", "invalid type: integer `3`, expected string or map"}),
    korvo_testing::label_by(&ReadAnswer::members));

// An absent kind reads as final_answer, but null does not: the field has a default and is not
// optional, so null fails as a wrong type. The display name "Progress" is refused too, as the
// reader knows the snake case names alone.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AnswerFieldReadingTest,
    testing::Values(ReadAnswer{R"(,"kind":"progress")", R"(read "progress" - -)"},
                    ReadAnswer{R"(,"kind":"final_answer")", R"(read "final_answer" - -)"},
                    ReadAnswer{"", R"(read "final_answer" - -)"},
                    ReadAnswer{R"(,"kind":{"progress":null})", R"(read "progress" - -)"},
                    ReadAnswer{R"(,"kind":"Progress")", "unknown variant `Progress`, expected `progress` or `final_answer`"},
                    ReadAnswer{R"(,"kind":"FinalAnswer")",
                               "unknown variant `FinalAnswer`, expected `progress` or `final_answer`"},
                    ReadAnswer{R"(,"kind":null)", "invalid type: null, expected string or map"},
                    ReadAnswer{R"(,"kind":1)", "invalid type: integer `1`, expected string or map"}),
    korvo_testing::label_by(&ReadAnswer::members));

// Written out by hand because usage_of gives each counter once. The two values differ, yet the
// text reader reports the repeat and does not let the later 2 replace the 1.
TEST(TokenUsageTest, RepeatedCounterInTextFails) {
  auto read = json::from_text<AgentMessage>(
      assistant_with(R"(,"usage":{"input_tokens":1,"input_tokens":2,"output_tokens":0,"cache_read_tokens":0,)"
                     R"("cache_creation_tokens":0,"reasoning_tokens":0})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().description(), "duplicate field `input_tokens`");
}

}  // namespace
}  // namespace tessel_types
