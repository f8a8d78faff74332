#pragma once
// The offline session viewer in Python: `read_sessions(dir)` and `viewer_html()`.

#include <pybind11/pybind11.h>

namespace bindings {

pybind11::object make_read_sessions(pybind11::module_& module);
pybind11::object make_viewer_html(pybind11::module_& module);

}  // namespace bindings
