// The "json_transform" executor: sources, projections, pointers and every failure text.

#include "tessel_runtime/workflow/executor/json_transform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "tessel_runtime/workflow/executor/executor_call.hpp"

namespace {

namespace json = platform::json;
using tessel_runtime::workflow::StepResult;
using tessel_runtime::workflow::executor::json_transform;

// Checks the step that picks or reshapes JSON from its config or from the previous step's result.
// Each table case states a config and one of three kinds of previous result; the test turns both
// into values, hands them over as pointers that are null when absent, and compares the JSON text
// or the failure text. A last test runs the same transform through the executor interface, to
// check the other fields of the step result and a step that has no config.
enum class Prev { None, Structured, OutputOnly };

// One row of the table. Output and failure share a field because a failure text begins with
// "json_transform", which none of the expected outputs does.
struct TransformCase {
  std::string name;
  std::optional<std::string> config;  // none: a step without config
  Prev prev;
  std::string outcome;  // the output text, or the failure
};
// Lets GoogleTest print the name of a case instead of its bytes.
void PrintTo(const TransformCase& c, std::ostream* out) { *out << c.name; }

// The previous step: output "prev text", and with `Prev::Structured` the value {"n":null,"x":{"y":[7,8]}}.
std::optional<StepResult> previous(Prev prev) {
  // An empty optional here becomes a null pointer in the test, the form a first step sees.
  if (prev == Prev::None) return std::nullopt;
  StepResult result;
  // Set for both remaining kinds, so the structured cases also show that the structured value is
  // preferred to the text when no source is named.
  result.output = "prev text";
  // Written with x before n on purpose: the expected texts have n first, because objects are
  // written out in key order.
  if (prev == Prev::Structured) result.structured = *json::parse(R"({"x":{"y":[7,8]},"n":null})");
  return result;
}

class JsonTransform : public testing::TestWithParam<TransformCase> {};
TEST_P(JsonTransform, GivesTheOutputOrTheFailure) {
  const auto& c = GetParam();
  // Kept optional so that a step without config gives a null pointer; a config holding some JSON
  // value, even one that is not an object, takes another path.
  std::optional<json::Value> config;
  if (c.config) config = *json::parse(*c.config);
  const auto prev = previous(c.prev);
  // Both pointers refer to locals of this test, which outlive the call and the comparison.
  auto output = json_transform(config ? &*config : nullptr, prev ? &*prev : nullptr);
  EXPECT_EQ(output ? json::to_text(*output) : output.error().to_string(), c.outcome);
}
// Without a named source the order is config.input, then the previous structured value, then the
// previous output as a JSON string; an input of null still counts as given. In fields a string is
// a pointer, an object with "pointer" or "value" is a spec, and other values, {} and {"x":1} among
// them, are literals. A default replaces a pointer that finds nothing, not one that finds null. In
// "/~01" the ~1 must be decoded before ~0: the token then names the member "~1", while the reverse
// order would give "/".
INSTANTIATE_TEST_SUITE_P(
    Executors, JsonTransform,
    testing::Values(
        // Sources.
        TransformCase{"NoConfigPassesPreviousStructured", std::nullopt, Prev::Structured, R"({"n":null,"x":{"y":[7,8]}})"},
        TransformCase{"NoConfigQuotesPreviousOutput", std::nullopt, Prev::OutputOnly, R"("prev text")"},
        TransformCase{"NoConfigFirstStep", std::nullopt, Prev::None, "json_transform requires config.input or a previous result"},
        TransformCase{"ConfigNotObject", "[1]", Prev::None, "json_transform config must be an object"},
        TransformCase{"NullInputWinsOverPrevious", R"({"input":null})", Prev::Structured, "null"},
        TransformCase{"SourceNotStringIsAuto", R"({"source":5,"input":{"a":1}})", Prev::None, R"({"a":1})"},
        TransformCase{"SourceCaseMatters", R"({"source":"Auto","input":1})", Prev::None,
                      "json_transform source 'Auto' is not supported"},
        TransformCase{"ConfigInputMissing", R"({"source":"config.input"})", Prev::Structured,
                      "json_transform source config.input requires input"},
        TransformCase{"ConfigInput", R"({"source":"config.input","input":"s"})", Prev::Structured, R"("s")"},
        TransformCase{"PrevStructuredAbsent", R"({"source":"prev_result.structured"})", Prev::OutputOnly,
                      "json_transform requires prev_result.structured"},
        TransformCase{"PrevStructuredWithoutPrevious", R"({"source":"prev_result.structured"})", Prev::None,
                      "json_transform requires prev_result.structured"},
        TransformCase{"PrevOutputWholeByEmptyPointer", R"({"source":"prev_result.output","pointer":""})", Prev::Structured,
                      R"("prev text")"},
        TransformCase{"PrevOutputHasNoMembers", R"({"source":"prev_result.output","pointer":"/x"})", Prev::Structured,
                      "json_transform pointer '/x' not found"},
        TransformCase{"PrevOutputWithoutPrevious", R"({"source":"prev_result.output"})", Prev::None,
                      "json_transform requires prev_result.output"},
        // Projections.
        TransformCase{"FieldsOfEveryKind",
                      R"({"input":{"n":null},"fields":{"e":{"pointer":"/n"},"d":2,"c":{},"b":{"x":1},"a":{"value":[1]}},"include_nulls":false})",
                      Prev::None, R"({"a":[1],"b":{"x":1},"c":{},"d":2})"},
        TransformCase{"NullFieldsKeptByDefault", R"({"input":{"n":null},"fields":{"a":{"pointer":"/n"},"b":null}})", Prev::None,
                      R"({"a":null,"b":null})"},
        TransformCase{"NullLiteralLeftOut", R"({"input":{},"fields":{"a":{"value":null}},"include_nulls":false})", Prev::None, "{}"},
        TransformCase{"IncludeNullsNotBooleanIsTrue", R"({"input":{},"fields":{"a":null},"include_nulls":"no"})", Prev::None,
                      R"({"a":null})"},
        TransformCase{"StringSpecIsAPointer", R"({"fields":{"y":"/x/y/1","all":""}})", Prev::Structured,
                      R"({"all":{"n":null,"x":{"y":[7,8]}},"y":8})"},
        TransformCase{"MissingPointerFails", R"({"input":{},"fields":{"a":"/missing"}})", Prev::None,
                      "json_transform pointer '/missing' not found"},
        TransformCase{"MissingPointerTakesDefault", R"({"input":{},"fields":{"a":{"pointer":"/missing","default":0}}})", Prev::None,
                      R"({"a":0})"},
        TransformCase{"FoundNullBeatsDefault", R"({"input":{"a":null},"fields":{"a":{"pointer":"/a","default":0}}})", Prev::None,
                      R"({"a":null})"},
        TransformCase{"FieldPointerNotString", R"({"input":{},"fields":{"a":{"pointer":3}}})", Prev::None,
                      "json_transform field pointer must be a string"},
        TransformCase{"FirstFailingFieldFailsAll", R"({"input":{"b":1},"fields":{"b":"/b","a":"/nope"}})", Prev::None,
                      "json_transform pointer '/nope' not found"},
        TransformCase{"FieldsNotObject", R"({"input":{},"fields":[]})", Prev::None, "json_transform.fields must be an object"},
        TransformCase{"EmptyFields", R"({"input":{"a":1},"fields":{}})", Prev::None, "{}"},
        TransformCase{"FieldsWinOverBadPointer", R"({"input":{"a":1},"fields":{"a":"/a"},"pointer":7})", Prev::None, R"({"a":1})"},
        TransformCase{"PointerNotString", R"({"input":{"a":1},"pointer":7})", Prev::None, "json_transform.pointer must be a string"},
        TransformCase{"WholeSourceWithoutProjection", R"({"input":{"b":[1.0],"a":-0.0}})", Prev::None, R"({"a":-0.0,"b":[1.0]})"},
        // Pointer tokens.
        TransformCase{"EscapedTokens", R"({"input":{"a/b":1,"m~n":2,"~1":3},"fields":{"s":"/a~1b","t":"/m~0n","u":"/~01"}})",
                      Prev::None, R"({"s":1,"t":2,"u":3})"},
        TransformCase{"LeadingZeroIndexFindsNothing", R"({"input":{"l":[10,20]},"pointer":"/l/01"})", Prev::None,
                      "json_transform pointer '/l/01' not found"},
        TransformCase{"DashIndexFindsNothing", R"({"input":{"l":[10,20]},"pointer":"/l/-"})", Prev::None,
                      "json_transform pointer '/l/-' not found"},
        TransformCase{"PointerWithoutSlashFindsNothing", R"({"input":{"l":1},"pointer":"l"})", Prev::None,
                      "json_transform pointer 'l' not found"}),
    [](const testing::TestParamInfo<TransformCase>& info) { return info.param.name; });

}  // namespace

