/*
 * Turns a method definition into a Python callable that carries its module's name.
 */
#include "bindings/fast_function.hpp"

namespace py = pybind11;

namespace bindings {

py::object make_module_function(py::module_& module, PyMethodDef& definition) {
  PyObject* made = PyCFunction_NewEx(&definition, nullptr, module.attr("__name__").ptr());
  if (made == nullptr) throw py::error_already_set();
  // `made` is already a new reference; borrowing it would leak one.
  return py::reinterpret_steal<py::object>(made);
}

}  // namespace bindings
