// The run state as workflow.json holds it: the written form, the reader's rules and texts, the
// context's two forms and the nesting limit that a context variable must respect.

#include "tessel_runtime/workflow/state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"
#include "tessel_runtime/records.hpp"

namespace tessel_runtime::workflow {
namespace {

namespace json = platform::json;
using testing_support::outcome;

// Reads run states from JSON text and compares either the state written back or the exact failure
// text with its position. The table covers the object form, the array form and each way the reader
// fails, all through one test body. The remaining tests build states in code to check copying,
// equality and round trips. The last ones tie two limits together: how deep a saved state may
// nest, and how deep a variable may nest before the context refuses it.
struct StateCase {
  std::string name;
  std::string text;
  std::string outcome;  // "read " and the state written back, or the failure with its position
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.text; }

class StateReading : public testing::TestWithParam<StateCase> {};

TEST_P(StateReading, ReadsAndWritesBackOrFails) { EXPECT_EQ(outcome<WorkflowState>(GetParam().text), GetParam().outcome); }

// These four keys are written even for an idle state with no history and no variables; absent
// optional fields are left out.
const std::string kBare = R"(read {"status":"idle","current_step":"a","step_history":[],"context":{}})";

// Null counts as absent for optional fields but still as an occurrence, so a second null "reason"
// is a duplicate. History, context and variables may be left out but not null. Inside the
// variables a repeated name is no error and the last value wins: "b" ends as {"w":0}. In the array
// form the five values after the status may be missing but the seventh, current_step, may not, so
// ["idle"] is reported as length 6, not 1. Times are converted to UTC: 05:04:05+02:00 becomes
// 03:04:05Z, and .25 is written as .250.
INSTANTIATE_TEST_SUITE_P(
    WorkflowState, StateReading,
    testing::Values(
        StateCase{"OnlyTheRequiredKeys", R"({"current_step":"a","status":"idle"})", kBare},
        StateCase{"NullOptionalsAreAbsent",
                  R"({"status":"idle","reason":null,"result":null,"error":null,"started_at":null,"ended_at":null,"current_step":"a","planned_by":null})",
                  kBare},
        StateCase{"UnknownKeysSkipped", R"({"status":"idle","x":[{"y":[]}],"current_step":"a","z":{}})", kBare},
        StateCase{"StatusAsASingleKeyObject", R"({"status":{"paused":null},"current_step":"a"})",
                  R"(read {"status":"paused","current_step":"a","step_history":[],"context":{}})"},
        StateCase{"EmptyVariablesWrittenAsEmptyContext", R"({"status":"idle","current_step":"a","context":{"variables":{}}})",
                  kBare},
        StateCase{"VariablesSortedAtEveryLevel",
                  R"({"status":"idle","current_step":"a","context":{"variables":{"b":{"z":1,"y":[{"d":1,"c":2}]},"a":1.0,"b":{"w":0}},"other":1}})",
                  R"(read {"status":"idle","current_step":"a","step_history":[],"context":{"variables":{"a":1.0,"b":{"w":0}}}})"},
        StateCase{"EveryField",
                  R"({"status":"failed","reason":"r","result":{"cost":{"total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,"total_cache_write_tokens":0,"total_reasoning_tokens":0,"total_cost":0.0,"by_model":{}},"turns":1,"final_message":null},"error":{"internal":"boom"},"started_at":"2026-03-01T05:04:05+02:00","ended_at":"2026-03-01T03:04:05.25Z","current_step":"a","step_history":[{"step_id":"a","started_at":"2026-03-01T03:04:05Z","ended_at":"2026-03-01T03:04:05Z","transition":"retry"}],"planned_by":"task-1","context":[{"k":"v"}]})",
                  R"(read {"status":"failed","reason":"r","result":{"cost":{"total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,"total_cache_write_tokens":0,"total_reasoning_tokens":0,"total_cost":0.0,"by_model":{}},"turns":1,"final_message":null},"error":{"internal":"boom"},"started_at":"2026-03-01T03:04:05Z","ended_at":"2026-03-01T03:04:05.250Z","current_step":"a","step_history":[{"step_id":"a","started_at":"2026-03-01T03:04:05Z","ended_at":"2026-03-01T03:04:05Z","transition":"retry"}],"planned_by":"task-1","context":{"variables":{"k":"v"}}})"},
        StateCase{"PositionalSevenValues", R"(["idle",null,null,null,null,null,"s"])",
                  R"(read {"status":"idle","current_step":"s","step_history":[],"context":{}})"},
        StateCase{"PositionalEmptyContext", R"(["idle",null,null,null,null,null,"s",[],null,[]])",
                  R"(read {"status":"idle","current_step":"s","step_history":[],"context":{}})"},
        StateCase{"PositionalOneValue", R"(["idle"])",
                  "invalid length 6, expected struct WorkflowState with 10 elements at line 1 column 8"},
        StateCase{"PositionalSixValues", R"(["idle",null,null,null,null,null])",
                  "invalid length 6, expected struct WorkflowState with 10 elements at line 1 column 33"},
        StateCase{"PositionalEmpty", "[]", "invalid length 0, expected struct WorkflowState with 10 elements at line 1 column 2"},
        StateCase{"PositionalTooLong", R"(["idle",null,null,null,null,null,"s",[],null,{},1])",
                  "trailing characters at line 1 column 49"},
        StateCase{"NoRequiredKey", R"({"reason":"r"})", "missing field `status` at line 1 column 14"},
        StateCase{"NoCurrentStep", R"({"status":"idle"})", "missing field `current_step` at line 1 column 17"},
        StateCase{"StatusInAnotherCase", R"({"status":"Running","current_step":"a"})",
                  "unknown variant `Running`, expected one of `idle`, `running`, `paused`, `succeeded`, `failed`, "
                  "`cancelled` at line 1 column 19"},
        StateCase{"StatusANumber", R"({"status":2,"current_step":"a"})", "expected value at line 1 column 11"},
        StateCase{"StatusNull", R"({"status":null,"current_step":"a"})", "expected value at line 1 column 11"},
        StateCase{"ReasonTwice", R"({"status":"idle","reason":"a","reason":"b","current_step":"a"})",
                  "duplicate field `reason` at line 1 column 38"},
        StateCase{"NullReasonTwice", R"({"status":"idle","reason":null,"current_step":"a","reason":null})",
                  "duplicate field `reason` at line 1 column 58"},
        StateCase{"NullHistory", R"({"status":"idle","current_step":"a","step_history":null})",
                  "invalid type: null, expected a sequence at line 1 column 55"},
        StateCase{"NullContext", R"({"status":"idle","current_step":"a","context":null})",
                  "invalid type: null, expected struct WorkflowContext at line 1 column 50"},
        StateCase{"NullVariables", R"({"status":"idle","current_step":"a","context":{"variables":null}})",
                  "invalid type: null, expected a map at line 1 column 63"},
        StateCase{"VariablesTwice", R"({"status":"idle","current_step":"a","context":{"variables":{},"variables":{}}})",
                  "duplicate field `variables` at line 1 column 73"},
        StateCase{"StartTimeNotAString", R"({"status":"idle","current_step":"a","started_at":5})",
                  "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 50"},
        StateCase{"NotARecord", R"("idle")", "invalid type: string \"idle\", expected struct WorkflowState at line 1 column 6"},
        StateCase{"TrailingCharacters", R"({"status":"idle","current_step":"a"}{})", "trailing characters at line 1 column 37"}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST(WorkflowState, FreshRunIsWrittenWithFourKeys) {
  EXPECT_EQ(json::to_text(WorkflowState::fresh("a")), R"({"status":"idle","current_step":"a","step_history":[],"context":{}})");
  // Two spellings of a status: the lower-case one is the JSON form, the capitalised one is for
  // debug text. The reader refuses the capitalised form, as the "Running" case shows.
  EXPECT_EQ(status_name(WorkflowStatus::Cancelled), "cancelled");
  EXPECT_EQ(status_debug_name(WorkflowStatus::Succeeded), "Succeeded");
}

