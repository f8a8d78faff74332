#pragma once
// The workflow engine's error: every fallible engine operation reports one of these, failures of
// the task store included. Each variant has one fixed text; Validation, Harness and Internal show
// the wrapped text unchanged. `cause()` gives the wrapped error where the text quotes one.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tessel_runtime/workflow/plan.hpp"
#include "tessel_runtime/workflow/state.hpp"
#include "tessel_types/errors.hpp"

namespace tessel_runtime::workflow {

class WorkflowError {
 public:
  struct Validation { WorkflowValidationError error; };
  struct AlreadyRunning {};
  struct InvalidStatus { WorkflowStatus status; };
  struct WorkflowNotFound { std::string task_id; };
  struct CurrentStepNotFound { std::string step_id; };
  struct StepNotInHistory { std::string step_id; };
  struct StepAborted { std::string id; };
  struct StepTimeout { std::string id; std::uint64_t timeout_ms; };
  struct StepExhausted { std::string id; std::uint32_t max_attempts; tessel_types::AnyError source; };
  struct StepFailed { std::string id; tessel_types::AnyError source; };
  struct ExecutorNotFound { std::string name; };
  struct StoreError { tessel_types::AnyError error; };
  struct Factory { tessel_types::AgentError error; };
  struct Internal { std::string message; };
  struct TaskFailed { std::string message; };
  struct Harness { tessel_types::HarnessError error; };
  struct Paused { std::string message; };
  struct Io { tessel_types::IoError error; };
  struct TaskChanged {};
  // The task's files are gone from the store where the engine read or wrote them.
  struct TaskGone {};
  using Value = std::variant<Validation, AlreadyRunning, InvalidStatus, WorkflowNotFound, CurrentStepNotFound,
                             StepNotInHistory, StepAborted, StepTimeout, StepExhausted, StepFailed, ExecutorNotFound,
                             StoreError, Factory, Internal, TaskFailed, Harness, Paused, Io, TaskChanged,
                             TaskGone>;

  template <tessel_types::AlternativeOf<Value> A>
  WorkflowError(A&& alternative) : value(std::forward<A>(alternative)) {}
  WorkflowError(WorkflowValidationError error) : value(Validation{std::move(error)}) {}
  WorkflowError(tessel_types::HarnessError error) : value(Harness{std::move(error)}) {}

  // The text Python exceptions carry; a wrapped error is quoted by its one-line text, without the
  // causes below it.
  std::string to_string() const;
  // The variant name with its fields, for diagnostics.
  std::string debug_string() const;
  // StepExhausted, StepFailed and StoreError: the wrapped error; Factory: the agent error; Io: the
  // I/O error; Harness: the harness error's own cause, not the harness error itself; else none.
  std::optional<tessel_types::AnyError> cause() const;

  Value value;
};

}  // namespace tessel_runtime::workflow
