// The context block ahead of an LLM step's prompt: truncation by characters, the record lines,
// the byte budget of the history summary, the variable lines and how they join the prompt.

#include <gtest/gtest.h>

#include "support/case_names.hpp"
#include "tessel_runtime/workflow/engine/prompt_context.hpp"

namespace {

using namespace tessel_runtime::workflow;
namespace json = platform::json;

// Counts pieces, not bytes: repeat("é", 1500) is 1500 characters but 3000 bytes, a difference the
// truncation cases rely on.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Dereferences the parse result unchecked, so it is meant for valid RFC 3339 literals.
platform::UtcDateTime at(const char* text) { return *platform::UtcDateTime::parse_rfc3339(text); }

// Every record gets the same two times. The start has a fraction of 250 ms, which the expected
// texts show is dropped: 08:15:30.
StepRecord record(std::string step_id, Transition transition, std::optional<StepResult> result) {
  return StepRecord{std::move(step_id), at("2026-03-01T08:15:30.250Z"), at("2026-03-01T08:15:31Z"), std::move(result),
                    std::nullopt, std::move(transition)};
}

StepResult result_with(std::string output, std::optional<json::Value> structured = std::nullopt) {
  StepResult result;
  result.output = std::move(output);
  result.structured = std::move(structured);
  return result;
}

struct TruncateCase {
  std::string name;
  std::string text;
  std::size_t max_chars;
  std::string expected;
};
void PrintTo(const TruncateCase& c, std::ostream* out) { *out << c.name; }

class TruncateChars : public testing::TestWithParam<TruncateCase> {};

// The limit and the count in the mark are both in characters, so a cut never falls inside a
// multi-byte one.
TEST_P(TruncateChars, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars(GetParam().text, GetParam().max_chars), GetParam().expected);
}

// 1500 characters with a limit of 1000 leave 500 cut. Exactly 1000 two-byte characters are 2000
// bytes and stay whole. Of three emoji with a limit of 1, the first is kept with all its four
// bytes and 2 are cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateChars,
    testing::Values(TruncateCase{"three_byte_chars", repeat("é", 1500), 1000, repeat("é", 1000) + "... (truncated 500 chars)"},
                    TruncateCase{"exactly_the_limit", repeat("é", 1000), 1000, repeat("é", 1000)},
                    TruncateCase{"one_over", repeat("a", 1001), 1000, repeat("a", 1000) + "... (truncated 1 chars)"},
                    TruncateCase{"four_byte_chars", "😀😀😀", 1, "😀... (truncated 2 chars)"},
                    TruncateCase{"empty", "", 0, ""}),
    korvo_testing::label_by(&TruncateCase::name));

struct RecordCase {
  std::string name;
  StepRecord record;
  std::string expected;
};
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class StepRecordText : public testing::TestWithParam<RecordCase> {};

// The times stand in for a missing result: a record that has a result is shown without them.
TEST_P(StepRecordText, ShowsTransitionResultOrTimes) {
  EXPECT_EQ(format_step_record(GetParam().record), GetParam().expected);
}

// In the last case the structured value is cut as JSON text: 4000 letters and two quotes make 4002
// characters, so the limit of 4000 keeps the opening quote and 3999 letters. The output has its
// own limit of 1000, which cuts 2 of 1002. Object keys come out sorted, n before ok.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepRecordText,
    testing::Values(
        RecordCase{"retry_without_result", record("a", Transition::Retry{}, std::nullopt),
                   "- step 'a' → \"retry\" (08:15:30 → 08:15:31)\n  output: (no result)"},
        RecordCase{"move_with_output", record("a", Transition::To{"b"}, result_with("done")),
                   "- step 'a' → {\"to\":\"b\"}\n  output: done"},
        RecordCase{"structured_before_output",
                   record("a", Transition::Fail{"no"}, result_with("text", json::Value{{"ok", true}, {"n", 2}})),
                   "- step 'a' → {\"fail\":{\"reason\":\"no\"}}\n  structured: {\"n\":2,\"ok\":true}\n  output: text"},
        RecordCase{"long_parts_cut",
                   record("a", Transition::Retry{}, result_with(repeat("o", 1002), json::Value(repeat("s", 4000)))),
                   "- step 'a' → \"retry\"\n  structured: \"" + repeat("s", 3999) + "... (truncated 2 chars)\n  output: " +
                       repeat("o", 1000) + "... (truncated 2 chars)"}),
    korvo_testing::label_by(&RecordCase::name));

