#include "bindings/pyloop.hpp"

#include <mutex>

#include "bindings/arguments.hpp"
#include "bindings/registry.hpp"
#include "platform/fork.hpp"

namespace py = pybind11;

namespace bindings {
namespace {

// The registered loop: one strong reference for the life of the process. The lock only guards
// the slot; no Python code runs while it is held (dropping the old object or calling into the
// loop could switch threads, and a thread waiting for this lock while holding the interpreter
// lock would then wait for ever).
struct Registry {
  std::mutex mutex;
  PyObject* loop = nullptr;
};

Registry& registry() {
  static Registry* made = [] {
    auto* made = new Registry();  // never destroyed: the reference lives until exit
    // A loop registered in a parent process runs on a thread of the parent: in a forked child
    // nothing runs it, and a coroutine handed to it would be waited for for ever. The child starts
    // with no loop (the reference is kept, not released: no Python code may run inside fork()).
    platform::hold_across_fork(made->mutex, [made] { made->loop = nullptr; });
    return made;
  }();
  return *made;
}

// Made as the module loads: a child forked while another thread made it would wait for ever at
// its own first async callback.
[[maybe_unused]] const Registry& kRegistryMadeAtLoad = registry();

// A Python bool or a numpy boolean scalar; anything else is refused with TypeError.
bool strict_bool(const py::handle& value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (is_numpy_bool(value.ptr())) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
  const std::string name = type_name(value.ptr());
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bool'", name.c_str());
  throw py::error_already_set();
}

constexpr const char* kSetEventLoopDoc =
    "set_event_loop(loop_obj)\n--\n\n"
    "Register the user's asyncio event loop for async callback scheduling.\n\n"
    "When a loop is registered and running, the coroutines of `async def` tool, hook and budget callbacks "
    "are scheduled onto it with `asyncio.run_coroutine_threadsafe` instead of being run by `asyncio.run()` "
    "on a throwaway loop, so that callbacks can share loop-bound resources (sessions, locks, queues) with "
    "the caller.\n\n"
    "The loop must be running on another thread than the one that waits for the SDK; otherwise the waiting "
    "thread waits for a result that the loop can never produce, and the call deadlocks.";

}  // namespace

void set_event_loop(py::object loop_obj) {
  PyObject* previous;
  {
    std::lock_guard lock(registry().mutex);
    previous = registry().loop;
    registry().loop = loop_obj.release().ptr();
  }
  Py_XDECREF(previous);  // after unlocking: dropping it may run Python code
}

py::object make_set_event_loop(py::module_& module) {
  return make_function(
      module, "set_event_loop", [](py::object loop_obj) { set_event_loop(std::move(loop_obj)); }, kSetEventLoopDoc,
      py::arg("loop_obj"));
}

py::object run_coro(py::object coro) {
  py::module_ asyncio = py::module_::import("asyncio");
  py::object loop;
  {
    std::lock_guard lock(registry().mutex);
    if (registry().loop != nullptr) loop = py::reinterpret_borrow<py::object>(registry().loop);
  }
  if (loop && strict_bool(loop.attr("is_running")())) {
    py::object future = asyncio.attr("run_coroutine_threadsafe")(coro, loop);
    return future.attr("result")();
  }
  return asyncio.attr("run")(coro);
}

}  // namespace bindings
