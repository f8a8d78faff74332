#pragma once
// The module function `to_json`: compact JSON text of a Python object, with every dict's keys in
// sorted order, as `pyobject_to_value` would convert it. The common plain objects are written
// straight into the characters of the str returned; anything else is converted the general way,
// which raises the exact error of each rule.

#include <pybind11/pybind11.h>

namespace bindings {

pybind11::object make_to_json(pybind11::module_& module);

}  // namespace bindings
