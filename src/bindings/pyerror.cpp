#include "bindings/pyerror.hpp"

#include "bindings/module.hpp"
#include "bindings/python_thread.hpp"

namespace bindings {

std::string panic_payload_to_string(const std::exception_ptr& payload) { return platform::panic_text(payload); }

pybind11::error_already_set python_error(PyObject* type, std::string_view text) {
  // Failing, the decoding leaves its own error (memory) pending, and that is what is raised.
  if (PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  return pybind11::error_already_set();
}

void raise_native_panic(const std::string& text) {
  PyObject* type = native_panic_error_type();
  if (type == nullptr) throw pybind11::error_already_set();  // the type's creation failed and said why
  throw python_error(type, text);
}

void raise_runtime_error(const std::string& text) { throw python_error(PyExc_RuntimeError, text); }

namespace detail {

void refuse_on_runtime_thread() {
  if (platform::is_runtime_thread() && !inside_callback()) {
    raise_native_panic(
        "cannot block on the shared runtime from a thread that is driving it (a runtime task thread, or a thread "
        "already waiting in a blocking call)");
  }
}

}  // namespace detail

bool signal_raised() {
  // Through the entrance that callbacks take: once the interpreter is going away (a daemon thread
  // waiting while the main thread exits) there is no interpreter to ask, and no signal to see.
  bool raised = false;
  with_python([&raised] { raised = PyErr_CheckSignals() != 0; });
  return raised;
}

}  // namespace bindings
