#pragma once
// The module frame: the definition handed to the host, and the execution step that registers
// every function and class, in a fixed order, on each new module object.

#include <Python.h>

namespace bindings {

// The multi-phase definition of module "korvo" (one execution slot).
PyObject* module_definition();

// The process-wide `korvo.NativePanicError` type (a borrowed reference), created on first use.
PyObject* native_panic_error_type();

}  // namespace bindings
