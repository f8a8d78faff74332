/*
 * Defines the "korvo" extension module and fills in each module object that an import creates.
 * module_definition hands the static definition to the host, whose execution slot then runs
 * exec_module: it sets up logging, binds the shared error type, and walks kRows in order, calling
 * each maker and passing the result to add_name, which lists the name in `__all__` and binds it.
 * Makers report failure by throwing, and exec_module turns that into a Python exception and -1.
 * The error type is the one object here shared between module objects; a mutex and an atomic
 * pointer guard its creation.
 */
#include "bindings/module.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "bindings/event_stream.hpp"
#include "bindings/from_json.hpp"
#include "bindings/pyeventstream.hpp"
#include "bindings/pyexecutor.hpp"
#include "bindings/pyformat.hpp"
#include "bindings/pyhooks.hpp"
#include "bindings/pylogging.hpp"
#include "bindings/pybuilder.hpp"
#include "bindings/pyharness.hpp"
#include "bindings/pyjudge.hpp"
#include "bindings/pyloop.hpp"
#include "bindings/pypricing.hpp"
#include "bindings/pyplugin.hpp"
#include "bindings/pyprovider.hpp"
#include "bindings/pyrules.hpp"
#include "bindings/pytool.hpp"
#include "bindings/pyworkflow.hpp"
#include "bindings/pyviewer.hpp"
#include "bindings/registry.hpp"
#include "bindings/to_json.hpp"

namespace py = pybind11;

