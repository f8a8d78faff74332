#pragma once
// The run state of one workflow task (the task store's workflow.json): where the run stands, why
// it last stopped, its outcome, its times, one record per executed step, the task that planned it
// and the run's context variables. The engine decides every change; these records only hold it.
//
// JSON form, written compactly: "status", "reason", "result", "error", "started_at", "ended_at",
// "current_step", "step_history", "planned_by", "context", absent optionals left out; the context
// is {} without variables, else {"variables":{...}} with keys in byte order. Read (text with
// platform::json::from_text, bytes with from_bytes): "status" and "current_step" required, null
// absent for the six optionals, every key refused when given twice, the status also as
// {"paused":null}, the state also as an array of at least its first seven fields. Documents are
// read at most 127 levels of arrays and objects deep, the state, its context and "variables"
// counting three, so WorkflowContext::set refuses a variable that would not read back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/json/datetime.hpp"
#include "platform/json/nesting.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "tessel_runtime/lifecycle/task.hpp"
#include "tessel_runtime/workflow/step_history.hpp"
#include "tessel_runtime/workflow/step_record.hpp"

namespace tessel_runtime::workflow {

// Succeeded, Failed and Cancelled end a run; only Failed is reopened, by resuming it.
enum class WorkflowStatus : std::uint8_t { Idle, Running, Paused, Succeeded, Failed, Cancelled };

// "idle" ... "cancelled": the JSON name, also what Python is shown.
std::string_view status_name(WorkflowStatus status);
// "Idle" ... "Cancelled": the form messages quote.
std::string_view status_debug_name(WorkflowStatus status);

struct WorkflowContext {
  // Levels of arrays and objects a variable's value may hold: the state, the context and
  // "variables" take three of those workflow.json may hold and still be read.
  static constexpr int kMaxVariableNesting = platform::json::kMaxNesting - 3;

  // Always a JSON object; keys in byte order, also in the objects nested in the values.
  platform::json::Value variables = platform::json::Value::object();

  // Sets one variable, unless its value nests deeper than kMaxVariableNesting: saved, such a value
  // would make the run state unreadable. The error names the key and the limit.
  std::expected<void, std::string> set(const std::string& key, platform::json::Value value);

  friend bool operator==(const WorkflowContext& left, const WorkflowContext& right);
};

struct WorkflowState {
  WorkflowStatus status = WorkflowStatus::Idle;
  std::optional<std::string> reason;  // why the run last paused or was cancelled
  std::optional<lifecycle::TaskResult> result;
  std::optional<lifecycle::TaskError> error;
  std::optional<platform::UtcDateTime> started_at;  // the first start; kept across pauses
  std::optional<platform::UtcDateTime> ended_at;
  std::string current_step;
  StepHistory step_history;  // oldest first
  std::optional<lifecycle::TaskId> planned_by;
  WorkflowContext context;

  // A run not yet started: idle at the entry step, nothing else set.
  static WorkflowState fresh(std::string entry_step);

  friend bool operator==(const WorkflowState&, const WorkflowState&) = default;
};

namespace state_detail {
bool read_variables(platform::json::Input& in, platform::json::Value& variables);
}

inline auto json_record(platform::json::Tag<WorkflowStatus>) {
  using S = WorkflowStatus;
  return platform::json::enumeration<S>("WorkflowStatus", {{S::Idle, "idle"},
                                                           {S::Running, "running"},
                                                           {S::Paused, "paused"},
                                                           {S::Succeeded, "succeeded"},
                                                           {S::Failed, "failed"},
                                                           {S::Cancelled, "cancelled"}});
}

inline auto json_record(platform::json::Tag<WorkflowContext>) {
  namespace json = platform::json;
  return json::record<WorkflowContext>("WorkflowContext", json::field("variables", &WorkflowContext::variables)
                                                              .or_default(json::Value::object())
                                                              .omit_when_empty()
                                                              .read_with(&state_detail::read_variables));
}

inline auto json_record(platform::json::Tag<WorkflowState>) {
  namespace json = platform::json;
  using S = WorkflowState;
  return json::record<S>(
      "WorkflowState", json::field("status", &S::status), json::field("reason", &S::reason).or_default(),
      json::field("result", &S::result).or_default(), json::field("error", &S::error).or_default(),
      json::field("started_at", &S::started_at).or_default(), json::field("ended_at", &S::ended_at).or_default(),
      json::field("current_step", &S::current_step), json::field("step_history", &S::step_history).or_default(),
      json::field("planned_by", &S::planned_by).or_default(), json::field("context", &S::context).or_default());
}

}  // namespace tessel_runtime::workflow