namespace {

using namespace tessel_runtime::workflow;
using namespace tessel_runtime::workflow::executor::testing_support;

// The executor wraps the transform: it reads config and previous result from the context and fills
// a whole step result.
TEST(JsonTransformExecutor, FillsTheResultAsEveryExecutorDoes) {
  const executor::JsonTransformExecutor transform;
  StepResult prev;
  // Must not show up in the result, since the structured value set below takes precedence.
  prev.output = "ignored";
  prev.structured = *json::parse(R"({"x":{"b":1,"a":2}})");
  // The config has a pointer but no input, so the pointer is applied to the previous structured
  // value and selects its member x.
  const Step step = executor_step(R"({"pointer":"/x"})");
  const executor::ExecutorCtx ctx{step, {}, std::make_shared<tessel_types::UnsupportedEnv>(), {}, nullptr, &prev};
  auto result = transform.execute(ctx);
  // A failure ends the test here, before the result is dereferenced, and prints its text.
  ASSERT_TRUE(result) << result.error().to_string();
  // The output is the JSON text of the structured value, so keys come in order, a before b,
  // although the source had them reversed.
  EXPECT_EQ(result->output, R"({"a":2,"b":1})");
  // Compares values, not text, so this holds whatever the order of members.
  EXPECT_TRUE(json::same(*result->structured, *json::parse(R"({"a":2,"b":1})")));
  // A transform calls no model and no tools: the structured status asks for nothing, and count,
  // session and cost stay at their empty values.
  EXPECT_EQ(result->structured_status, StructuredStatus::NotRequired);
  EXPECT_EQ(result->tool_calls_count, 0u);
  EXPECT_EQ(result->session_id, "");
  EXPECT_EQ(result->cost, tessel_types::CostAggregate{});
  // The executor leaves both times unset rather than filling in its own.
  EXPECT_FALSE(result->started_at);
  EXPECT_FALSE(result->ended_at);

  // An LLM step has no config: the previous result passes whole.
  const Step llm{Step::Llm{.id = "l", .name = "L", .prompt = "p", .allowed_tools = {}, .structured = {}, .policy = {}}};
  // No pointer applies here, so the member x stays wrapped in its object, unlike the result above.
  // The "ok " prefix marks a success in the text that the helper returns.
  EXPECT_EQ(call(transform, llm, nullptr, {}, &prev), R"(ok {"x":{"a":2,"b":1}})");
  // With neither config nor previous result there is no source left, and the failure is the same
  // as from the function itself.
  EXPECT_EQ(call(transform, llm, nullptr), "json_transform requires config.input or a previous result");
}

}  // namespace
