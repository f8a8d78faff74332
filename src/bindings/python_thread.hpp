#pragma once
// Entering Python from threads that Python did not start (runtime tasks, the blocking pool), and
// holding Python objects in core code that may outlive the interpreter.
//
// At interpreter exit a hook (armed by the first use of the runtime or of a PyRef) closes the
// entrance, ends the commands under way (platform::process::end_children) and waits until they
// are gone, waits briefly for the threads inside Python to come out, and from then on nothing
// enters Python from those threads and no reference is released: a detached task that ends
// after the interpreter has shut down leaks its objects instead of touching freed state. It then
// lets the changes of files under way end (platform::finish_changes), refusing new ones, so that
// the end of the process cuts none of them; when it stops waiting for one, it says so on stderr.
//
//   bindings::PyRef callable(py_callable);                // made with the interpreter lock held
//   platform::spawn_blocking([callable] {
//     bool ran = bindings::with_python([&] { callable.get()(); });
//     if (!ran) { /* the interpreter is shutting down */ }
//   });

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>

#include "platform/forced_unwind.hpp"

namespace bindings {

namespace detail {
// Registers the calling thread as entering Python; false when the interpreter is shutting down
// or gone. Every true answer is paired with leave_python().
bool enter_python();
void leave_python();
// Gives a thread that Python did not start a thread state of its own for the rest of its life,
// the first time it enters Python; false on a thread that Python started (it has its own). Called
// between enter_python() and leave_python().
bool keep_thread_state();
// A new, empty contextvars context entered for one call: always for a callback (`callback`), else
// on a thread that Python did not start (`ours`) when the call is not nested in another of the
// thread's, as that thread's state, and the context it holds, live on from call to call. Null when
// the thread's current context stays. Needs the interpreter lock.
PyObject* enter_call_context(bool callback, bool ours);
// Leaves and drops what enter_call_context gave (null: nothing). Needs the interpreter lock.
void leave_call_context(PyObject* context);
// How many calls of a user's callable (with_python_callback) the Python code that the calling
// thread runs now is inside.
int& callback_depth();
}  // namespace detail

// Whether the calling thread runs a user's callable: its caller waits for it, as a judge's waits
// on the blocking pool, so a blocking call it makes runs its work there, nested, even where the
// thread drives the runtime (a pricing callback, a step builder).
inline bool inside_callback() { return detail::callback_depth() > 0; }

// Arms the exit hook for the running interpreter (idempotent). Needs the interpreter lock. Once
// the hook has closed the entrance it stays closed for the life of the process: arming again
// does nothing.
void arm_exit_guard();

// Whether threads may still enter Python (the exit hook has not closed the entrance).
bool python_available();

// Runs `work` with the interpreter lock taken on the calling thread (any thread, also one that
// holds the lock already). False, without running it, when the interpreter is shutting down.
// On a thread that Python did not start, the outermost call runs in a fresh contextvars context,
// as on a thread state of its own; a thread that Python started keeps its current context.
//
// A thread of ours keeps the thread state it was given on its first entry until it ends, rather
// than having one made and deleted around every call: the interpreter makes and deletes them
// under a process-wide lock of its own, without the interpreter lock, and a process forked while
// that lock is held waits for it for ever in the child.
template <typename Work>
bool with_python(Work&& work);

// with_python for a call of a user's callable (a tool, hook, judge, executor, pricing, budget or
// step-builder callback, with its coroutine and the reading of its answer): the work always runs in
// a new, empty contextvars context, left when it ends, on any thread and however nested. What the
// callable sets in its context (a ContextVar, the decimal context) so never reaches the caller
// whose thread runs it (a blocking call driven from another Python thread, or from inside another
// callback), nor the next callable on that thread; and it never finds what they set.
template <typename Work>
bool with_python_callback(Work&& work);

namespace detail {
template <typename Work>
KORVO_LETS_FORCED_UNWIND_THROUGH bool with_python_in(bool callback, Work& work) {
  if (!detail::enter_python()) return false;
  const bool ours = detail::keep_thread_state();
  PyGILState_STATE state = PyGILState_Ensure();
  // Counts the callbacks the innermost Python code on this thread runs in: code entered otherwise
  // (a logging handler, say), even under a callback, is in none.
  struct Depth {
    int saved;
    ~Depth() { callback_depth() = saved; }
  } depth{callback_depth()};
  callback_depth() = callback ? depth.saved + 1 : 0;
  PyObject* context = detail::enter_call_context(callback, ours);
  try {
    work();
    // Inside the try: dropping the context may run finalizers, where the interpreter may end the
    // thread.
    detail::leave_call_context(context);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // The interpreter is ending this thread while it waits for the lock: it holds no lock to
    // give back and must not touch Python again.
    detail::leave_python();
    throw;
#endif
  } catch (...) {
    detail::leave_call_context(context);
    PyGILState_Release(state);
    detail::leave_python();
    throw;
  }
  PyGILState_Release(state);
  detail::leave_python();
  return true;
}
}  // namespace detail

template <typename Work>
bool with_python(Work&& work) {
  return detail::with_python_in(false, work);
}

template <typename Work>
bool with_python_callback(Work&& work) {
  return detail::with_python_in(true, work);
}

class HeldRefs;

// A strong reference to a Python object that any thread may copy and drop: copies share one
// reference, and the last one releases it with the interpreter lock (taken when needed), or
// leaks it once the interpreter is shutting down. The cycle collector may take the reference
// away (see HeldRefs); get() then gives None.
class PyRef {
 public:
  PyRef() = default;
  // Needs the interpreter lock.
  explicit PyRef(pybind11::object object);

  // A new reference to the object, None once released. Needs the interpreter lock.
  pybind11::object get() const;
  PyObject* ptr() const { return holder_ ? holder_->object : nullptr; }
  explicit operator bool() const { return holder_ != nullptr; }

 private:
  friend class HeldRefs;
  struct Holder {
    explicit Holder(PyObject* owned) : object(owned) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder();
    PyObject* object;  // changed under the interpreter lock only
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace bindings