// Records "s00", "s01", ... whose texts are each exactly `bytes` long.
std::vector<StepRecord> records_of_length(std::size_t count, std::size_t bytes) {
  std::vector<StepRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    // The padding keeps all ids at three characters below 100 records.
    std::string id = (i < 10 ? "s0" : "s") + std::to_string(i);
    StepRecord base = record(id, Transition::Retry{}, result_with(""));
    // Measures the record with an empty output and fills the rest with one-byte letters. The
    // length asked for must be at least that of the empty record, or the subtraction wraps, and
    // the output must stay within 1000 characters, or it would be truncated.
    base.result->output = std::string(bytes - format_step_record(base).size(), 'x');
    records.push_back(std::move(base));
  }
  return records;
}

// The budget is filled from the newest record backwards, but the kept records are shown oldest
// first.
TEST(StepHistorySummary, KeepsTheNewestRecordsThatFitTheBudgetInOrder) {
  const std::vector<StepRecord> records = records_of_length(30, 999);
  const std::string summary = format_step_history_summary(records);

  // 20 records of 999 bytes and their line feeds make exactly 20000 bytes, which is admitted.
  std::string expected = "(earlier 10 steps omitted)\n";
  // The last record has no line feed after it, though the budget counts one for it: 20 × (999 + 1)
  // = 20000. The line about omitted steps is not charged to the budget.
  for (std::size_t i = 10; i < 30; ++i) expected += format_step_record(records[i]) + (i < 29 ? "\n" : "");
  EXPECT_EQ(summary, expected);

  std::vector<StepRecord> twenty(records.begin() + 10, records.end());
  // The same twenty records without older ones give the same text minus its first line, as nothing
  // was omitted.
  EXPECT_EQ(format_step_history_summary(twenty), expected.substr(expected.find('\n') + 1));
  EXPECT_EQ(format_step_history_summary({}), "");
}

// The newest record is shown even when it exceeds the budget by itself, so the model does not lose
// sight of the latest step.
TEST(StepHistorySummary, ShowsAnOversizedNewestRecordAlone) {
  std::vector<StepRecord> records = records_of_length(2, 50);
  // Per-part limits count characters, so four-byte ones can pass the byte budget: 1 + 3999 × 4 =
  // 15997 bytes of structured value and 4000 of output make 19997, and the labels and the mark
  // take it over 20000.
  records.push_back(
      record("big", Transition::Retry{}, result_with(repeat("😀", 1000), json::Value(repeat("😀", 5000)))));
  const std::string newest = format_step_record(records.back());
  // Guards the premise of the test: with a smaller record the checks below would prove nothing.
  ASSERT_GT(newest.size(), 20000u);

  EXPECT_EQ(format_step_history_summary(records), "(earlier 2 steps omitted)\n" + newest);
  EXPECT_EQ(format_step_history_summary(std::vector{records.back()}), newest);
}

struct JoinCase {
  std::string name;
  json::Value variables;
  std::vector<StepRecord> records;
  std::string expected;
};
void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

class StepPromptJoin : public testing::TestWithParam<JoinCase> {};

// The prompt is the same in each case, so the expected texts differ only by the block ahead of it.
TEST_P(StepPromptJoin, PutsTheContextBlockAheadOfThePrompt) {
  EXPECT_EQ(join_step_prompt("Do it", GetParam().variables, GetParam().records), GetParam().expected);
}

// Variables are ordered by the bytes of their names, so "A" comes before "b" and "a" before "ab",
// and keys inside a value are sorted too. With neither variables nor records the heading and the
// rule go as well, and the prompt stands alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepPromptJoin,
    testing::Values(
        JoinCase{"variables_by_byte_order", json::Value{{"b", 1}, {"A", "x"}}, {},
                 "Context:\n  A: \"x\"\n  b: 1\n\n---\n\nDo it"},
        JoinCase{"nothing", json::Value::object(), {}, "Do it"},
        JoinCase{"history_only", json::Value::object(), {record("a", Transition::To{"b"}, result_with("ok"))},
                 "Context:\n- step 'a' → {\"to\":\"b\"}\n  output: ok\n\n---\n\nDo it"},
        JoinCase{"variables_then_history", json::Value{{"k", json::Value{{"z", 1}, {"a", json::Value::array()}}}},
                 {record("a", Transition::Retry{}, std::nullopt)},
                 "Context:\n  k: {\"a\":[],\"z\":1}\n- step 'a' → \"retry\" (08:15:30 → 08:15:31)\n  output: (no "
                 "result)\n\n---\n\nDo it"},
        JoinCase{"prefix_key_first", json::Value{{"ab", true}, {"a", nullptr}},
                 {}, "Context:\n  a: null\n  ab: true\n\n---\n\nDo it"}),
    korvo_testing::label_by(&JoinCase::name));

}  // namespace