TEST(WorkflowState, BytesThatAreNotUtf8AreRefused) {
  // The byte C3 opens a two-byte UTF-8 sequence, but the closing quote follows instead of a
  // continuation byte, so the string is invalid.
  const std::string text = "{\"status\":\"idle\",\"current_step\":\"\xc3\"}";
  // The span borrows the characters of `text`, which must stay alive and unchanged until the read
  // is done.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(json::from_bytes<WorkflowState>(bytes).error().description(), "invalid unicode code point");
}

TEST(WorkflowState, CopiesAreDeepAndRoundTripsEqual) {
  WorkflowState state = WorkflowState::fresh("a");
  state.status = WorkflowStatus::Paused;
  state.started_at = platform::UtcDateTime::from_unix(1'700'000'000, 250'000'000);
  // Stored as a floating-point 1.0 on purpose: the comparison further down needs the number to
  // keep its kind when written and read.
  ASSERT_TRUE(state.context.set("n", json::Value(1.0)));
  ASSERT_TRUE(state.context.set("list", *json::parse(R"([1,{"x":null}])")));
  // The record holds a result, so the copy test below has a nested value to change.
  state.step_history.push_back(StepRecord{"a", {}, {}, StepResult{"out", json::Value(1u)}, std::nullopt, Transition::To{"b"}});

  WorkflowState copy = state;
  // Changes a value two levels down, inside an object within an array, where a shallow copy would
  // still share data with the original.
  copy.context.variables["list"][1]["x"] = 2;
  // History records are changed through edit(). Whatever the history does inside, a change made
  // through the copy must not reach the original's record.
  copy.step_history.edit(0).result->output = "changed";
  // Comparing with nullptr checks for a JSON null, the value that was set above.
  EXPECT_EQ(state.context.variables["list"][1]["x"], nullptr);
  EXPECT_EQ(state.step_history[0].result->output, "out");

  auto back = json::from_text<WorkflowState>(json::to_text(state));
  ASSERT_TRUE(back) << back.error().message();
  // This would fail if 1.0 were written as 1, since it would then be read back as an integer.
  EXPECT_EQ(*back, state);
  // Equality of variables looks at the kind of number as well as its value, so replacing 1.0 by an
  // integer 1 makes the states differ.
  back->context.variables["n"] = 1u;
  EXPECT_NE(*back, state) << "1 and 1.0 differ";
}

// A state whose variable "v" holds `levels` nested arrays; the state, its context and "variables"
// add three levels.
std::string nested_state(int levels) {
  // For 127 levels this gives 124 arrays. `levels` must be at least 4: with 3 the variable "v"
  // would have no value, and below that the cast turns a negative number into a huge count.
  const auto arrays = static_cast<std::size_t>(levels - 3);
  return R"({"status":"idle","current_step":"a","context":{"variables":{"v":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}}}";
}

TEST(WorkflowState, IsReadAtMost127LevelsDeep) {
  // The reader's limit covers the whole document, so a variable has three levels fewer to use than
  // the state that holds it.
  EXPECT_TRUE(json::from_text<WorkflowState>(nested_state(127)));
  EXPECT_EQ(json::from_text<WorkflowState>(nested_state(128)).error().description(), "recursion limit exceeded");
}

TEST(WorkflowContext, RefusesAVariableThatWouldMakeTheStateUnreadable) {
  auto nested = [](int levels) {
    const auto arrays = static_cast<std::size_t>(levels);
    // Builds the value alone, without a state around it. That is why 125 levels still parse here
    // although a saved state holding them would not.
    return *json::parse(std::string(arrays, '[') + std::string(arrays, ']'));
  };
  WorkflowState state = WorkflowState::fresh("a");
  // The accepted maximum is 124, and with the three levels of state, context and "variables" that
  // makes 127, the deepest text the reader takes. If the saved form gained another level around
  // the variables, the limit would have to drop by one.
  ASSERT_TRUE(state.context.set("v", nested(WorkflowContext::kMaxVariableNesting)));
  EXPECT_TRUE(json::from_text<WorkflowState>(json::to_text(state))) << "the deepest accepted variable reads back";

  // One level more would give 125 + 3 = 128. The value is refused when it is set, while the caller
  // can still react, rather than when the saved state is next loaded.
  auto refused = state.context.set("w", nested(WorkflowContext::kMaxVariableNesting + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "context variable 'w' nests arrays and objects more than 124 levels deep; the saved run state could not "
            "be read back");
  // A refused variable leaves no trace in the context, not even an empty entry under its name.
  EXPECT_FALSE(state.context.variables.contains("w"));
  // The refusal concerns the value and not the name, so the same name can be set afterwards.
  ASSERT_TRUE(state.context.set("w", json::Value("scalar")));
  EXPECT_EQ(state.context.variables["w"], "scalar");
}

}  // namespace
}  // namespace tessel_runtime::workflow
