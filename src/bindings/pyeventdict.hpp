#pragma once
// Workflow events as Python sees them: one new dict per event, "type" first, the other keys in a
// fixed order.

#include <pybind11/pybind11.h>

#include "tessel_runtime/workflow/engine/engine.hpp"

namespace bindings {

// "step_started" (step_id, step_name), "step_finished" (step_id, output, structured,
// tool_calls_count, cost), "paused" (reason), "resumed", "cancelled" (reason), "failed" (error),
// "step_progress" (step_id, progress). A structured value that does not convert raises. Needs the
// interpreter lock.
pybind11::dict workflow_event_to_dict(const tessel_runtime::workflow::WorkflowEvent& event);

// "tool_call_start" (tool_use_id, name), "tool_call_end" (tool_use_id, args as compact JSON text),
// "tool_execution_start" (tool_use_id, tool_name), "tool_execution_end" (tool_use_id, ok, error or
// None), "turn_end" (index), "message_end" (message_id, kind "Progress" or "FinalAnswer"). Needs
// the interpreter lock.
pybind11::dict step_progress_to_dict(const tessel_runtime::workflow::StepProgress& progress);

}  // namespace bindings
