// The workflow error's texts and what its cause accessor gives.

#include "tessel_runtime/workflow/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tessel_runtime::workflow {
namespace {

using tessel_types::AgentError;
using tessel_types::AnyError;
using tessel_types::HarnessError;
using tessel_types::IoError;

// A minimal error to wrap in AnyError. Its type is local to this test, so finding it again proves
// that the wrapped object itself was kept.
struct Boom {
  std::string to_string() const { return "boom"; }
};

// Flattens the optional cause to a string, so that a table row can state "none" for errors that
// wrap nothing.
std::string cause_text(const WorkflowError& error) {
  auto cause = error.cause();
  return cause ? cause->to_string() : "none";
}

TEST(WorkflowErrors, TextsAndCauses) {
  struct Case {
    WorkflowError error;
    std::string text;
    std::string cause;
  };
  // Variants that wrap another error show its text in their own and also give it as the cause.
  // Internal adds no prefix, so an empty message gives an empty text. The SkillNotFound row
  // computes its expectation from the HarnessError, which pins that the text is passed on
  // unchanged. The disk gone row shows that an I/O error nested in an environment error inside a
  // harness error is still reached as the cause.
  const std::vector<Case> cases{
      {WorkflowValidationError(WorkflowValidationError::EmptyPrompt{"a"}), "step 'a' has empty prompt", "none"},
      {WorkflowError::AlreadyRunning{}, "run: task is already running (concurrent run() detected)", "none"},
      {WorkflowError::InvalidStatus{WorkflowStatus::Succeeded}, "run: task is not Idle/Paused/Running (status=Succeeded)",
       "none"},
      {WorkflowError::WorkflowNotFound{"task-1"}, "restore: workflow not found in store for task task-1", "none"},
      {WorkflowError::CurrentStepNotFound{"x"}, "run: current_step 'x' not in workflow", "none"},
      {WorkflowError::StepNotInHistory{"x"}, "restore_from_step: step 'x' not in step_history (never executed)", "none"},
      {WorkflowError::StepAborted{"s"}, "step 's' aborted", "none"},
      {WorkflowError::StepTimeout{"s", 1500}, "step 's' timed out after 1500 ms", "none"},
      {WorkflowError::StepExhausted{"s", 3, AnyError(Boom{})}, "step 's' failed after 3 attempts: boom", "boom"},
      {WorkflowError::StepFailed{"s", AnyError(Boom{})}, "step 's' failed: boom", "boom"},
      {WorkflowError::ExecutorNotFound{"http"}, "executor 'http' not registered", "none"},
      {WorkflowError::StoreError{AnyError(Boom{})}, "task store error: boom", "boom"},
      {WorkflowError::Factory{AgentError::Internal{"no model"}}, "factory error: internal: no model",
       "internal: no model"},
      {WorkflowError::Internal{""}, "", "none"},
      {WorkflowError::Internal{"as is"}, "as is", "none"},
      {WorkflowError::TaskFailed{"why"}, "task failed: why", "none"},
      {HarnessError(HarnessError::SkillNotFound{"k"}), HarnessError(HarnessError::SkillNotFound{"k"}).to_string(),
       "none"},
      {HarnessError(tessel_types::EnvError::Io{IoError::with_message("disk gone")}), "io error: disk gone",
       "disk gone"},
      {WorkflowError::Paused{"later"}, "task paused: later", "none"},
      {WorkflowError::Io{IoError::with_message("no space")}, "io error: no space", "no space"},
      {WorkflowError::TaskChanged{},
       "run: task was changed by another engine since this one restored or saved it; restore it again", "none"},
      {WorkflowError::TaskGone{},
       "run: task is no longer in the task store where this engine restored or saved it; give the engine another "
       "task store to save it there",
       "none"},
  };
  // The checks are not fatal, so one wrong row does not hide the others. The debug form names the
  // row, which the text could not do for the empty Internal message.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text) << c.error.debug_string();
    EXPECT_EQ(cause_text(c.error), c.cause) << c.error.debug_string();
  }
}

TEST(WorkflowErrors, TheCauseIsTheWrappedErrorItself) {
  const WorkflowError error = WorkflowError::StepExhausted{"s", 3, AnyError(Boom{})};
  ASSERT_TRUE(error.cause());
  // A cause that had been reduced to its text would pass the table above but fail here, because
  // the lookup goes by type.
  EXPECT_NE(error.cause()->get_if<Boom>(), nullptr);
  const WorkflowError io = WorkflowError::Io{IoError::from_errno(ENOENT)};
  ASSERT_TRUE(io.cause());
  // Error codes are equal only if both number and category match, so this also pins the system
  // category; ENOENT in the generic category would not compare equal.
  EXPECT_EQ(io.cause()->get_if<IoError>()->code, std::error_code(ENOENT, std::system_category()));
}

// Variants with named fields print them in braces, while Internal prints its bare value in
// parentheses. Strings appear in quotes and numbers without them.
TEST(WorkflowErrors, DebugFormsNameTheVariant) {
  EXPECT_EQ(WorkflowError(WorkflowError::InvalidStatus{WorkflowStatus::Paused}).debug_string(),
            "InvalidStatus { status: Paused }");
  EXPECT_EQ(WorkflowError(WorkflowError::StepTimeout{"s", 5}).debug_string(), R"(StepTimeout { id: "s", timeout_ms: 5 })");
  EXPECT_EQ(WorkflowError(WorkflowError::Internal{"x"}).debug_string(), R"(Internal("x"))");
  // A wrapped validation error prints as a nested form, with its own variant inside the outer one.
  EXPECT_EQ(WorkflowError(WorkflowValidationError(WorkflowValidationError::OrphanStep{"b"})).debug_string(),
            R"(Validation(OrphanStep { id: "b" }))");
}

}  // namespace
}  // namespace tessel_runtime::workflow
