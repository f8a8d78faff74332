#include <Python.h>

#include "bindings/module.hpp"

// The only symbol the shared object exports.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_korvo(void) {
  return bindings::module_definition();
}
