/*
 * Turns a Python callable into a tool the model can call, and gives Python the tool object and the
 * context that a call receives. create_tool checks its arguments, parses the schema text and
 * decides once whether the callable is async. PyTool::execute later converts the call's arguments,
 * runs the callable through dispatch_callback and reads what it returned with parse_tool_result.
 * send_update uses the same parser, so progress updates and final results take the same shapes.
 */
#include "bindings/pytool.hpp"

#include "bindings/arguments.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyloop.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"
#include "bindings/value_conv.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using tessel_types::ContentBlock;
using tessel_types::ToolError;
using tessel_types::ToolResult;

constexpr const char* kToolTarget = "korvo::pytool";

// Backs `korvo.ToolContext`: what a running call may do from Python.
struct PyToolContext {
  // Both members are copies made in execute, so Python code may keep this object after the call
  // without it referring to the call's own context.
  platform::CancellationToken cancel;
  platform::BoundedSender<ToolResult> updates;
};

// Reads a dict whose "type" is "text" and whose "text" is a str; other keys are not looked at. A
// value of the wrong Python type goes to cast_error, while a missing key or another kind of block
// is a ValueError: {"type": "image"} gives "unsupported content block type: image".
ContentBlock parse_content_block(py::handle element) {
  if (!PyDict_Check(element.ptr())) throw cast_error(element, "dict");
  py::dict block = py::reinterpret_borrow<py::dict>(element);
  if (!block.contains("type")) throw py::value_error("content block missing 'type'");
  py::object type = block["type"];
  if (!PyUnicode_Check(type.ptr())) throw cast_error(type, "str");
  const std::string kind(utf8_text(type));
  if (kind != "text") throw python_error(PyExc_ValueError, "unsupported content block type: " + kind);
  if (!block.contains("text")) throw py::value_error("text content block missing 'text'");
  py::object text = block["text"];
  if (!PyUnicode_Check(text.ptr())) throw cast_error(text, "str");
  return ContentBlock::Text{std::string(utf8_text(text))};
}

// Detection for tools logs why it fell back to a plain call (hooks stay silent).
bool detect_tool_async(py::handle callable) {
  // A failed import, an exception from inspect or an answer that is no bool ends in the handler as
  // false, so detection does not make create_tool fail.
  try {
    py::object answer = py::module_::import("inspect").attr("iscoroutinefunction")(callable);
    // Once the answer is known to be a bool, comparing it with Py_True by identity is enough.
    if (!PyBool_Check(answer.ptr())) throw cast_error(answer, "bool");
    return answer.ptr() == Py_True;
  } catch (...) {
    const std::string text = detail::current_python_failure_text();
    KORVO_LOG_DEBUG(kToolTarget, "failed to detect async callback, assuming sync: " + text);
    return false;
  }
}

py::object create_tool(py::handle name, py::handle description, py::handle parameters_schema, py::object callback) {
  std::string tool_name(str_argument(name, "name"));
  std::string tool_description(str_argument(description, "description"));
  // Stays a view of the caller's str, unlike the two copies above, because it is needed only until
  // the parse on the next line.
  const std::string_view schema_text = str_argument(parameters_schema, "parameters_schema");
  auto schema = platform::json::parse(schema_text);
  if (!schema) {
    // Uses tool_name, so this check has to come before the name is moved into the tool.
    throw py::value_error(schema.error().message() + ": argument 'parameters_schema' of tool '" + tool_name +
                          "' is not JSON text");
  }
  // Asked before the callback is moved away below. The answer is stored beside the callable, and
  // execute relies on it to decide whether run_coro is needed.
  const bool is_async = detect_tool_async(callback);
  PyToolWrapper wrapper;
  // The callable goes through wrapper.held, so the Python object holds the reference and the tool
  // gets what held hands back for it.
  wrapper.tool = std::make_shared<PyTool>(std::move(tool_name), std::move(tool_description), std::move(*schema),
                                          CallbackPair{wrapper.held.callable(std::move(callback)), is_async});
  return py::cast(std::move(wrapper));
}

constexpr const char* kCreateToolDoc = R"(create_tool(name, description, parameters_schema, callback)
--

Create a tool the model can call. `parameters_schema` is JSON text (any JSON value); `callback`
is called as callback(args, ctx) with the call's arguments and a ToolContext, and returns a str
or a dict {"content": [{"type": "text", "text": ...}], "details": ..., "terminate": bool}. An
`async def` callback runs on the loop registered with set_event_loop when it runs, else on a
fresh loop. An exception becomes an error result that the model reads.)";

}  // namespace

