#include "bindings/pyagent.hpp"

#include "bindings/python_thread.hpp"

namespace bindings {

platform::Runtime& runtime() {
  // Callers hold the interpreter lock, so two makers never race here; making the runtime starts
  // no thread and never needs the lock.
  arm_exit_guard();
  return platform::Runtime::get();
}

}  // namespace bindings
