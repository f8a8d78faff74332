/*
 * Gives the engine's error variant three read-only views: a one-line text, a structural form for
 * diagnostics, and the wrapped error beneath it. Each view is a single visit over the held
 * alternative and keeps no state. The two text views name every alternative and have no catch-all,
 * so a new alternative does not compile until both have a form for it. The cause view does have a
 * catch-all, so a new alternative that wraps an error reports no cause until it is added there by
 * hand.
 */
#include "tessel_runtime/workflow/error.hpp"

#include "platform/debug_form.hpp"
#include "platform/overloaded.hpp"

namespace tessel_runtime::workflow {

namespace {

using platform::debug_quoted;

// Adds the surrounding quotes only; the text inside is not escaped, so it suits the one-line texts
// and not the debug forms.
std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Takes the field already in debug form: a plain string must go through debug_quoted first, as
// Internal does, while a nested debug_string() is passed as it is.
std::string tuple_debug(std::string_view name, const std::string& field_debug) {
  return platform::DebugTuple(name).field(field_debug).finish();
}

// Takes the raw id and quotes it here, unlike tuple_debug, so a caller that quoted it first would
// get it quoted twice.
std::string id_debug(std::string_view name, std::string_view field, const std::string& id) {
  return platform::DebugStruct(name).field(field, debug_quoted(id)).finish();
}

}  // namespace

std::string WorkflowError::to_string() const {
  // std::visit needs one return type from all the lambdas, which is why the fixed texts are
  // wrapped in std::string instead of being left as literals.
  return std::visit(
      platform::Overloaded{
          [](const Validation& e) { return e.error.to_string(); },
          [](const AlreadyRunning&) { return std::string("run: task is already running (concurrent run() detected)"); },
          [](const InvalidStatus& e) {
            return "run: task is not Idle/Paused/Running (status=" + std::string(status_debug_name(e.status)) + ")";
          },
          [](const WorkflowNotFound& e) { return "restore: workflow not found in store for task " + e.task_id; },
          [](const CurrentStepNotFound& e) { return "run: current_step " + in_quotes(e.step_id) + " not in workflow"; },
          [](const StepNotInHistory& e) {
            return "restore_from_step: step " + in_quotes(e.step_id) + " not in step_history (never executed)";
          },
          [](const StepAborted& e) { return "step " + in_quotes(e.id) + " aborted"; },
          [](const StepTimeout& e) {
            // With id "fetch" and timeout_ms 1500 this reads: step 'fetch' timed out after 1500
            // ms.
            return "step " + in_quotes(e.id) + " timed out after " + std::to_string(e.timeout_ms) + " ms";
          },
          [](const StepExhausted& e) {
            // With id "fetch", max_attempts 3 and a source reading "refused" this gives: step
            // 'fetch' failed after 3 attempts: refused. The number is the field's value; nothing
            // is counted here.
            return "step " + in_quotes(e.id) + " failed after " + std::to_string(e.max_attempts) +
                   " attempts: " + e.source.to_string();
          },
          [](const StepFailed& e) { return "step " + in_quotes(e.id) + " failed: " + e.source.to_string(); },
          [](const ExecutorNotFound& e) { return "executor " + in_quotes(e.name) + " not registered"; },
          [](const StoreError& e) { return "task store error: " + e.error.to_string(); },
          [](const Factory& e) { return "factory error: " + e.error.to_string(); },
          [](const Internal& e) { return e.message; },
          [](const TaskFailed& e) { return "task failed: " + e.message; },
          [](const Harness& e) { return e.error.to_string(); },
          [](const Paused& e) { return "task paused: " + e.message; },
          [](const Io& e) { return "io error: " + e.error.to_string(); },
          [](const TaskChanged&) {
            return std::string("run: task was changed by another engine since this one restored or saved it; restore "
                               "it again");
          },
          [](const TaskGone&) {
            return std::string("run: task is no longer in the task store where this engine restored or saved it; "
                               "give the engine another task store to save it there");
          },
      },
      value);
}

std::string WorkflowError::debug_string() const {
  // The variant and field names are string literals, so renaming a struct or a field in the header
  // leaves the debug form as it was until it is changed here too.
  return std::visit(
      platform::Overloaded{
          [](const Validation& e) { return tuple_debug("Validation", e.error.debug_string()); },
          [](const AlreadyRunning&) { return std::string("AlreadyRunning"); },
          [](const InvalidStatus& e) {
            // The status name goes in without quotes, so it reads as a bare name and not as a
            // string like the ids.
            return platform::DebugStruct("InvalidStatus").field("status", status_debug_name(e.status)).finish();
          },
          [](const WorkflowNotFound& e) { return id_debug("WorkflowNotFound", "task_id", e.task_id); },
          [](const CurrentStepNotFound& e) { return id_debug("CurrentStepNotFound", "step_id", e.step_id); },
          [](const StepNotInHistory& e) { return id_debug("StepNotInHistory", "step_id", e.step_id); },
          [](const StepAborted& e) { return id_debug("StepAborted", "id", e.id); },
          [](const StepTimeout& e) {
            return platform::DebugStruct("StepTimeout")
                .field("id", debug_quoted(e.id))
                .field("timeout_ms", std::to_string(e.timeout_ms))
                .finish();
          },
          [](const StepExhausted& e) {
            // The source is shown as its one-line text in quotes, as StepFailed and StoreError do,
            // whereas Validation, Factory, Harness and Io nest the debug form of what they wrap.
            return platform::DebugStruct("StepExhausted")
                .field("id", debug_quoted(e.id))
                .field("max_attempts", std::to_string(e.max_attempts))
                .field("source", debug_quoted(e.source.to_string()))
                .finish();
          },
          [](const StepFailed& e) {
            return platform::DebugStruct("StepFailed")
                .field("id", debug_quoted(e.id))
                .field("source", debug_quoted(e.source.to_string()))
                .finish();
          },
          [](const ExecutorNotFound& e) { return id_debug("ExecutorNotFound", "name", e.name); },
          [](const StoreError& e) { return tuple_debug("StoreError", debug_quoted(e.error.to_string())); },
          [](const Factory& e) { return tuple_debug("Factory", e.error.debug_string()); },
          [](const Internal& e) { return tuple_debug("Internal", debug_quoted(e.message)); },
          [](const TaskFailed& e) { return tuple_debug("TaskFailed", debug_quoted(e.message)); },
          [](const Harness& e) { return tuple_debug("Harness", e.error.debug_string()); },
          [](const Paused& e) { return tuple_debug("Paused", debug_quoted(e.message)); },
          [](const Io& e) { return tuple_debug("Io", e.error.debug_string()); },
          [](const TaskChanged&) { return std::string("TaskChanged"); },
          [](const TaskGone&) { return std::string("TaskGone"); },
      },
      value);
}

std::optional<tessel_types::AnyError> WorkflowError::cause() const {
  using tessel_types::AnyError;
  // The return type is spelled out on each lambda because the deduced ones would differ (AnyError,
  // nullopt) and the visit would not compile. The generic lambda at the end is picked only where
  // no lambda names the type, since an exact non-template match wins.
  return std::visit(platform::Overloaded{
                        [](const StepExhausted& e) -> std::optional<AnyError> { return e.source; },
                        [](const StepFailed& e) -> std::optional<AnyError> { return e.source; },
                        [](const StoreError& e) -> std::optional<AnyError> { return e.error; },
                        [](const Factory& e) -> std::optional<AnyError> { return AnyError(e.error); },
                        [](const Io& e) -> std::optional<AnyError> { return AnyError(e.error); },
                        [](const Harness& e) -> std::optional<AnyError> {
                          // The harness error's text is already the whole text of this error, so
                          // returning the harness error itself would make a printed chain say the
                          // same thing twice; the step goes one level further down instead. A null
                          // pointer means there is nothing below it.
                          const tessel_types::IoError* inner = e.error.cause();
                          if (inner == nullptr) return std::nullopt;
                          return AnyError(*inner);
                        },
                        [](const auto&) -> std::optional<AnyError> { return std::nullopt; },
                    },
                    value);
}

}  // namespace tessel_runtime::workflow
