#pragma once
// The module function `from_json`: the Python objects of a JSON text, with every dict's keys in
// sorted order. The text is read straight from the characters of the str; where that way is not
// sure, the full JSON reader reads it, which gives the value or its exact error.

#include <pybind11/pybind11.h>

namespace bindings {

pybind11::object make_from_json(pybind11::module_& module);

}  // namespace bindings
