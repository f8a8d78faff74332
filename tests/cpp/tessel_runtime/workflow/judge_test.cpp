// The edge-condition judge: how a finished step's outgoing edges and its structured output decide
// the transition.

#include "tessel_runtime/workflow/judge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace tessel_runtime::workflow {
namespace {

namespace json = platform::json;

// Builds small edge lists by hand, runs the judge for a finished step with id "x", and compares
// the transition it picks with the expected one as JSON text. The table of cases feeds a single
// test body, which asks the same judge twice, directly and through its base interface. A separate
// test changes the workflow after a judge was made from it, to show that the two do not share
// edges.
Edge plain(std::string from, std::string to) { return Edge{std::move(from), std::move(to), std::nullopt}; }
Edge label(std::string from, std::string to, std::string text) {
  return Edge{std::move(from), std::move(to), EdgeCondition{EdgeCondition::Label{std::move(text)}}};
}
// The parse result is dereferenced unchecked, so `expr` must be valid condition text.
Edge when(std::string from, std::string to, std::string_view expr) {
  return Edge{std::move(from), std::move(to), EdgeCondition{*read_condition_expr_text(expr)}};
}

// Both are read against kOk, {"ok":true}: the pointer /ok gives true, so comparing with true holds
// and comparing with false does not.
constexpr std::string_view kHolds = R"(["eq","/ok",true])";
constexpr std::string_view kFails = R"(["eq","/ok",false])";

struct JudgeCase {
  std::string name;
  std::vector<Edge> edges;
  std::optional<std::string> structured;  // the step's output; none: it gave no structured value
  Transition expected;
};

// GoogleTest finds this by argument lookup and prints the case name on failure instead of the
// struct's raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* out) { *out << c.name; }

std::string text_of(const Transition& transition) { return json::to_text(transition); }

class Judging : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judging, RoutesAlongTheEdges) {
  // The step under judgement has id "x" in each case, so an edge counts as outgoing only if it
  // starts at "x".
  const Step step{Step::Llm{"x", "X", "p", {}, std::nullopt, std::nullopt}};
  StepResult result;
  // With no text, result.structured stays empty, which differs from holding a JSON null. The text
  // itself must parse, as the result is dereferenced unchecked.
  if (GetParam().structured) result.structured = *json::parse(*GetParam().structured);
  const std::vector<StepRecord> history;
  const json::Value variables = json::Value::object();
  EdgeConditionJudge judge(GetParam().edges);
  const JudgeContext context{step, result, history, variables};
  EXPECT_EQ(text_of(judge.decide_sync(context)), text_of(GetParam().expected));
  // The same judge through its base type: decide must agree with decide_sync.
  StepTransitionJudge& as_interface = judge;
  EXPECT_EQ(text_of(as_interface.decide(context)), text_of(GetParam().expected));
  EXPECT_FALSE(as_interface.is_noop());
}

const std::string kOk = R"({"ok":true})";

// The expected results fit one walk in edge order. The first expression that holds wins at once,
// even after a plain edge; a second plain edge fails the run if it is met before that. With edges
// b, d (holds), c the answer is d; with b, c, d it is the failure. After the walk a lone plain
// edge is taken, then a label is reported, then "no edge condition matched". Against kOk, /n is
// absent, so "gt" does not hold, while the empty pointer names the whole output and exists.
INSTANTIATE_TEST_SUITE_P(
    EdgeConditionJudge, Judging,
    testing::Values(
        JudgeCase{"NoOutgoingEdge", {plain("a", "x")}, kOk, Transition::Abort{"workflow complete"}},
        JudgeCase{"HoldingExpressionBeatsAnEarlierPlainEdge", {plain("x", "b"), when("x", "c", kHolds)}, kOk,
                  Transition::To{"c"}},
        JudgeCase{"HoldingExpressionBeforeAPlainEdge", {when("x", "c", kHolds), plain("x", "b")}, kOk,
                  Transition::To{"c"}},
        JudgeCase{"PlainEdgeWhenNoExpressionHolds", {plain("x", "b"), when("x", "c", kFails)}, kOk, Transition::To{"b"}},
        JudgeCase{"TwoPlainEdges", {plain("x", "b"), plain("x", "c")}, kOk,
                  Transition::Fail{"multiple unconditional edges from step 'x'"}},
        JudgeCase{"HoldingExpressionBeforeTheSecondPlainEdge", {plain("x", "b"), when("x", "d", kHolds), plain("x", "c")},
                  kOk, Transition::To{"d"}},
        JudgeCase{"HoldingExpressionAfterTheSecondPlainEdge", {plain("x", "b"), plain("x", "c"), when("x", "d", kHolds)},
                  kOk, Transition::Fail{"multiple unconditional edges from step 'x'"}},
        JudgeCase{"EarlierOfTwoHolding", {when("x", "c", kHolds), when("x", "d", R"(["exists",""])")}, kOk,
                  Transition::To{"c"}},
        JudgeCase{"OnlyLabels", {label("x", "b", "L"), label("x", "c", "M")}, kOk,
                  Transition::Fail{"edge condition label 'L' from step 'x' requires a custom judge"}},
        JudgeCase{"LabelsBesideAPlainEdge", {label("x", "b", "L"), plain("x", "c")}, kOk, Transition::To{"c"}},
        JudgeCase{"LabelsBesideExpressionsThatDoNotHold", {when("x", "b", kFails), label("x", "c", "L")}, kOk,
                  Transition::Fail{"edge condition label 'L' from step 'x' requires a custom judge"}},
        JudgeCase{"NoExpressionHolds", {when("x", "b", kFails), when("x", "c", R"(["gt","/n",1])")}, kOk,
                  Transition::Fail{"no edge condition matched for step 'x'"}},
        JudgeCase{"MissingHoldsWithoutStructuredOutput", {when("x", "b", R"(["exists","/ok"])"), when("x", "c", R"(["missing","/ok"])")},
                  std::nullopt, Transition::To{"c"}},
        JudgeCase{"OtherStepsEdgesNeverCount", {plain("a", "x"), plain("b", "x"), plain("a", "b"), when("x", "a", kFails)},
                  kOk, Transition::Fail{"no edge condition matched for step 'x'"}}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return info.param.name; });

TEST(EdgeConditionJudge, KeepsItsOwnCopyOfTheEdges) {
  Workflow workflow{{}, {when("x", "c", kHolds)}, "x"};
  const EdgeConditionJudge judge = EdgeConditionJudge::from_workflow(workflow);
  // Emptying the workflow first means that a judge merely referring to its edges would show none
  // below.
  workflow.edges.clear();
  ASSERT_EQ(judge.edges().size(), 1u);
  EXPECT_EQ(judge.edges()[0], when("x", "c", kHolds));
}

}  // namespace
}  // namespace tessel_runtime::workflow
