#pragma once
// The shared runtime as the Python layer reaches it.

#include "platform/runtime.hpp"

namespace bindings {

// The process-wide runtime, made by the first call that needs it. Called with the interpreter
// lock held. Also arms the interpreter-exit hook (python_thread.hpp).
platform::Runtime& runtime();

}  // namespace bindings