namespace bindings {
namespace {

// The docstring opens with the signature, "--" and a blank line, the form from which CPython takes
// the text signature of a built-in function.
py::object make_version(py::module_& module) {
  return make_function(module, "version", [] { return std::string("1.0.0"); },
                       "version()\n--\n\nReturn the SDK version string.");
}

// One public name and the function that makes its object. All makers share one signature, so the
// table is plain constant data and exec_module needs no case per name.
struct Row {
  const char* name;
  RowMaker make;  // null while the object of this row is not built yet
};

// Registration order of every public name after `NativePanicError`. The order is part of the
// module's face (`__all__`); a row is filled in when its object exists.
const std::array<Row, 66> kRows{{
    {"version", make_version},
    {"set_event_loop", make_set_event_loop},
    {"to_json", make_to_json},
    {"read_sessions", make_read_sessions},
    {"viewer_html", make_viewer_html},
    {"from_json", make_from_json},
    {"EventIterator", make_event_iterator_class},
    {"Judge", make_judge_class},
    {"CompositeJudge", make_composite_judge_class},
    {"Executor", make_executor_class},
    {"ExecutionEnv", make_execution_env_class},
    {"Hook", make_hook_class},
    {"Tool", make_tool_class},
    {"ToolContext", make_tool_context_class},
    {"create_sync_tool", make_create_sync_tool},
    {"create_tool", make_create_tool},
    {"create_judge", make_create_judge},
    {"create_composite_judge", make_create_composite_judge},
    {"create_executor", make_create_executor},
    {"create_shell_executor", make_create_shell_executor},
    {"create_http_executor", make_create_http_executor},
    {"create_os_env", make_create_os_env},
    {"create_fs_tools_plugin", make_create_fs_tools_plugin},
    {"create_before_turn_hook", make_create_hook<0>},
    {"EventStreamHandle", make_event_stream_handle_class},
    {"WaitForExternalEventTool", make_wait_for_external_event_tool_class},
    {"create_event_channel", make_create_event_channel},
    {"create_after_turn_hook", make_create_hook<1>},
    {"create_before_run_hook", make_create_hook<2>},
    {"create_after_provider_response_hook", make_create_hook<3>},
    {"create_before_provider_request_hook", make_create_hook<4>},
    {"create_before_tool_call_hook", make_create_hook<5>},
    {"create_after_tool_call_hook", make_create_hook<6>},
    {"create_should_stop_hook", make_create_hook<7>},
    {"create_before_compact_hook", make_create_hook<8>},
    {"create_transform_context_hook", make_create_hook<9>},
    {"create_prepare_next_turn_hook", make_create_hook<10>},
    {"HarnessBuilder", make_harness_builder_class},
    {"Plugin", make_plugin_class},
    {"create_plugin", make_create_plugin},
    {"ResponseFormat", make_response_format_class},
    {"create_json_object_format", make_create_json_object_format},
    {"create_json_schema_format", make_create_json_schema_format},
    {"Provider", make_provider_class},
    {"create_openai_provider", make_create_openai_provider},
    {"create_anthropic_provider", make_create_anthropic_provider},
    {"PricingProvider", make_pricing_provider_class},
    {"create_pricing_provider", make_create_pricing_provider},
    {"create_pricing_provider_callback", make_create_pricing_provider_callback},
    {"BudgetExceededHook", make_budget_exceeded_hook_class},
    {"create_budget_exceeded_hook", make_create_budget_exceeded_hook},
    {"Predicate", make_predicate_class},
    {"RuleChain", make_rule_chain_class},
    {"RuleChainBuilder", make_rule_chain_builder_class},
    {"create_rule_chain", make_create_rule_chain},
    {"create_contains_predicate", make_create_contains_predicate},
    {"create_regex_field_predicate", make_create_regex_field_predicate},
    {"create_number_range_predicate", make_create_number_range_predicate},
    {"create_rate_limit_predicate", make_create_rate_limit_predicate},
    {"create_rule_approval_hook", make_create_rule_approval_hook},
    {"Skill", make_skill_class},
    {"load_skills", make_load_skills},
    {"AgentHarness", make_agent_harness_class},
    {"HarnessEventIterator", make_harness_event_iterator_class},
    {"WorkflowEngine", make_workflow_engine_class},
    {"WorkflowEventIterator", make_workflow_event_iterator_class},
}};

// Appends `name` to the module's `__all__` (creating it when missing), then binds the attribute.
void add_name(py::module_& module, const char* name, const py::object& value) {
  // Gives a new reference when the list exists; the branch below must therefore also end with an
  // owned one.
  PyObject* all = PyObject_GetAttrString(module.ptr(), "__all__");
  if (all == nullptr) {
    // The lookup's error has to be cleared before further Python calls are made; a failed lookup
    // is taken to mean that there is no list yet.
    PyErr_Clear();
    all = PyList_New(0);
    // The new list is set on the module while still empty. The module and `all` then refer to the
    // same list, so the append further down shows in the module's `__all__` without setting it
    // again.
    if (all == nullptr || PyObject_SetAttrString(module.ptr(), "__all__", all) != 0) throw py::error_already_set();
  }
  // Both ways here leave `all` as one owned reference, which this object takes over and drops on
  // return or throw.
  py::object all_list = py::reinterpret_steal<py::object>(all);
  py::object entry = py::str(name);
  // A failure here fails the import with its exception; the process goes on.
  if (!PyList_Check(all_list.ptr())) {
    const std::string text = "could not append " + std::string(name) + " to __all__: it is not a list";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
  }
  // The name is listed before the attribute is bound. A failure in between leaves a name without
  // an object, but the exception also fails the import of that module object.
  if (PyList_Append(all_list.ptr(), entry.ptr()) != 0) throw py::error_already_set();
  if (PyObject_SetAttrString(module.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// The Py_mod_exec slot, run for each new module object. It returns 0, or -1 with a Python
// exception set, as the C caller expects; the handlers at the end keep C++ exceptions of the
// makers from crossing into that caller.
int exec_module(PyObject* object) {
  if (!PyModule_Check(object)) {
    // The borrow below does not check the type itself, so anything but a module has to be turned
    // away first.
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'", Py_TYPE(object)->tp_name);
    return -1;
  }
  init_logging();
  try {
    py::module_ module = py::reinterpret_borrow<py::module_>(object);
    // A null result comes with the Python error already set, so -1 is enough. The pointer is
    // borrowed: reinterpret_borrow adds a reference of its own, and releasing it leaves the
    // process-wide one in place.
    PyObject* panic_type = native_panic_error_type();
    if (panic_type == nullptr) return -1;
    add_name(module, "NativePanicError", py::reinterpret_borrow<py::object>(panic_type));
    for (const Row& row : kRows) {
      if (row.make == nullptr) continue;
      py::object value = row.make(module);
      // The table does not mark which rows are classes; the type check tells them from functions,
      // which are bound as they are.
      if (PyType_Check(value.ptr())) seal_instance_creation(value);
      add_name(module, row.name, value);
    }
  } catch (py::error_already_set& error) {
    // Puts the Python exception back as the current error. This handler must stand before the next
    // one, because error_already_set is itself a std::exception and would otherwise lose its
    // Python type.
    error.restore();
    return -1;
  } catch (const std::exception& error) {
    // Any other C++ exception becomes a RuntimeError with its text, pybind11's own type_error and
    // value_error included, since they too derive from std::exception.
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return -1;
  }
  return 0;
}

// The zero entry ends the list. There is no Py_mod_create slot, so the import machinery makes an
// ordinary module object and then runs exec_module on it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The 0 is the size of per-module state: none is kept, and a negative size would not be allowed
// with slots. The method table is null because kRows supplies the functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvo",
    "korvo: the entry point of the agent SDK.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition itself, not a module; the import machinery recognises it and goes on with
// multi-phase initialisation, creating the module from it.
PyObject* module_definition() { return PyModuleDef_Init(&module_def); }

PyObject* native_panic_error_type() {
  // Made once per process and shared by every module object, so a handler written against any
  // import catches raises from all of them. A failed creation leaves the slot open for a retry.
  static std::mutex creation;
  // Holds the one reference that creation returned and does not give it up, which is why callers
  // may treat the result as borrowed.
  static std::atomic<PyObject*> created{nullptr};
  // The usual path, without the mutex. The acquire pairs with the release store below, so a thread
  // that sees the pointer also sees the finished type.
  if (PyObject* ready = created.load(std::memory_order_acquire)) return ready;
  {
    // Wait for a concurrent creator without holding the interpreter lock.
    PyThreadState* saved = PyEval_SaveThread();
    // The creator needs the interpreter lock while it holds the mutex. A thread waiting here with
    // the interpreter lock held would block it for good, so the mutex is taken first and the
    // interpreter lock regained after.
    creation.lock();
    PyEval_RestoreThread(saved);
  }
  // The mutex is locked already; the guard only takes over unlocking it, on the failure return as
  // well as on success.
  std::lock_guard lock(creation, std::adopt_lock);
  // Checked again because another thread may have made the type during the wait. Relaxed is enough
  // here, as the mutex already orders the two threads.
  if (created.load(std::memory_order_relaxed) == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc(
        "korvo.NativePanicError",
        "A native failure inside korvo (an internal error of the C++ code, or a Python callback that broke the "
        "contract of with_step_builder), caught where a waiting call such as prompt() or run() returns; its "
        "text says what failed. A RuntimeError, so a handler for RuntimeError catches it too.",
        PyExc_RuntimeError, nullptr);
    // Replaces the original error with a RuntimeError that carries its text after a fixed
    // sentence. Fetching clears the error indicator, so that PyObject_Str can run; if that fails
    // too, the fixed sentence stands alone and the final PyErr_SetString overrides the newer
    // error.
    if (type == nullptr) {
      PyObject *kind, *value, *traceback;
      PyErr_Fetch(&kind, &value, &traceback);
      std::string detail = "Failed to initialize new exception type.";
      if (value != nullptr) {
        if (PyObject* text = PyObject_Str(value)) {
          if (const char* utf8 = PyUnicode_AsUTF8(text)) detail += std::string(" ") + utf8;
          Py_DECREF(text);
        }
      }
      Py_XDECREF(kind);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      PyErr_SetString(PyExc_RuntimeError, detail.c_str());
      return nullptr;
    }
    created.store(type, std::memory_order_release);
  }
  return created.load(std::memory_order_acquire);
}

}  // namespace bindings
