// The task records' JSON forms: the run state's result and error, checkpoint lines and task ids.

#include "tessel_runtime/lifecycle/task.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tessel_runtime/records.hpp"

namespace {

namespace json = platform::json;
using tessel_runtime::lifecycle::Checkpoint;
using tessel_runtime::lifecycle::TaskError;
using tessel_runtime::lifecycle::TaskId;
using tessel_runtime::lifecycle::TaskResult;
using tessel_runtime::testing_support::expect_round_trip;
using tessel_runtime::testing_support::kZeroCost;
using tessel_runtime::testing_support::outcome;

// Totals agree with the single per-model entry (12 tokens, 0.25 cost), and 0.25 is exact in
// binary, so later checks can compare doubles with plain equality. The message mixes quotes, a
// newline and non-ASCII text so that escaping shows in the written form.
TaskResult costly_result() {
  TaskResult result;
  result.cost.total_input_tokens = 12;
  result.cost.total_cost = 0.25;
  result.cost.by_model["m"] = {.input_tokens = 12, .cost = 0.25, .call_count = 1};
  result.turns = 3;
  result.final_message = "line \"one\"\nzwei — 三";
  return result;
}

// The comparison is on the whole text, so key order (cost, turns, final_message) is part of the
// form, and an unset message is written as null instead of being left out.
TEST(TaskResultForm, WritesEveryKeyAndNullForNoFinalMessage) {
  expect_round_trip(TaskResult{}, R"({"cost":)" + kZeroCost + R"(,"turns":0,"final_message":null})");
  const TaskResult result = costly_result();
  // The expected text comes from the same writer, so this line checks only that the record reads
  // back equal. The literal tail below pins the escapes.
  expect_round_trip(result, json::to_text(result));
  // In the raw string, \" and \n are two characters each, as JSON escapes them, while the dash and
  // the last character are expected unescaped as UTF-8.
  EXPECT_TRUE(json::to_text(result).ends_with(R"("turns":3,"final_message":"line \"one\"\nzwei — 三"})"));
  auto copy = result;
  copy.cost.by_model["m"].cost = 1.0;
  EXPECT_EQ(result.cost.by_model.at("m").cost, 0.25) << "a copy owns its per-model entries";
}

// Accepted input is shown as the record written back, so each way of spelling the zero record must
// end in the same text. Refused input is compared by full message and position.
TEST(TaskResultForm, ReadsOrRefuses) {
  const std::string cost = kZeroCost;
  const std::string zero = R"(read {"cost":)" + cost + R"(,"turns":0,"final_message":null})";
  struct Case {
    std::string text, outcome;
  };
  // An absent final_message reads as null, unknown keys are skipped, and an array is taken by
  // position. cost and turns are required. Columns count through kZeroCost, which is 163
  // characters: "[" + cost + ",0]" ends at 1 + 163 + 3 = 167. A change to the aggregate's keys
  // therefore moves these numbers. 4294967296 is 2^32, one past the largest u32.
  for (const Case& c : std::vector<Case>{
           {R"({"turns":0,"cost":)" + cost + "}", zero},
           {R"({"final_message":null,"x":[1],"turns":0,"cost":)" + cost + "}", zero},
           {"[" + cost + ",0,null]", zero},
           {"{}", "missing field `cost` at line 1 column 2"},
           {R"({"cost":)" + cost + "}", "missing field `turns` at line 1 column 172"},
           {"[" + cost + ",0]", "invalid length 2, expected struct TaskResult with 3 elements at line 1 column 167"},
           {"[" + cost + ",0,null,1]", "trailing characters at line 1 column 173"},
           {R"({"turns":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
           {R"({"turns":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
           {R"({"turns":1,"turns":1})", "duplicate field `turns` at line 1 column 18"},
           {R"({"final_message":3})", "invalid type: integer `3`, expected a string at line 1 column 18"},
           {R"("done")", "invalid type: string \"done\", expected struct TaskResult at line 1 column 6"},
       }) {
    EXPECT_EQ(outcome<TaskResult>(c.text), c.outcome) << c.text;
  }
}

// A variant is written as an object with one key naming it. Variants with a text hold the bare
// string, those with named fields hold an object, even when there is just one field.
TEST(TaskErrorForm, EachVariantUnderItsOwnKey) {
  expect_round_trip(TaskError(TaskError::AuthError{"bad key"}), R"({"auth_error":"bad key"})");
  expect_round_trip(TaskError(TaskError::Cancelled{"user \"stop\"\n"}), R"({"cancelled":"user \"stop\"\n"})");
  expect_round_trip(TaskError(TaskError::Paused{"ä"}), R"({"paused":"ä"})");
  expect_round_trip(TaskError(TaskError::BudgetExceeded{5.0, 6.5}), R"({"budget_exceeded":{"limit":5.0,"spent":6.5}})");
  // This is 2^64 - 1, the largest u64. A reader or writer that went through double would round it
  // to 2^64 and lose the value.
  expect_round_trip(TaskError(TaskError::RetriesExhausted{18446744073709551615u}),
                    R"({"retries_exhausted":{"max":18446744073709551615}})");
  expect_round_trip(TaskError(TaskError::Internal{""}), R"({"internal":""})");
  // Fields may come in either order and whole numbers are accepted for doubles. This can't be a
  // round trip, because the writer would give 5.0 and 6.0.
  EXPECT_EQ(*json::from_text<TaskError>(R"({"budget_exceeded":{"spent":6,"limit":5}})"),
            TaskError(TaskError::BudgetExceeded{5.0, 6.0}));
  // The array form goes by position, limit first and then spent.
  EXPECT_EQ(*json::from_text<TaskError>(R"({"budget_exceeded":[1,2]})"), TaskError(TaskError::BudgetExceeded{1.0, 2.0}));
}

TEST(TaskErrorForm, RefusesWithTheReadersText) {
  // The names appear in a fixed order inside the message, so adding or reordering variants changes
  // this text.
  const std::string variants =
      "expected one of `auth_error`, `cancelled`, `paused`, `budget_exceeded`, `retries_exhausted`, `internal`";
  struct Case {
    std::string text, failure;
  };
  // A bare name is refused because each variant carries data, and names compare with letter case.
  // Exactly one key is allowed: a second one fails at column 15, the end of the first value, and
  // an empty object fails too. max takes no floating point number, even a whole one such as 1.0.
  // An accepted text would show up here as "read ...".
  for (const Case& c : std::vector<Case>{
           {R"("cancelled")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
           {R"("retries_exhausted")", "invalid type: unit variant, expected struct variant at line 1 column 19"},
           {R"("aborted")", "unknown variant `aborted`, " + variants + " at line 1 column 9"},
           {R"({"Internal":"x"})", "unknown variant `Internal`, " + variants + " at line 1 column 11"},
           {R"({"cancelled":null})", "invalid type: null, expected a string at line 1 column 17"},
           {R"({"internal":1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
           {R"({"budget_exceeded":5})",
            "invalid type: integer `5`, expected struct variant TaskError::BudgetExceeded at line 1 column 20"},
           {R"({"budget_exceeded":{"spent":1}})", "missing field `limit` at line 1 column 30"},
           {R"({"budget_exceeded":{"limit":"1","spent":1}})",
            "invalid type: string \"1\", expected f64 at line 1 column 31"},
           {R"({"budget_exceeded":[1]})",
            "invalid length 1, expected struct variant TaskError::BudgetExceeded with 2 elements at line 1 column 22"},
           {R"({"retries_exhausted":[]})",
            "invalid length 0, expected struct variant TaskError::RetriesExhausted with 1 element at line 1 column 23"},
           {R"({"retries_exhausted":{}})", "missing field `max` at line 1 column 23"},
           {R"({"retries_exhausted":{"max":1.0}})", "invalid type: floating point `1.0`, expected u64 at line 1 column 31"},
           {R"({"retries_exhausted":{"max":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 30"},
           {R"({"internal":"a","paused":"b"})", "expected value at line 1 column 15"},
           {R"({})", "expected value at line 1 column 2"},
           {R"(5)", "expected value at line 1 column 1"},
           {R"(null)", "expected value at line 1 column 1"},
           {R"({"internal":"a")", "EOF while parsing an object at line 1 column 15"},
       }) {
    EXPECT_EQ(outcome<TaskError>(c.text), c.failure) << c.text;
  }
}

TEST(CheckpointForm, SavedAtInUtcAndPayloadAsHeld) {
  // The default json::Value is null, so this also shows that a null payload is written out as a
  // key of its own.
  Checkpoint checkpoint{.seq = 2,
                        .saved_at = *platform::UtcDateTime::parse_rfc3339("2026-03-01T08:15:30Z"),
                        .description = "after \"plan\"\n",
                        .payload = json::Value()};
  expect_round_trip(checkpoint,
                    R"({"seq":2,"saved_at":"2026-03-01T08:15:30Z","description":"after \"plan\"\n","payload":null})");
  // The time is turned to UTC with its fraction kept: 10:15:30.250 at +02:00 is 08:15:30.250Z.
  // Inside the payload a repeated key is no error: "b" keeps its last value, 3, and comes out
  // after "a". The 1.0 stays a floating point number.
  EXPECT_EQ(outcome<Checkpoint>(R"({"payload":{"b":1,"a":[1.0,2],"b":3},"description":"d",)"
                                R"("saved_at":"2026-03-01T10:15:30.250+02:00","seq":0})"),
            R"(read {"seq":0,"saved_at":"2026-03-01T08:15:30.250Z","description":"d","payload":{"a":[1.0,2],"b":3}})");
  EXPECT_EQ(outcome<Checkpoint>(R"([7,"2026-03-01T08:15:30Z","d",{}])"),
            R"(read {"seq":7,"saved_at":"2026-03-01T08:15:30Z","description":"d","payload":{}})");

  // 1.0 and 1u are equal as numbers, but they are written differently, so equality has to tell
  // them apart.
  checkpoint.payload = json::Value(1.0);
  auto other = checkpoint;
  other.payload = json::Value(1u);
  EXPECT_NE(checkpoint, other) << "payloads of another number kind differ";
}

TEST(CheckpointForm, RefusesWithTheReadersText) {
  struct Case {
    std::string text, failure;
  };
  // Unlike final_message, payload must be present: null is a value, absence is an error. Text
  // after the record is refused, here at the second opening brace in column 75. 2026-02-30 has the
  // right shape but no such day exists, so its message differs from the one for a date without a
  // time. 1e3 counts as floating point although its value is whole.
  for (const Case& c : std::vector<Case>{
           {R"({"seq":0,"saved_at":"2026-03-01T08:15:30Z","description":"d"})", "missing field `payload` at line 1 column 61"},
           {R"({"payload":null})", "missing field `seq` at line 1 column 16"},
           {R"({"seq":0,"saved_at":"2026-03-01T08:15:30Z","description":"d","payload":1} {})",
            "trailing characters at line 1 column 75"},
           {R"({"seq":0,"saved_at":5})",
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 21"},
           {R"({"seq":0,"saved_at":"2026-03-01"})", "premature end of input at line 1 column 32"},
           {R"({"seq":0,"saved_at":"2026-02-30T00:00:00Z"})", "input is out of range at line 1 column 42"},
           {R"({"seq":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
           {R"([0,"2026-03-01T08:15:30Z","d"])",
            "invalid length 3, expected struct Checkpoint with 4 elements at line 1 column 30"},
           {R"(true)", "invalid type: boolean `true`, expected struct Checkpoint at line 1 column 4"},
       }) {
    EXPECT_EQ(outcome<Checkpoint>(c.text), c.failure) << c.text;
  }
}

// Reading an id puts no rule on its text, so an empty one or one that looks like a path passes
// unchanged. The shape below holds only for ids that new_task_id makes.
TEST(TaskIdForm, AnyStringAndEngineIdsOfOneShape) {
  expect_round_trip(TaskId{""}, R"("")");
  expect_round_trip(TaskId{"../not a dir"}, R"("../not a dir")");
  EXPECT_EQ(outcome<TaskId>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");

  // After the prefix comes a version 4 UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  const std::regex shape("^task-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const TaskId id = tessel_runtime::lifecycle::new_task_id();
    EXPECT_TRUE(std::regex_match(id.value, shape)) << id.value;
    seen.insert(id.value);
  }
  // The set drops duplicates, so 64 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
