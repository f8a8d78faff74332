// Validation of workflow definitions: every message, the order in which problems are found, the
// limits and the warning about mixed condition kinds.

#include "tessel_runtime/workflow/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace tessel_runtime::workflow {
namespace {

// Builds workflows directly as model values, which lets the cases hold things that JSON text
// cannot, such as an infinite bound, and runs validate_workflow on them. Small builders make steps
// and edges, cases() collects the table, and one test body compares the first problem found with
// the expected text. Many cases contain two problems at once, so they fix the order of the checks
// as well as the messages. The last tests cover the debug form of errors and the warnings logged
// for definitions that pass.
Step llm(std::string id, std::string prompt = "p", std::vector<std::string> tools = {}) {
  return Step{Step::Llm{std::move(id), "n", std::move(prompt), std::move(tools), std::nullopt, std::nullopt}};
}
Step executor(std::string id, std::string executor_name = "shell") {
  return Step{Step::Executor{std::move(id), "n", std::move(executor_name), std::nullopt, std::nullopt}};
}
// Works on its own copy of the step and sets the policy on whichever kind is held, since both
// kinds have that field.
Step with_policy(Step step, StepExecutionPolicy policy) {
  std::visit([&](auto& held) { held.policy = policy; }, step.value);
  return step;
}
Edge edge(std::string from, std::string to) { return Edge{std::move(from), std::move(to), std::nullopt}; }
Edge labelled(std::string from, std::string to, std::string label) {
  return Edge{std::move(from), std::move(to), EdgeCondition{EdgeCondition::Label{std::move(label)}}};
}
Edge when(std::string from, std::string to, ConditionExpr expr) {
  return Edge{std::move(from), std::move(to), EdgeCondition{std::move(expr)}};
}

// Steps s0 .. s<count-1>, each reached from the one before, entry s0.
Workflow chain(std::size_t count) {
  Workflow workflow;
  workflow.entry_step = "s0";
  for (std::size_t i = 0; i < count; ++i) {
    workflow.steps.push_back(llm("s" + std::to_string(i)));
    // The first step has no predecessor, so n steps get n-1 edges. It needs no incoming edge
    // because it is the entry.
    if (i > 0) workflow.edges.push_back(edge("s" + std::to_string(i - 1), "s" + std::to_string(i)));
  }
  return workflow;
}

struct ValidationCase {
  std::string name;
  Workflow workflow;
  std::string outcome;  // "valid" or the error's text
};

// Prints the name, as some workflows here have a thousand steps and would flood the output.
void PrintTo(const ValidationCase& c, std::ostream* out) { *out << c.name; }

std::vector<ValidationCase> cases() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<ValidationCase> all;
  // The workflow is taken by value, so a caller can keep changing its own and add it again, as the
  // size cases below do.
  auto add = [&](std::string name, Workflow workflow, std::string outcome) {
    all.push_back(ValidationCase{std::move(name), std::move(workflow), std::move(outcome)});
  };
  add("FirstRepeatedIdInStepOrder", Workflow{{llm("a"), llm("a"), llm("b"), llm("b")}, {}, "a"}, "duplicate step id 'a'");
  // The repeat is reported where it is met: the second "b" is at index 2, the second "a" at index
  // 3, so "b" is named although "a" was seen first.
  add("RepeatedIdFoundWhereItRepeats", Workflow{{llm("a"), llm("b"), llm("b"), llm("a")}, {}, "a"},
      "duplicate step id 'b'");
  // The empty id is at index 0 and the repeated one at index 2, so the empty id is found first.
  add("EmptyIdBeforeRepeats", Workflow{{llm(""), llm("a"), llm("a")}, {}, "a"}, "step with empty id (name='n')");
  add("NoSteps", Workflow{{}, {}, "start"}, "entry_step 'start' not in steps");
  add("EmptyEntryStep", Workflow{{llm("a")}, {}, ""}, "entry_step '' not in steps");
  // Both ends are unknown here and the source is named, so `from` is checked before `to`. The next
  // case shows that the endpoints come before the condition.
  add("BothEndsMissing", Workflow{{llm("a")}, {edge("x", "y")}, "a"}, "edge from 'x' not in steps");
  add("MissingTargetBeforeEmptyLabel", Workflow{{llm("a")}, {labelled("a", "y", "")}, "a"}, "edge to 'y' not in steps");
  add("EmptyLabel", Workflow{{llm("x"), llm("y")}, {labelled("x", "y", "")}, "x"}, "edge 'x -> y' has empty condition label");
  // The infinite bound comes first in the list, yet the pointer "a" further on is what gets
  // reported: a bad pointer anywhere in the expression outranks a bad number.
  add("PointerWithoutSlashBeforeInfinity",
      Workflow{{llm("x"), llm("y")},
               {when("x", "y", ConditionExpr{ConditionExpr::All{{ConditionExpr{ConditionExpr::Gt{"/ok", inf}},
                                                                 ConditionExpr{ConditionExpr::Exists{"a"}}}}})},
               "x"},
      "edge 'x -> y' condition pointer must be empty or start with '/'");
  add("InfiniteConstant", Workflow{{llm("x"), llm("y")}, {when("x", "y", ConditionExpr{ConditionExpr::Gt{"/s", inf}})}, "x"},
      "edge 'x -> y' numeric condition value must be finite");
  add("EmptyPointerAllowed", Workflow{{llm("x"), llm("y")}, {when("x", "y", ConditionExpr{ConditionExpr::Exists{""}})}, "x"},
      "valid");
  add("OrphanWithOutgoingEdges", Workflow{{llm("a"), llm("b"), llm("c")}, {edge("a", "c"), edge("b", "c")}, "a"},
      "step 'b' has no incoming edge (orphan)");
  // Step "b" cannot be reached from "a", but its own loop gives it an incoming edge. The check
  // counts incoming edges and does not follow paths, so the separate cycle of b and c in the next
  // case passes too.
  add("SelfLoopIsAnIncomingEdge", Workflow{{llm("a"), llm("b")}, {edge("b", "b")}, "a"}, "valid");
  add("UnreachedCycle", Workflow{{llm("a"), llm("b"), llm("c")}, {edge("b", "c"), edge("c", "b"), edge("c", "a")}, "a"},
      "valid");
  add("TimeoutZero", Workflow{{with_policy(executor("fetch"), {.timeout_ms = 0})}, {}, "fetch"},
      "step 'fetch' policy.timeout_ms must be between 1 and 86400000");
  add("TimeoutOverADay", Workflow{{with_policy(executor("fetch"), {.timeout_ms = 86'400'001})}, {}, "fetch"},
      "step 'fetch' policy.timeout_ms must be between 1 and 86400000");
  // The upper limits are inclusive. 86400000 ms is 24 * 60 * 60 * 1000, one day, and 300000 ms is
  // five minutes.
  add("LimitsThemselvesPass",
      Workflow{{with_policy(executor("fetch"), {.timeout_ms = 86'400'000, .max_attempts = 10, .retry_backoff_ms = 300'000})},
               {},
               "fetch"},
      "valid");
  add("AttemptsZero", Workflow{{with_policy(llm("a"), {.max_attempts = 0})}, {}, "a"},
      "step 'a' policy.max_attempts must be between 1 and 10");
  add("AttemptsEleven", Workflow{{with_policy(llm("a"), {.max_attempts = 11})}, {}, "a"},
      "step 'a' policy.max_attempts must be between 1 and 10");
  add("BackoffOverMax", Workflow{{with_policy(executor("fetch"), {.retry_backoff_ms = 300'001})}, {}, "fetch"},
      "step 'fetch' policy.retry_backoff_ms must be <= 300000");
  // Zero is allowed for the backoff, unlike for the timeout and the attempts, so that message
  // gives just an upper bound.
  add("BackoffZero", Workflow{{with_policy(executor("fetch"), {.retry_backoff_ms = 0})}, {}, "fetch"}, "valid");
  add("PolicyBeforePrompt", Workflow{{with_policy(llm("a", ""), {.timeout_ms = 0})}, {}, "a"},
      "step 'a' policy.timeout_ms must be between 1 and 86400000");
  add("PromptBeforeToolName", Workflow{{llm("a", "", {""})}, {}, "a"}, "step 'a' has empty prompt");
  add("EmptyToolName", Workflow{{llm("a", "p", {"read", ""})}, {}, "a"}, "step 'a' has empty tool name in allowed_tools");
  add("EmptyExecutorName", Workflow{{executor("a", "")}, {}, "a"}, "step 'a' has empty executor_name");
  // Ids, prompts and names made of spaces count as non-empty, and " " and "  " are different ids.
  // Repeated tool names and repeated edges are accepted.
  add("NothingTrimmed", Workflow{{llm(" ", " ", {"read", "read"}), executor("  ")}, {edge(" ", "  "), edge(" ", "  ")}, " "},
      "valid");

  Workflow too_many = chain(1001);
  add("TooManySteps", too_many, "too many steps (1001, max 1000)");
  // The definition still has 1001 steps, but the empty prompt is reported, so the steps are
  // checked before the size limits. add() copied the workflow, so the case above is unaffected.
  std::get<Step::Llm>(too_many.steps[500].value).prompt.clear();
  add("StepProblemBeforeTheSizeLimit", too_many, "step 's500' has empty prompt");
  // The chain brings 999 edges; 4001 repeats of s0 to s1 fill it up to exactly 5000. One more edge
  // below gives 5001 and fails.
  Workflow largest = chain(1000);
  while (largest.edges.size() < 5000) largest.edges.push_back(edge("s0", "s1"));
  add("LargestDefinition", largest, "valid");
  largest.edges.push_back(edge("s0", "s1"));
  add("TooManyEdges", largest, "too many edges (5001, max 5000)");
  return all;
}

class Validation : public testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, FindsTheFirstProblem) {
  auto checked = validate_workflow(GetParam().workflow);
  EXPECT_EQ(checked ? std::string("valid") : checked.error().to_string(), GetParam().outcome);
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Workflows, Validation, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

TEST(ValidationErrors, DebugFormNamesTheVariantAndItsFields) {
  EXPECT_EQ(WorkflowValidationError(WorkflowValidationError::EdgeEndpointNotFound{EdgeEndpoint::To, "y"}).debug_string(),
            R"(EdgeEndpointNotFound { which: To, endpoint: "y" })");
  EXPECT_EQ(WorkflowValidationError(WorkflowValidationError::PolicyOverMax{"f", "retry_backoff_ms", 300000}).debug_string(),
            R"(PolicyOverMax { step_id: "f", field: "retry_backoff_ms", max: 300000 })");
}

TEST(ValidationWarnings, OncePerStepWithMixedConditionKinds) {
  const ConditionExpr holds{ConditionExpr::Exists{""}};
  // Step a has two labels and two expressions but should be warned about once. Step b mixes an
  // expression with a plain edge and c has labels alone, so neither counts. Step d has one of
  // each. The expected warnings are thus for a and d.
  Workflow workflow{{llm("a"), llm("b"), llm("c"), llm("d")},
                    {labelled("a", "b", "ok"), when("a", "c", holds), labelled("a", "d", "other"), when("a", "b", holds),
                     edge("b", "c"), when("b", "d", holds), labelled("c", "d", "x"), labelled("c", "a", "y"),
                     when("d", "a", holds), labelled("d", "b", "z")},
                    "a"};
  // Must exist before the call, as it collects what is logged while it is in place.
  platform::log::Capture capture;
  ASSERT_TRUE(validate_workflow(workflow));
  std::vector<std::string> warned;
  for (const auto& record : capture.records()) {
    // Records from other parts of the program may be captured as well and are skipped.
    if (record.target != kPlanLogTarget) continue;
    EXPECT_EQ(record.level, platform::log::Level::Warn);
    warned.push_back(record.message());
  }
  auto text = [](std::string_view step) {
    return "validate_workflow: step '" + std::string(step) +
           "' has mixed Expr + Label edge conditions (Expr edges are evaluated by EdgeConditionJudge; Label edges "
           "require a custom judge)";
  };
  // Sorted so that the test does not depend on the order in which steps are warned about.
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{text("a"), text("d")}));

  // The new step has no incoming edge and is not the entry, so validation now fails. Steps a and d
  // are still mixed, so a warning logged before the checks had finished would show up here.
  workflow.steps.push_back(llm("orphan"));
  // A fresh capture, so that the two warnings from the first call are not counted.
  platform::log::Capture failed_capture;
  ASSERT_FALSE(validate_workflow(workflow));
  EXPECT_TRUE(failed_capture.records().empty()) << "no warning for a definition that fails";
}

}  // namespace
}  // namespace tessel_runtime::workflow
