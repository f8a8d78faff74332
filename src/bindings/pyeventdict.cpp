/*
 * Turns the engine's workflow events into Python dicts. The outer conversion takes the event's
 * type name from the event itself, then visits its variant to add the keys of that kind. A
 * progress event goes through the second conversion, whose dict is nested whole under "progress"
 * with a "type" of its own. Neither visit has a catch-all branch, so a new kind of event or
 * progress must be given its keys here before the code builds.
 */
#include "bindings/pyeventdict.hpp"

#include "bindings/pyharness.hpp"
#include "bindings/value_conv.hpp"
#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using tessel_runtime::workflow::StepProgress;
using tessel_runtime::workflow::WorkflowEvent;

// Python dicts keep insertion order, so setting "type" before anything else is what makes it the
// first key.
py::dict typed(const char* type) {
  py::dict entry;
  entry["type"] = type;
  return entry;
}

}  // namespace

// Every branch returns a py::dict by value, because std::visit needs one return type across the
// alternatives.
py::dict step_progress_to_dict(const StepProgress& progress) {
  return std::visit(
      platform::Overloaded{
          [](const StepProgress::ToolCallStart& start) {
            py::dict entry = typed("tool_call_start");
            entry["tool_use_id"] = start.tool_use_id;
            // The same member goes out as "name" here and as "tool_name" in the execution start
            // below. Python code reads these keys, so making them alike would break its lookups.
            entry["name"] = start.tool_name;
            return entry;
          },
          [](const StepProgress::ToolCallEnd& end) {
            py::dict entry = typed("tool_call_end");
            entry["tool_use_id"] = end.tool_use_id;
            // The arguments go out as JSON text, not as a nested dict, so a Python reader has to
            // parse them first.
            entry["args"] = platform::json::to_text(end.arguments);
            return entry;
          },
          [](const StepProgress::ToolExecutionStart& start) {
            py::dict entry = typed("tool_execution_start");
            entry["tool_use_id"] = start.tool_use_id;
            entry["tool_name"] = start.tool_name;
            return entry;
          },
          [](const StepProgress::ToolExecutionEnd& end) {
            py::dict entry = typed("tool_execution_end");
            entry["tool_use_id"] = end.tool_use_id;
            entry["ok"] = end.ok;
            // The key is set even without an error, so a reader can index it directly. Both sides
            // are wrapped in py::object because str and none share no type that the conditional
            // could pick.
            entry["error"] = end.error ? py::object(py::str(*end.error)) : py::object(py::none());
            return entry;
          },
          [](const StepProgress::TurnEnd& end) {
            py::dict entry = typed("turn_end");
            entry["index"] = end.turn_index;
            return entry;
          },
          [](const StepProgress::MessageEnd& end) {
            py::dict entry = typed("message_end");
            entry["message_id"] = end.message_id;
            entry["kind"] = tessel_types::assistant_message_kind_name(end.kind);
            return entry;
          },
      },
      progress.value);
}

py::dict workflow_event_to_dict(const WorkflowEvent& event) {
  py::dict entry;
  // Set before the visit, which only adds keys after it.
  entry["type"] = event.type();
  std::visit(platform::Overloaded{
                 [&](const WorkflowEvent::StepStarted& started) {
                   entry["step_id"] = started.step_id;
                   entry["step_name"] = started.step_name;
                 },
                 [&](const WorkflowEvent::StepFinished& finished) {
                   // The result's values directly, not a nested result dict.
                   const auto& result = finished.result;
                   entry["step_id"] = finished.step_id;
                   entry["output"] = result.output;
                   // A missing structured value becomes None and keeps its key. If the conversion
                   // throws, the half-filled dict is released and the caller gets the exception.
                   entry["structured"] = result.structured ? value_to_pyobject(*result.structured) : py::none();
                   entry["tool_calls_count"] = result.tool_calls_count;
                   entry["cost"] = cost_aggregate_to_dict(result.cost);
                 },
                 [&](const WorkflowEvent::Paused& paused) { entry["reason"] = paused.reason; },
                 [](const WorkflowEvent::Resumed&) {},
                 [&](const WorkflowEvent::Cancelled& cancelled) { entry["reason"] = cancelled.reason; },
                 [&](const WorkflowEvent::Failed& failed) { entry["error"] = failed.error; },
                 [&](const WorkflowEvent::Progress& progress) {
                   entry["step_id"] = progress.step_id;
                   // A finished turn 2 reads {"type": "step_progress", "step_id": ..., "progress":
                   // {"type": "turn_end", "index": 2}}.
                   entry["progress"] = step_progress_to_dict(progress.progress);
                 },
             },
             event.value);
  return entry;
}

}  // namespace bindings
