/*
 * Translates between Python dictionaries and the workflow engine's types. Inbound,
 * dict_to_workflow() reads the entry step, the steps and then the edges, and the first bad item
 * stops it with KeyError for a missing key, TypeError for a wrong type or ValueError for a bad
 * edge condition. Whether an edge names an existing step is not checked here. Outbound, the
 * converters nest: a step record contains its result, its transition and its cost. The functions
 * share no state, but they handle Python objects, so callers must hold the interpreter lock.
 */
#include "bindings/pyworkflow_forms.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyharness.hpp"
#include "bindings/value_conv.hpp"
#include "platform/overloaded.hpp"

namespace py = pybind11;

namespace bindings {

using tessel_runtime::workflow::Edge;
using tessel_runtime::workflow::EdgeCondition;
using tessel_runtime::workflow::Step;
using tessel_runtime::workflow::StepRecord;
using tessel_runtime::workflow::StepResult;
using tessel_runtime::workflow::StructuredStatus;
using tessel_runtime::workflow::Transition;
using tessel_runtime::workflow::Workflow;
using tessel_runtime::workflow::WorkflowError;

namespace {

// The TypeError "{what}: '{type}' object is not an instance of '{expected}'".
py::type_error value_type_error(py::handle object, const std::string& what, std::string_view expected) {
  return py::type_error(what + ": '" + type_name(object.ptr()) + "' object is not an instance of '" +
                        std::string(expected) + "'");
}

// The value under `key`, or a null handle when the key is missing.
py::handle lookup(py::handle dict, const char* key) {
  // The reference is borrowed: it is valid while the dictionary keeps the value, and nothing here
  // releases it. A key that is present with the value None gives a non-null handle, so callers
  // that treat None as absent test for it themselves.
  PyObject* found = PyDict_GetItemString(dict.ptr(), key);
  return py::handle(found);
}

// Only a missing key raises KeyError. A None value passes here and is refused by the type check
// that follows, so {"id": None} ends in a TypeError.
py::handle required(py::handle dict, const char* key, const std::string& missing) {
  py::handle value = lookup(dict, key);
  if (!value) throw py::key_error(missing);
  return value;
}

// For an id of 7 the message is "step 'id': 'int' object is not an instance of 'str'".
std::string text_of(py::handle value, const std::string& what) {
  if (!PyUnicode_Check(value.ptr())) throw value_type_error(value, what, "str");
  return std::string(utf8_text(value));
}

// `missing` is the whole KeyError text, while `what` is only the prefix of the TypeError text.
std::string required_text(py::handle dict, const char* key, const std::string& missing, const std::string& what) {
  return text_of(required(dict, key, missing), what);
}

// Must come before any lookup(), since the C dictionary call is meant for a real dict.
void require_dict(py::handle value, const std::string& what) {
  if (!PyDict_Check(value.ptr())) throw value_type_error(value, what, "dict");
}

void require_list(py::handle value, const std::string& what) {
  if (!PyList_Check(value.ptr())) throw value_type_error(value, what, "list");
}

// A str is itself a sequence, so without the first check "read" would become the four tool names
// "r", "e", "a" and "d". Lists and tuples pass; a set or None is refused as no Sequence.
std::vector<std::string> allowed_tools_of(py::handle value) {
  const std::string what = "step 'allowed_tools'";
  if (PyUnicode_Check(value.ptr())) throw py::type_error(what + ": a str is not taken as a list of str");
  if (!PySequence_Check(value.ptr())) throw value_type_error(value, what, "Sequence");
  std::vector<std::string> names;
  py::sequence items = py::reinterpret_borrow<py::sequence>(value);
  for (py::handle item : items) names.push_back(text_of(item, what + " item"));
  return names;
}

Step step_from(py::handle dict) {
  require_dict(dict, "step");
  std::string id = required_text(dict, "id", "missing step 'id'", "step 'id'");
  std::string name = required_text(dict, "name", "missing step 'name'", "step 'name'");
  // The presence of the key alone decides the kind of step. {"executor": None} is therefore a
  // TypeError and not an LLM step, and an executor step ignores "prompt", "allowed_tools" and
  // "structured".
  if (py::handle executor = lookup(dict, "executor")) {
    Step::Executor step;
    step.id = std::move(id);
    step.name = std::move(name);
    step.executor_name = text_of(executor, "step 'executor'");
    py::handle config = lookup(dict, "executor_config");
    // None counts as absent, so the step keeps its default config.
    if (config && !config.is_none()) step.config = pyobject_to_value(config);
    return Step{std::move(step)};
  }
  Step::Llm step;
  step.id = std::move(id);
  step.name = std::move(name);
  step.prompt = required_text(dict, "prompt", "missing step 'prompt'", "step 'prompt'");
  // A missing key leaves the field at its default, while an empty list is stored as a list with no
  // names. None is refused here, unlike for "structured" and "executor_config".
  if (py::handle tools = lookup(dict, "allowed_tools")) step.allowed_tools = allowed_tools_of(tools);
  py::handle structured = lookup(dict, "structured");
  if (structured && !structured.is_none()) {
    // 1 or "yes" taken as off would drop the structured output the user asked for, unseen.
    if (!PyBool_Check(structured.ptr())) throw value_type_error(structured, "step 'structured'", "bool");
    step.structured = structured.ptr() == Py_True;
  }
  return Step{std::move(step)};
}

// Whether a condition is written in the documented form at every level: an object whose "op" is a
// text, with exactly the keys of that op. The reader also takes a list of the fields in place of
// the object, the op's number in place of its name, and keys it does not know, which in a
// dictionary written by hand are mistakes (definitions in a task store are read as they are).
bool documented_condition(const platform::json::Value& node) {
  if (!node.is_object()) return false;
  const auto op = node.find("op");
  if (op == node.end() || !op->is_string()) return false;
  const auto& name = op->get_ref<const std::string&>();
  const auto exactly = [&](std::initializer_list<const char*> keys) {
    // The extra 1 is for "op" itself. {"op": "exists", "pointer": "/a"} has 2 entries, which
    // matches 1 + 1; a further key makes it 3 and the condition is refused.
    if (node.size() != keys.size() + 1) return false;
    for (const char* key : keys) {
      if (!node.contains(key)) return false;
    }
    return true;
  };
  if (name == "exists" || name == "missing") return exactly({"pointer"});
  if (name == "all" || name == "any") {
    // An empty "exprs" array passes, as there is no child to refuse.
    if (!exactly({"exprs"}) || !node["exprs"].is_array()) return false;
    for (const auto& child : node["exprs"]) {
      if (!documented_condition(child)) return false;
    }
    return true;
  }
  // The key check has to come first, because the index on a constant object needs the key to be
  // there.
  if (name == "not") return exactly({"expr"}) && documented_condition(node["expr"]);
  return exactly({"pointer", "value"});  // the comparisons: the reader has refused every other op
}

Edge edge_from(py::handle dict) {
  require_dict(dict, "edge");
  Edge edge;
  edge.from = required_text(dict, "from", "missing edge 'from'", "edge 'from'");
  edge.to = required_text(dict, "to", "missing edge 'to'", "edge 'to'");
  py::handle condition = lookup(dict, "condition");
  if (!condition || condition.is_none()) return edge;
  // A bare string is a label, taken as it is with no check of its content. Anything else has to be
  // a condition object.
  if (PyUnicode_Check(condition.ptr())) {
    edge.condition = EdgeCondition{EdgeCondition::Label{std::string(utf8_text(condition))}};
    return edge;
  }
  const platform::json::Value value = pyobject_to_value(condition);
  // The reader goes first because documented_condition() treats each op it does not name as a
  // comparison, which holds only once the reader has refused unknown ops.
  auto read = tessel_runtime::workflow::read_edge_condition(value);
  if (!read) throw py::value_error("invalid edge condition: " + std::string(read.error().description()));
  // Refused as the reader refuses a value that is no condition at all.
  if (!documented_condition(value)) {
    throw py::value_error("invalid edge condition: data did not match any variant of untagged enum EdgeCondition");
  }
  edge.condition = std::move(*read);
  return edge;
}

std::string timestamp(const platform::UtcDateTime& time) { return time.to_rfc3339(platform::OffsetStyle::PlusZero); }

py::object optional_timestamp(const std::optional<platform::UtcDateTime>& time) {
  return time ? py::object(py::str(timestamp(*time))) : py::object(py::none());
}

py::object optional_text(const std::optional<std::string>& text) {
  return text ? py::object(py::str(*text)) : py::object(py::none());
}

}  // namespace

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new one. The last return covers a value outside the enumeration.
std::string_view structured_status_name(StructuredStatus status) {
  switch (status) {
    case StructuredStatus::NotRequired: return "not_required";
    case StructuredStatus::Ok: return "ok";
    case StructuredStatus::Failed: return "failed";
  }
  return "not_required";
}

// The argument must already be a dict, as only the steps and edges inside it are checked for that.
// If both "steps" and "edges" are missing, the error names "steps". Empty lists pass.
Workflow dict_to_workflow(py::handle workflow_dict) {
  Workflow workflow;
  workflow.entry_step = required_text(workflow_dict, "entry_step", "missing 'entry_step'", "'entry_step'");
  py::handle steps = required(workflow_dict, "steps", "missing 'steps'");
  require_list(steps, "'steps'");
  for (py::handle step : py::reinterpret_borrow<py::list>(steps)) workflow.steps.push_back(step_from(step));
  py::handle edges = required(workflow_dict, "edges", "missing 'edges'");
  require_list(edges, "'edges'");
  for (py::handle edge : py::reinterpret_borrow<py::list>(edges)) workflow.edges.push_back(edge_from(edge));
  return workflow;
}

// Does not return: validation errors become ValueError, an unknown workflow or executor becomes
// KeyError, and any other kind ends as RuntimeError. The text is the same whichever class is
// chosen.
void raise_workflow_error(const WorkflowError& error) {
  const std::string text = error.to_string();
  if (std::holds_alternative<WorkflowError::Validation>(error.value)) throw python_error(PyExc_ValueError, text);
  if (std::holds_alternative<WorkflowError::WorkflowNotFound>(error.value) ||
      std::holds_alternative<WorkflowError::ExecutorNotFound>(error.value)) {
    throw python_error(PyExc_KeyError, text);
  }
  raise_runtime_error(text);
}

// "type" is always set, and the other keys depend on it: "step_id" comes with "to" only, "reason"
// with "fail", "abort" and "pause", and "retry" has neither. The visitor has no catch-all, so a
// new alternative does not compile until it is handled here.
py::dict transition_to_dict(const Transition& transition) {
  py::dict dict;
  std::visit(platform::Overloaded{
                 [&](const Transition::To& to) {
                   dict["type"] = "to";
                   dict["step_id"] = to.step_id;
                 },
                 [&](const Transition::Retry&) { dict["type"] = "retry"; },
                 [&](const Transition::Fail& fail) {
                   dict["type"] = "fail";
                   dict["reason"] = fail.reason;
                 },
                 [&](const Transition::Abort& abort) {
                   dict["type"] = "abort";
                   dict["reason"] = abort.reason;
                 },
                 [&](const Transition::Pause& pause) {
                   dict["type"] = "pause";
                   dict["reason"] = pause.reason;
                 },
             },
             transition.value);
  return dict;
}

py::dict step_result_to_dict(const StepResult& result) {
  py::dict dict;
  dict["output"] = result.output;
  // The key is present even without a structured value, and is then None; "structured_status"
  // tells the cases apart.
  dict["structured"] = result.structured ? value_to_pyobject(*result.structured) : py::none();
  dict["tool_calls_count"] = result.tool_calls_count;
  dict["structured_status"] = std::string(structured_status_name(result.structured_status));
  dict["session_id"] = result.session_id;
  dict["cost"] = cost_aggregate_to_dict(result.cost);
  return dict;
}

py::dict step_record_to_dict(const StepRecord& record) {
  py::dict dict;
  dict["step_id"] = record.step_id;
  dict["started_at"] = timestamp(record.started_at);
  dict["ended_at"] = timestamp(record.ended_at);
  // Both branches are wrapped in py::object because the conditional operator needs one common type
  // for a dict and None.
  dict["result"] = record.result ? py::object(step_result_to_dict(*record.result)) : py::object(py::none());
  dict["transition"] = transition_to_dict(record.transition);
  dict["cost"] = record.cost ? py::object(cost_aggregate_to_dict(*record.cost)) : py::object(py::none());
  return dict;
}

// The keys are the same for each summary. Values that are not set appear as None, so Python code
// can index them without testing for the key.
py::dict task_summary_to_dict(const tessel_runtime::lifecycle::TaskSummary& summary) {
  py::dict dict;
  dict["task_id"] = summary.task_id;
  dict["status"] = std::string(tessel_runtime::workflow::status_name(summary.status));
  dict["current_step"] = summary.current_step;
  dict["step_count"] = summary.step_count;
  dict["started_at"] = optional_timestamp(summary.started_at);
  dict["ended_at"] = optional_timestamp(summary.ended_at);
  dict["reason"] = optional_text(summary.reason);
  dict["planned_by"] = summary.planned_by ? py::object(py::str(summary.planned_by->value)) : py::object(py::none());
  return dict;
}

}  // namespace bindings
