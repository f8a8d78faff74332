#pragma once
// The workflow's Python forms: the workflow dictionary read into a `Workflow`, the dictionaries of
// step records, results, transitions and task summaries handed back, and the one mapping from
// `WorkflowError` to Python exceptions. All need the interpreter lock.

#include <pybind11/pybind11.h>

#include <string_view>

#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/workflow/error.hpp"
#include "tessel_runtime/workflow/model.hpp"
#include "tessel_runtime/workflow/step_record.hpp"

namespace bindings {

// "not_required", "ok" or "failed".
std::string_view structured_status_name(tessel_runtime::workflow::StructuredStatus status);

// Reads "entry_step", "steps" and "edges", stopping at the first fault: KeyError "missing '{}'"
// (or "missing step '{}'", "missing edge '{}'") for a required key, TypeError for a value of the
// wrong type, ValueError "invalid edge condition: {}" for a condition that is neither text nor a
// condition expression. Ids and references are not checked here; the engine validates.
tessel_runtime::workflow::Workflow dict_to_workflow(pybind11::handle workflow_dict);

// Raises the error's text as ValueError (validation), KeyError (workflow missing from the store,
// executor not registered) or RuntimeError (everything else).
[[noreturn]] void raise_workflow_error(const tessel_runtime::workflow::WorkflowError& error);

pybind11::dict transition_to_dict(const tessel_runtime::workflow::Transition& transition);
pybind11::dict step_result_to_dict(const tessel_runtime::workflow::StepResult& result);
pybind11::dict step_record_to_dict(const tessel_runtime::workflow::StepRecord& record);
pybind11::dict task_summary_to_dict(const tessel_runtime::lifecycle::TaskSummary& summary);

}  // namespace bindings
