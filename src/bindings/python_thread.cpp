#include "bindings/python_thread.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "platform/changes_under_way.hpp"
#include "platform/fork.hpp"
#include "platform/process.hpp"

namespace py = pybind11;

namespace bindings {
namespace {

using namespace std::chrono_literals;

// How long interpreter exit waits for threads that are running Python code of ours (tool and hook
// callbacks) to come out. Beyond it, exit goes on; such a thread stays parked by the interpreter.
constexpr auto kExitGrace = 2s;
// How long interpreter exit waits for changes of files under way (an edit of a large file) to
// end, rather than cutting them off with the process, and for the commands it ends to be gone.
constexpr auto kChangesGrace = 30s;

struct Entrance {
  std::mutex mutex;
  std::condition_variable left;
  // Closed by the exit hook and never opened again: what runs after it (an exit handler that
  // makes a reference, say) must not let threads back in while the interpreter goes away.
  bool open = true;
  int inside = 0;
  bool armed = false;  // guarded by the interpreter lock; stays set once the hook is registered
};

thread_local int t_inside = 0;  // how deep the calling thread is inside the entrance
thread_local int t_callbacks = 0;

Entrance& entrance() {
  static Entrance* made = [] {
    auto* made = new Entrance();  // never destroyed: threads consult it during exit
    // A forked child has only the forking thread: the parent's threads that were inside are not
    // there, and the child's exit would wait for them in vain.
    platform::hold_across_fork(made->mutex, [made] { made->inside = t_inside; });
    return made;
  }();
  return *made;
}

// Made as the module loads, not by the first thread that enters: a child forked while another
// thread made it would wait for ever at its own first callback.
[[maybe_unused]] const Entrance& kEntranceMadeAtLoad = entrance();

bool interpreter_running() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

void close_entrance_at_exit() {
  Entrance& gate = entrance();
  {
    std::lock_guard lock(gate.mutex);
    gate.open = false;
  }
  py::gil_scoped_release released;  // the threads inside need the lock to finish
  // The commands the agents started end as an abort ends them: none outlives the process.
  platform::process::end_children(platform::deadline_after(kChangesGrace));
  {
    std::unique_lock lock(gate.mutex);
    gate.left.wait_for(lock, kExitGrace, [&] { return gate.inside == 0; });
  }
  for (const auto& file : platform::finish_changes(platform::deadline_after(kChangesGrace))) {
    // Straight to the descriptor: Python's sys.stderr needs the lock, and may be gone by now.
    const std::string line = "korvo: exit stopped waiting after " + std::to_string(kChangesGrace.count()) +
                             " s for the change of " + file.string() +
                             " under way; the file may be left part-written\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace

namespace detail {

bool enter_python() {
  Entrance& gate = entrance();
  std::lock_guard lock(gate.mutex);
  if (!gate.open || !interpreter_running()) return false;
  ++gate.inside;
  ++t_inside;
  return true;
}

void leave_python() {
  Entrance& gate = entrance();
  bool last;
  {
    std::lock_guard lock(gate.mutex);
    last = --gate.inside == 0;
    --t_inside;
  }
  if (last) gate.left.notify_all();
}

namespace {

// The thread state of a thread that Python did not start, kept from its first entry until the
// thread ends. The interpreter counts the state as in use once more than the calls inside, so
// leaving a call keeps it; the thread's end gives that count back, which deletes the state, unless
// the interpreter is going or gone (its end deletes every state itself).
struct KeptThreadState {
  PyThreadState* state = nullptr;
  // Set when the thread's end has given the state back: an entry after that (from the destructor
  // of another of the thread's objects) gets a state for that call alone.
  bool ended = false;

  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() {
    ended = true;
    if (state == nullptr || !enter_python()) return;
    PyEval_RestoreThread(std::exchange(state, nullptr));
    PyGILState_Release(PyGILState_UNLOCKED);
    leave_python();
  }
};

thread_local KeptThreadState t_kept;

}  // namespace

bool keep_thread_state() {
  if (t_kept.ended || t_kept.state != nullptr) return true;
  if (PyGILState_GetThisThreadState() != nullptr) return false;
  PyGILState_Ensure();
  t_kept.state = PyEval_SaveThread();
  return true;
}

PyObject* enter_call_context(bool callback, bool ours) {
  // A call nested in one of the thread's own (a record logged by code a callback called) goes on
  // in the callback's context; a callback never does.
  if (!callback && (!ours || t_inside != 1)) return nullptr;
  PyObject* context = PyContext_New();
  if (context != nullptr && PyContext_Enter(context) == 0) return context;
  // Only memory can run out here: the call then runs in the thread's context.
  Py_XDECREF(context);
  PyErr_Clear();
  return nullptr;
}

int& callback_depth() { return t_callbacks; }

void leave_call_context(PyObject* context) {
  if (context == nullptr) return;
  // Dropping the context may finalize what the call left in it, which must not see an error the
  // call leaves pending.
  PyObject *kind, *value, *traceback;
  PyErr_Fetch(&kind, &value, &traceback);
  // Fails only when native code entered a context of its own and left it entered.
  if (PyContext_Exit(context) != 0) PyErr_WriteUnraisable(context);
  Py_DECREF(context);
  PyErr_Restore(kind, value, traceback);
}

}  // namespace detail

void arm_exit_guard() {
  Entrance& gate = entrance();
  if (gate.armed) return;
  py::module_::import("atexit").attr("register")(py::cpp_function(&close_entrance_at_exit));
  gate.armed = true;
}

bool python_available() {
  Entrance& gate = entrance();
  std::lock_guard lock(gate.mutex);
  return gate.open && interpreter_running();
}

PyRef::PyRef(py::object object) {
  arm_exit_guard();
  holder_ = std::make_shared<Holder>(object.release().ptr());
}

py::object PyRef::get() const {
  return holder_ && holder_->object ? py::reinterpret_borrow<py::object>(holder_->object) : py::none();
}

// `object` is read and changed under the interpreter lock only: the cycle collector may release it
// (HeldRefs) while this holder is being destroyed on a thread waiting for the lock.
PyRef::Holder::~Holder() {
  if (!python_available()) return;  // after shutdown the reference leaks
  if (PyGILState_Check()) {
    Py_CLEAR(object);
    return;
  }
  with_python([this] { Py_CLEAR(object); });
}

}  // namespace bindings
