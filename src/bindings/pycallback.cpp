/*
 * Turns Python callables into something the core can call, and moves values between the two sides.
 * A callable is wrapped once with its coroutine flag; each later call packs its arguments into a
 * tuple, goes through one shared helper, and drives the coroutine to its result when the flag is
 * set. Python failures travel as pybind11 exceptions until they are flattened to text for callers
 * outside Python. Messages and tool results cross over by way of JSON values. The code touches
 * Python objects throughout, so the interpreter lock must be held.
 */
#include "bindings/pycallback.hpp"

#include "bindings/arguments.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyloop.hpp"
#include "bindings/value_conv.hpp"
#include "platform/json/json.hpp"

namespace py = pybind11;

namespace bindings {

CallbackPair CallbackPair::wrap(py::object callable) {
  // Must run before the return statement, which moves the callable away.
  const bool is_async = detect_async(callable);
  return CallbackPair{PyRef(std::move(callable)), is_async};
}

bool detect_async(py::handle callable) {
  try {
    py::object answer = py::module_::import("inspect").attr("iscoroutinefunction")(callable);
    return PyBool_Check(answer.ptr()) && answer.ptr() == Py_True;
  } catch (py::error_already_set&) {
    // The caught exception already took the error out of the interpreter, so nothing stays pending
    // for the next Python call.
    return false;
  }
}

std::string exception_text(py::error_already_set& error) {
  const std::string name = qualified_name(error.type());
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(error.value().ptr()));
  // A raising str() leaves its own error pending, which would upset later Python calls.
  if (!text) PyErr_Clear();
  return name + ": " + shown_text(text).value_or("<exception str() failed>");
}

namespace detail {

std::string current_python_failure_text() {
  try {
    // A bare rethrow recovers the type of the exception in flight; with none being handled it
    // would terminate the process.
    throw;
  } catch (py::error_already_set& error) {
    return exception_text(error);
  } catch (py::builtin_exception& error) {
    // A builtin_exception is only a C++ object so far. Setting it first gives error_already_set a
    // pending error to fetch.
    error.set_error();
    py::error_already_set pending;
    return exception_text(pending);
  }
}

}  // namespace detail

namespace {

py::object call_with(const CallbackPair& callback, py::tuple arguments) {
  py::object callable = callback.callback.get();
  PyObject* raw = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
  if (raw == nullptr) {
    // error_already_set needs a pending error, so a null result without one gets a SystemError.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    throw py::error_already_set();
  }
  py::object result = py::reinterpret_steal<py::object>(raw);
  // The flag alone decides: a plain function that returns a coroutine object hands it back
  // unawaited.
  if (!callback.is_async) return result;
  return run_coro(std::move(result));
}

}  // namespace

py::object call_callback_with_mode(const CallbackPair& callback, py::object argument) {
  return call_with(callback, py::make_tuple(std::move(argument)));
}

py::object call_callback_with_mode(const CallbackPair& callback, py::object argument, double number) {
  py::float_ limit(number);
  return call_with(callback, py::make_tuple(std::move(argument), std::move(limit)));
}

platform::json::Value messages_value(const std::vector<tessel_types::AgentMessage>& messages) {
  return platform::json::to_value(messages);
}

py::list agent_messages_to_list(const std::vector<tessel_types::AgentMessage>& messages) {
  // The cast checks no type; it relies on the messages' JSON form being an array.
  return py::reinterpret_steal<py::list>(value_to_pyobject(messages_value(messages)).release());
}

py::dict agent_context_to_dict(const tessel_types::AgentContext& context) {
  py::dict dict;
  dict["system_prompt"] = context.system_prompt ? py::object(py::str(*context.system_prompt)) : py::object(py::none());
  dict["messages"] = agent_messages_to_list(context.messages);
  return dict;
}

py::dict tool_result_to_dict(const tessel_types::ToolResult& result) {
  py::list content;
  for (const auto& block : result.content) content.append(value_to_pyobject(platform::json::to_value(block)));
  py::dict dict;
  dict["content"] = std::move(content);
  dict["details"] = value_to_pyobject(result.details);
  dict["terminate"] = py::bool_(result.terminate);
  return dict;
}

tessel_types::ToolResult parse_tool_result_from_value(const platform::json::Value& value) {
  tessel_types::ToolResult result;
  // Each field falls back on its own: {"details": 5, "terminate": 1} keeps details 5 but leaves
  // terminate at its default, as 1 is a number.
  if (!value.is_object()) return result;
  if (auto content = value.find("content"); content != value.end() && content->is_array()) {
    if (auto blocks = platform::json::from_value<std::vector<tessel_types::ContentBlock>>(*content)) {
      result.content = std::move(*blocks);
    }
  }
  if (auto details = value.find("details"); details != value.end()) result.details = *details;
  if (auto terminate = value.find("terminate"); terminate != value.end() && terminate->is_boolean()) {
    result.terminate = terminate->get<bool>();
  }
  return result;
}

namespace pyhooks {

std::optional<tessel_types::ThinkingLevel> parse_thinking_level(py::handle text) {
  // str() comes first, so Python's None becomes "none" and selects Off.
  const std::string lowered(utf8_text(py::str(text).attr("lower")()));
  using Level = tessel_types::ThinkingLevel;
  if (lowered == "off" || lowered == "none") return Level{Level::Off{}};
  if (lowered == "minimal") return Level{Level::Minimal{}};
  if (lowered == "low") return Level{Level::Low{}};
  if (lowered == "medium") return Level{Level::Medium{}};
  if (lowered == "high") return Level{Level::High{}};
  if (lowered == "xhigh") return Level{Level::XHigh{}};
  return std::nullopt;
}

}  // namespace pyhooks

py::error_already_set cast_error(py::handle object, const char* expected) {
  if (object.is_none()) return python_error(PyExc_TypeError, "'None' is not an instance of '" + std::string(expected) + "'");
  const std::string name = qualified_name(py::type::handle_of(object));
  return python_error(PyExc_TypeError, "'" + name + "' object is not an instance of '" + std::string(expected) + "'");
}

}  // namespace bindings
