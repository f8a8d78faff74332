#pragma once
// Conversion between Python objects and JSON values, the one way every binding hands free-form
// data across: tool arguments and results, hook decisions, event payloads, context variables.
// Both directions need the interpreter lock; failures are raised as Python exceptions
// (pybind11::error_already_set, pybind11::value_error or pybind11::type_error).

#include <pybind11/pybind11.h>

#include "platform/json/value.hpp"

namespace bindings {

// None, bool (numpy's too), integers (or objects with an integer index), floats (finite only),
// str, bytes (as base64 text), list and dict with str keys; anything else is a TypeError.
// Lists and dicts nested 128 deep fail as the reader does.
platform::json::Value pyobject_to_value(pybind11::handle object);

// Objects become dicts whose keys come in the object's sorted order; unsigned integers from 2^63
// up become floats.
pybind11::object value_to_pyobject(const platform::json::Value& value);

}  // namespace bindings
