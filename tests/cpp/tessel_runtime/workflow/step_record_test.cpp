// Step results and records as workflow.json keeps them in the step history.

#include "tessel_runtime/workflow/step_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tessel_runtime/records.hpp"

namespace {

namespace json = platform::json;
using tessel_runtime::workflow::StepRecord;
using tessel_runtime::workflow::StepResult;
using tessel_runtime::workflow::StructuredStatus;
using tessel_runtime::workflow::Transition;
using tessel_runtime::testing_support::kZeroCost;
using tessel_runtime::testing_support::outcome;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339. An offset is
// accepted: 10:15:30+02:00 is written back as 08:15:30Z.
platform::UtcDateTime at(std::string_view text) { return *platform::UtcDateTime::parse_rfc3339(text); }

// A result object of the given members, with the required ones not named in `members` added.
std::string result_with(const std::string& members) {
  // The members under test come first, right after the brace, so the columns in the expected
  // failures don't depend on what is added behind them.
  std::string text = "{" + members;
  auto add = [&](std::string_view key, const std::string& value) {
    // This is a plain search for the quoted key in the text, so a key of the same name nested
    // inside a value would also keep the default from being added.
    if (members.find("\"" + std::string(key) + "\"") != std::string::npos) return;
    // Only the opening brace is there when `members` is empty, and a comma then would break the
    // JSON.
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(key) + "\":" + value;
  };
  add("output", R"("o")");
  add("tool_calls_count", "0");
  add("session_id", R"("s")");
  add("cost", kZeroCost);
  return text + "}";
}

// `head` is what the writer puts between the output and the tool call count. `tail` starts with
// the count's value and must run to the closing brace. The leading "read " is what `outcome` puts
// before the text of a value it could read.
std::string written_result(const std::string& head, const std::string& tail = "") {
  return R"(read {"output":"o")" + head + R"(,"tool_calls_count":)" + tail;
}

TEST(StepResultForm, StatusIsAlwaysWrittenAndReadInBothForms) {
  struct Case {
    std::string members;
    std::string status;  // as written back
  };
  // The object form holds one status name as its key, with null as the value. An absent status
  // reads as not_required, and each form is written back as the plain string.
  for (const Case& c : std::vector<Case>{
           {"", R"("not_required")"},
           {R"("structured_status":"ok")", R"("ok")"},
           {R"("structured_status":{"failed":null})", R"("failed")"},
           {R"("structured_status" : { "ok" : null })", R"("ok")"},
       }) {
    const std::string read = outcome<StepResult>(result_with(c.members));
    // Comparing the start is enough, because what follows the status is the same in each case. It
    // also shows that the status is written after the output although the input had it first.
    EXPECT_TRUE(read.starts_with(R"(read {"output":"o","structured_status":)" + c.status + ",")) << c.members << " → " << read;
  }
}

TEST(StepResultForm, RefusesWithTheReadersText) {
  struct Case {
    std::string members, failure;
  };
  // A column counts from 1 and is mostly the last character read. In {"structured_status":null the
  // brace is 1, the quoted key 2 to 20, the colon 21, so the refusal at 22 falls on the n. A
  // number is refused at its last digit: 4294967296 fills 21 to 30. An object with two statuses
  // fails at 31, the end of the first null, because a closing brace has to follow. A repeated
  // field is refused at the end of its second key, even with an equal value.
  for (const Case& c : std::vector<Case>{
           {R"("structured_status":null)", "expected value at line 1 column 22"},
           {R"("structured_status":"OK")",
            "unknown variant `OK`, expected one of `not_required`, `ok`, `failed` at line 1 column 25"},
           {R"("structured_status":{"ok":null,"failed":null})", "expected value at line 1 column 31"},
           {R"("structured_status":{})", "expected value at line 1 column 23"},
           {R"("structured_status":{"ok":1})", "invalid type: integer `1`, expected unit at line 1 column 28"},
           {R"("structured_status":["ok"])", "expected value at line 1 column 22"},
           {R"("tool_calls_count":4294967296)",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
           {R"("tool_calls_count":-1)", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
           {R"("tool_calls_count":1.0)", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
           {R"("tool_calls_count":3e0)", "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
           {R"("tool_calls_count":"3")", "invalid type: string \"3\", expected u32 at line 1 column 23"},
           {R"("output":null)", "invalid type: null, expected a string at line 1 column 14"},
           {R"("started_at":"yesterday")", "input contains invalid characters at line 1 column 25"},
           {R"("output":"a","output":"a")", "duplicate field `output` at line 1 column 22"},
       }) {
    EXPECT_EQ(outcome<StepResult>(result_with(c.members)), c.failure) << c.members;
  }
  // Cost is missing here too, but the first absent field in declaration order is the one named, at
  // the column of the closing brace. The next case works the same way with `session_id`.
  EXPECT_EQ(outcome<StepResult>(R"({"tool_calls_count":0,"session_id":"s"})"), "missing field `output` at line 1 column 39");
  EXPECT_EQ(outcome<StepResult>(R"({"output":"o","tool_calls_count":0})"), "missing field `session_id` at line 1 column 35");
  // The length in the message is the index of the first element that could not be left out, not
  // the count given. After the output, the structured value and the status may be absent, so it
  // stops at index 3, the tool call count.
  EXPECT_EQ(outcome<StepResult>(R"(["done"])"), "invalid length 3, expected struct StepResult with 8 elements at line 1 column 8");
  // All eight elements are read and the ninth is refused. The column includes the whole length of
  // `kZeroCost`, so it changes if that text does.
  EXPECT_EQ(outcome<StepResult>(R"(["done",null,"ok",2,"s-1",)" + kZeroCost + R"(,null,null,1])"),
            "trailing characters at line 1 column 201");
}

TEST(StepResultForm, ReadsAndWritesTheOptionalFields) {
  // 4294967295 is the largest value 32 unsigned bits hold; the refusals above include the next
  // number up.
  EXPECT_EQ(outcome<StepResult>(result_with(R"("tool_calls_count":4294967295)")),
            written_result(R"(,"structured_status":"not_required")", "4294967295,\"session_id\":\"s\",\"cost\":" + kZeroCost + "}"));
  // A null in an optional field reads as absent and is not written back. The unknown member "x" is
  // skipped together with everything nested in it.
  EXPECT_EQ(outcome<StepResult>(result_with(R"("structured":null,"started_at":null,"x":{"y":[]})")),
            written_result(R"(,"structured_status":"not_required")", "0,\"session_id\":\"s\",\"cost\":" + kZeroCost + "}"));
  // In the array form the elements go by position, and the two times at the end may be left off.
  EXPECT_EQ(outcome<StepResult>(R"(["done",null,"ok",2,"s-1",)" + kZeroCost + "]"),
            R"(read {"output":"done","structured_status":"ok","tool_calls_count":2,"session_id":"s-1","cost":)" + kZeroCost + "}");

  StepResult result;
  result.output = "o";
  // This sets the optional to a JSON null, which differs from leaving it unset: the writer emits
  // "structured":null for it, while the reader turns that null into an absent value. Such a result
  // therefore does not survive a round trip unchanged.
  result.structured = json::Value();
  result.session_id = "s";
  EXPECT_EQ(json::to_text(result), R"({"output":"o","structured":null,"structured_status":"not_required",)"
                                   R"("tool_calls_count":0,"session_id":"s","cost":)" + kZeroCost + "}");
  auto back = json::from_text<StepResult>(json::to_text(result));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->structured) << "a null structured value reads back absent";
}

StepRecord full_record() {
  StepRecord record;
  record.step_id = "plan \"α\"\n";
  record.started_at = at("2026-03-01T10:15:30+02:00");
  record.ended_at = at("2026-03-01T08:15:30.5Z");
  StepResult result;
  result.output = "line one\nline \"two\" — ünï";
  // The keys are given as b, a and come out as a, b. The array keeps 1 and 1.0 apart, which the
  // comparison with an edited copy relies on.
  result.structured = *json::parse(R"({"b":[1,1.0,-1],"a":{"z":null}})");
  result.structured_status = StructuredStatus::Ok;
  result.tool_calls_count = 4;
  result.session_id = "executor:plan";
  result.cost.total_input_tokens = 10;
  result.cost.total_cost = 0.125;
  // 0.125 is exact in binary, so the expected text has no rounding digits. The counts not named
  // here stay zero and are still written.
  result.cost.by_model["m"] = {.input_tokens = 10, .cost = 0.125, .call_count = 1};
  // The times cover each width of fraction: none, .5 written as .500, six digits here and nine
  // below.
  result.started_at = at("2026-03-01T08:15:30.000001Z");
  result.ended_at = at("2026-03-01T08:15:30.123456789Z");
  record.result = result;
  record.cache_key = *json::parse(R"(["k",2])");
  record.transition = Transition::Fail{"why"};
  return record;
}

TEST(StepRecordForm, WritesInDeclarationOrderAndReadsBackEqual) {
  const StepRecord record = full_record();
  const std::string text = json::to_text(record);
  EXPECT_EQ(text,
            R"({"step_id":"plan \"α\"\n","started_at":"2026-03-01T08:15:30Z","ended_at":"2026-03-01T08:15:30.500Z",)"
            R"("result":{"output":"line one\nline \"two\" — ünï","structured":{"a":{"z":null},"b":[1,1.0,-1]},)"
            R"("structured_status":"ok","tool_calls_count":4,"session_id":"executor:plan","cost":{"total_input_tokens":10,)"
            R"("total_output_tokens":0,"total_cache_read_tokens":0,"total_cache_write_tokens":0,"total_reasoning_tokens":0,)"
            R"("total_cost":0.125,"by_model":{"m":{"input_tokens":10,"output_tokens":0,"cache_read_tokens":0,)"
            R"("cache_write_tokens":0,"reasoning_tokens":0,"cost":0.125,"call_count":1}}},)"
            R"("started_at":"2026-03-01T08:15:30.000001Z","ended_at":"2026-03-01T08:15:30.123456789Z"},)"
            R"("cache_key":["k",2],"transition":{"fail":{"reason":"why"}}})");
  auto back = json::from_text<StepRecord>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);

  StepRecord other = record;
  // Only 1.0 becomes 1 here, so the inequality can come from nothing but the kind of number.
  other.result->structured = *json::parse(R"({"b":[1,1,-1],"a":{"z":null}})");
  EXPECT_NE(other, record) << "1 and 1.0 are different structured values";

  // With the optional fields empty, the writer leaves out their keys entirely instead of writing
  // null, and default times are the Unix epoch.
  StepRecord bare{.step_id = "", .started_at = {}, .ended_at = {}, .result = {}, .cache_key = {}, .transition = Transition::Retry{}};
  EXPECT_EQ(json::to_text(bare), R"({"step_id":"","started_at":"1970-01-01T00:00:00Z","ended_at":"1970-01-01T00:00:00Z","transition":"retry"})");

  // What a step that ended without a result spent comes last.
  StepRecord spent = bare;
  spent.cost = record.result->cost;
  const std::string spent_text = json::to_text(spent);
  // Cutting from the transition to the end of the text shows both that the cost follows it and
  // that nothing follows the cost.
  EXPECT_EQ(spent_text.substr(spent_text.find(R"("transition")")),
            R"("transition":"retry","cost":)" + json::to_text(record.result->cost) + "}");
  auto spent_back = json::from_text<StepRecord>(spent_text);
  ASSERT_TRUE(spent_back) << spent_back.error().message();
  EXPECT_EQ(*spent_back, spent);
  // The cost is the only difference between the two, so this shows that equality takes it into
  // account.
  EXPECT_NE(*spent_back, bare);
}

TEST(StepRecordForm, ReadsOrRefuses) {
  const std::string times = R"("started_at":"2026-03-01T08:15:30Z","ended_at":"2026-03-01T08:15:31Z")";
  // The one text expected from both accepted inputs: an object with its members shuffled, nulls
  // and an unknown key, and an array by position.
  const std::string bare = R"(read {"step_id":"s",)" + times + R"(,"transition":{"to":"b"}})";
  struct Case {
    std::string text, outcome;
  };
  // A bad value is refused where it stands, before absent fields are looked for: a result without
  // its tool call count fails at column 24, the inner closing brace, although the record has no
  // `step_id` either. In the array form three elements give length 5, since result and cache key
  // may be absent and the transition at index 5 may not. The seventh element is the cost, which
  // may be left off or null, and an eighth is trailing.
  for (const Case& c : std::vector<Case>{
           {R"({"transition":{"to":"b"},"result":null,"cache_key":null,"extra":1,"step_id":"s",)" + times + "}", bare},
           {R"(["s","2026-03-01T08:15:30Z","2026-03-01T08:15:31Z",null,null,{"to":"b"}])", bare},
           {R"({"step_id":"s","step_id":"s"})", "duplicate field `step_id` at line 1 column 24"},
           {R"({"step_id":"s","started_at":null})", "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 32"},
           {R"({"step_id":"s","transition":"retry"})", "missing field `started_at` at line 1 column 36"},
           {R"({"transition":"retry"})", "missing field `step_id` at line 1 column 22"},
           {R"({"step_id":"s",)" + times + R"(})", "missing field `transition` at line 1 column 85"},
           {R"({"result":"done"})", "invalid type: string \"done\", expected struct StepResult at line 1 column 16"},
           {R"({"result":{"output":"o"}})", "missing field `tool_calls_count` at line 1 column 24"},
           {R"({"transition":"to"})", "invalid type: unit variant, expected newtype variant at line 1 column 18"},
           {R"(["s","2026-03-01T08:15:30Z","2026-03-01T08:15:31Z"])",
            "invalid length 5, expected struct StepRecord with 7 elements at line 1 column 51"},
           {R"(["s","2026-03-01T08:15:30Z","2026-03-01T08:15:31Z",null,null,"retry",1])",
            "invalid type: integer `1`, expected struct CostAggregate at line 1 column 70"},
           {R"(["s","2026-03-01T08:15:30Z","2026-03-01T08:15:31Z",null,null,"retry",null,1])",
            "trailing characters at line 1 column 75"},
           {R"("s")", "invalid type: string \"s\", expected struct StepRecord at line 1 column 3"},
       }) {
    EXPECT_EQ(outcome<StepRecord>(c.text), c.outcome) << c.text;
  }
}

// The record's own object is the first of the 127 levels read.
TEST(StepRecordForm, NestingIsBoundedInsideFreeValues) {
  // One brace and 126 brackets make 127 levels, so the value is read to its end and the refusal is
  // only for the missing field.
  const std::string deep = R"({"cache_key":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(outcome<StepRecord>(deep).starts_with("missing field `step_id`")) << outcome<StepRecord>(deep);
  // One bracket more makes 128 levels, and the reader stops inside the value before it can notice
  // any missing field.
  const std::string deeper = R"({"cache_key":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(outcome<StepRecord>(deeper).starts_with("recursion limit exceeded at line 1")) << outcome<StepRecord>(deeper);
}

}  // namespace
