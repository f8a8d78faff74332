// Workflow events and LLM step progress as the dicts Python receives: keys and their order.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "bindings/in_interpreter.hpp"
#include "bindings/pyeventdict.hpp"

namespace py = pybind11;

namespace {

using tessel_runtime::workflow::StepProgress;
using tessel_runtime::workflow::StepResult;
using tessel_runtime::workflow::WorkflowEvent;

// Token counts left unset must appear as zeros in the expected cost. The session id is set
// although no expected dict has a key for it, so passing it on would fail the comparison.
StepResult finished_result(bool structured) {
  StepResult result;
  result.output = "done";
  // The keys are written b before a so that sorting is visible in the result. When this is
  // skipped, the dict still has the key, with None as its value.
  if (structured) result.structured = platform::json::Value::parse(R"({"b":1,"a":[true,null]})");
  result.structured_status = tessel_runtime::workflow::StructuredStatus::Ok;
  result.tool_calls_count = 3;
  result.session_id = "not passed";
  result.cost.total_input_tokens = 7;
  result.cost.total_cost = 0.5;
  return result;
}

// Builds Python objects, so it needs a running interpreter; the test scripts call it through the
// embedded module. The list order must match the expected list, which is compared position by
// position.
py::list events() {
  // StepFinished appears with and without structured output, and Progress wraps a StepProgress
  // that becomes a nested dict under "progress".
  const WorkflowEvent all[] = {
      {WorkflowEvent::StepStarted{"a", "A"}},
      {WorkflowEvent::StepFinished{"a", finished_result(true)}},
      {WorkflowEvent::StepFinished{"b", finished_result(false)}},
      {WorkflowEvent::Paused{"lunch"}},
      {WorkflowEvent::Resumed{}},
      {WorkflowEvent::Cancelled{"stop"}},
      {WorkflowEvent::Failed{"boom"}},
      {WorkflowEvent::Progress{"a", {StepProgress::TurnEnd{2}}}},
  };
  py::list dicts;
  for (const auto& event : all) dicts.append(bindings::workflow_event_to_dict(event));
  return dicts;
}

py::list progress() {
  // The arguments hold a non-ASCII letter and unsorted keys, which must come back as sorted JSON
  // text with the letter unescaped. The turn index 4294967295 is the largest 32-bit unsigned
  // value; passing through a signed 32-bit type would turn it into -1. A missing error must arrive
  // as None.
  const StepProgress all[] = {
      {StepProgress::ToolCallStart{"t1", "read"}},
      {StepProgress::ToolCallEnd{"t1", platform::json::Value::parse(R"({"z":"ü","a":[1,2]})")}},
      {StepProgress::ToolExecutionStart{"t1", "read"}},
      {StepProgress::ToolExecutionEnd{"t1", true, std::nullopt}},
      {StepProgress::ToolExecutionEnd{"t2", false, "no such file"}},
      {StepProgress::TurnEnd{4294967295u}},
      {StepProgress::MessageEnd{"m1", tessel_types::AssistantMessageKind::Progress}},
      {StepProgress::MessageEnd{"m2", tessel_types::AssistantMessageKind::FinalAnswer}},
  };
  py::list dicts;
  for (const auto& entry : all) dicts.append(bindings::step_progress_to_dict(entry));
  return dicts;
}

}  // namespace

// This stays at namespace scope because pybind11 needs embedded modules registered before the
// interpreter starts, and each test starts its interpreter inside the test body.
PYBIND11_EMBEDDED_MODULE(event_dict_probe, m) {
  m.def("events", &events);
  m.def("progress", &progress);
}

// Python dicts compare equal whatever their key order, so each one is turned into a list of pairs
// first. Nested dicts still compare without order, hence the separate check of got[1][3][1]:
// second event, fourth pair, its value. The key order inside cost is not checked.
TEST(WorkflowEventDict, EveryVariantHasItsKeysInOrder) {
  korvo_test::in_interpreter(R"py(
from event_dict_probe import events
cost = {"total_input_tokens": 7, "total_output_tokens": 0, "total_cache_read_tokens": 0,
        "total_cache_write_tokens": 0, "total_reasoning_tokens": 0, "total_cost": 0.5, "by_model": {}}
expected = [
    [("type", "step_started"), ("step_id", "a"), ("step_name", "A")],
    [("type", "step_finished"), ("step_id", "a"), ("output", "done"), ("structured", {"a": [True, None], "b": 1}),
     ("tool_calls_count", 3), ("cost", cost)],
    [("type", "step_finished"), ("step_id", "b"), ("output", "done"), ("structured", None),
     ("tool_calls_count", 3), ("cost", cost)],
    [("type", "paused"), ("reason", "lunch")],
    [("type", "resumed")],
    [("type", "cancelled"), ("reason", "stop")],
    [("type", "failed"), ("error", "boom")],
    [("type", "step_progress"), ("step_id", "a"), ("progress", {"type": "turn_end", "index": 2})],
]
got = [list(entry.items()) for entry in events()]
assert got == expected, got
assert list(got[1][3][1]) == ["a", "b"], "structured objects come with sorted keys"
)py");
}

// The arguments are compared as one string, so spacing counts as well as key order:
// {"z":"ü","a":[1,2]} must arrive as {"a":[1,2],"z":"ü"}.
TEST(WorkflowEventDict, ProgressKindsHaveTheirKeysInOrderAndArgumentsAsJsonText) {
  korvo_test::in_interpreter(R"py(
from event_dict_probe import progress
expected = [
    [("type", "tool_call_start"), ("tool_use_id", "t1"), ("name", "read")],
    [("type", "tool_call_end"), ("tool_use_id", "t1"), ("args", '{"a":[1,2],"z":"ü"}')],
    [("type", "tool_execution_start"), ("tool_use_id", "t1"), ("tool_name", "read")],
    [("type", "tool_execution_end"), ("tool_use_id", "t1"), ("ok", True), ("error", None)],
    [("type", "tool_execution_end"), ("tool_use_id", "t2"), ("ok", False), ("error", "no such file")],
    [("type", "turn_end"), ("index", 4294967295)],
    [("type", "message_end"), ("message_id", "m1"), ("kind", "Progress")],
    [("type", "message_end"), ("message_id", "m2"), ("kind", "FinalAnswer")],
]
got = [list(entry.items()) for entry in progress()]
assert got == expected, got
)py");
}