// Fields that are absent keep the defaults of ToolResult, and None for "content" or "details"
// counts as absent. For example {"content": None, "terminate": 1} gives no blocks and terminate
// false. Unknown keys are ignored.
ToolResult parse_tool_result(py::handle value) {
  ToolResult result;
  if (PyUnicode_Check(value.ptr())) {
    result.content.push_back(ContentBlock::Text{std::string(utf8_text(value))});
    return result;
  }
  // A callable that ends without a return statement gives None, which is neither str nor dict and
  // is refused here.
  if (!PyDict_Check(value.ptr())) throw cast_error(value, "dict");
  py::dict dict = py::reinterpret_borrow<py::dict>(value);
  if (dict.contains("content")) {
    py::object content = dict["content"];
    if (!content.is_none()) {
      if (!PyList_Check(content.ptr())) throw cast_error(content, "list");
      for (py::handle element : py::reinterpret_borrow<py::list>(content)) {
        result.content.push_back(parse_content_block(element));
      }
    }
  }
  if (dict.contains("details")) {
    py::object details = dict["details"];
    if (!details.is_none()) result.details = pyobject_to_value(details);
  }
  if (dict.contains("terminate")) {
    py::object terminate = dict["terminate"];
    // Only the bool True sets the flag. Other values, 1 included, give false without an error,
    // unlike the strict type checks above.
    result.terminate = PyBool_Check(terminate.ptr()) && terminate.ptr() == Py_True;
  }
  return result;
}

// All the Python work, from converting the arguments to parsing the result, sits in the closure
// given to dispatch_callback. The closure owns its arguments and copies of the callback, token and
// sender, so it refers neither to this tool nor to context. It is mutable so that it can move them
// on.
tessel_types::ToolOutcome PyTool::execute(platform::json::Value args, const tessel_types::ToolContext& context) const {
  auto outcome = dispatch_callback([callback = callback_, args = std::move(args), cancel = context.cancel,
                                    updates = context.update_sender]() mutable {
    py::object arguments = value_to_pyobject(args);
    py::object ctx = py::cast(PyToolContext{std::move(cancel), std::move(updates)});
    py::object callable = callback.callback.get();
    py::object returned = callable(std::move(arguments), std::move(ctx));
    // An async callable has so far returned only a coroutine. It must be run before parsing, since
    // the parser would refuse the coroutine itself.
    if (callback.is_async) returned = run_coro(std::move(returned));
    return parse_tool_result(returned);
  });
  if (outcome) return std::move(*outcome);
  // A failed join gets a prefix that sets it apart; any other failure passes its text on
  // unchanged.
  if (outcome.error().join_failed) {
    return std::unexpected(ToolError::ExecutionFailed{"callback join failed: " + outcome.error().text});
  }
  return std::unexpected(ToolError::ExecutionFailed{std::move(outcome.error().text)});
}

py::object make_tool_class(py::module_& module) {
  return opaque_class<PyToolWrapper>(
      module, "Tool",
      "A model-facing tool made by create_tool.",
      "they are made by create_tool()", [](py::class_<PyToolWrapper>& cls) {
      cls.def_property_readonly(
             "name", [](const PyToolWrapper& self) { return std::string(self.tool->name()); },
             "The name the model calls the tool by.")
          .def_property_readonly(
              "description", [](const PyToolWrapper& self) { return std::string(self.tool->description()); },
              "The description the model reads.");
      });
}

py::object make_tool_context_class(py::module_& module) {
  return opaque_class<PyToolContext>(
      module, "ToolContext",
      "What a running tool call may do: report progress, look for cancellation. korvo makes one for each "
      "call of a tool made by create_tool and passes it to the tool's callable.",
      "korvo makes one for each call of a tool made by create_tool()", [](py::class_<PyToolContext>& cls) {
      cls.def(
             "send_update",
             [](PyToolContext& self, Typed<"str | dict"> result) {
               // Parsed before the channel is touched, so a malformed update raises without taking
               // up a slot.
               ToolResult update = parse_tool_result(result);
               // raise_runtime_error does not return, so Full cannot run on into the Closed case.
               switch (self.updates.try_send(std::move(update))) {
                 case platform::TrySendResult::Accepted: return;
                 case platform::TrySendResult::Full: raise_runtime_error("no available capacity");
                 case platform::TrySendResult::Closed: raise_runtime_error("channel closed");
               }
             },
             "Queue a partial result (a str or a result dict) for the run's tool-execution update events; never "
             "waits. RuntimeError \"no available capacity\" when 16 updates are still untaken, \"channel closed\" "
             "once the call is over.",
             py::arg("result"))
          .def(
              "is_cancelled", [](const PyToolContext& self) { return self.cancel.is_cancelled(); },
              "Whether the run has been cancelled; the callable is never interrupted, it may look and stop.");
      });
}

py::object make_create_tool(py::module_& module) {
  return make_function(module, "create_tool", &create_tool, kCreateToolDoc, py::arg("name"), py::arg("description"),
                       py::arg("parameters_schema"), py::arg("callback"));
}

// Binds the very function that create_tool binds, so an async callable works under this name too.
py::object make_create_sync_tool(py::module_& module) {
  return make_function(module, "create_sync_tool", &create_tool,
                       "create_sync_tool(name, description, parameters_schema, callback)\n--\n\n"
                       "The same as create_tool, under a second name.",
                       py::arg("name"), py::arg("description"), py::arg("parameters_schema"), py::arg("callback"));
}

}  // namespace bindings
