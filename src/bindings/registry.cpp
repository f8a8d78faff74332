#include "bindings/registry.hpp"

#include <string>
#include <unordered_map>

namespace py = pybind11;

namespace bindings {

namespace {

// The constructor slot of a class that Python constructs: the same allocation as its base's, but
// a slot of its own, so that the host refuses `base.__new__(cls)` and `object.__new__(cls)` as
// unsafe, which it does for a class whose slot differs from the one being called.
PyObject* new_through_own_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return type->tp_base->tp_new(type, args, kwargs);
}

PyTypeObject* type_of(const py::object& cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }

// What makes the instances of each class that Python cannot construct, for its refusal. Written
// and read with the interpreter lock held; the classes, and so the texts, live for the process.
std::unordered_map<const PyTypeObject*, std::string>& made_by_of_class() {
  static auto* texts = new std::unordered_map<const PyTypeObject*, std::string>();
  return *texts;
}

std::string cannot_create(const PyTypeObject* type) {
  std::string text = "cannot create '" + std::string(type->tp_name) + "' instances";
  const auto& texts = made_by_of_class();
  if (auto found = texts.find(type); found != texts.end()) text += "; " + found->second;
  return text;
}

// The constructor slot of a class that Python cannot construct: the host's own refusal for a class
// without one names the class alone.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, cannot_create(type).c_str());
  return nullptr;
}

// Puts `__new__` straight into the class's dictionary: assigning the attribute would also replace
// the constructor slot with one that calls it.
void set_new(PyTypeObject* type, py::cpp_function new_function) {
  py::object wrapped = py::reinterpret_steal<py::object>(PyStaticMethod_New(new_function.ptr()));
  if (!wrapped || PyDict_SetItemString(type->tp_dict, "__new__", wrapped.ptr()) != 0) throw py::error_already_set();
  PyType_Modified(type);
}

}  // namespace

void forbid_construction(const py::object& cls, const char* made_by) {
  PyTypeObject* type = type_of(cls);
  if (made_by != nullptr) made_by_of_class()[type] = made_by;
  type->tp_new = refuse_new;
  PyType_Modified(type);
}

void seal_instance_creation(const py::object& cls) {
  PyTypeObject* type = type_of(cls);
  if (py::detail::get_type_info(type) == nullptr) return;  // not a bound class
  // A constructor is an `__init__` bound in the class itself; a class without one has only the
  // host's slot wrapper of pybind11's refusing initialiser there.
  PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__");
  const bool constructible = type->tp_new != nullptr && type->tp_new != refuse_new && init != nullptr &&
                             Py_TYPE(init) != &PyWrapperDescr_Type;
  if (constructible) {
    type->tp_new = new_through_own_slot;
    set_new(type, py::cpp_function(
                      [type](py::handle given, const py::args& args, const py::kwargs& kwargs) -> py::object {
                        if (given.ptr() != reinterpret_cast<PyObject*>(type)) {
                          throw py::type_error(std::string(type->tp_name) + ".__new__(X): X must be " +
                                               type->tp_name);
                        }
                        return py::reinterpret_borrow<py::object>(given)(*args, **kwargs);
                      },
                      py::name("__new__")));
    return;
  }
  forbid_construction(cls, nullptr);
  set_new(type, py::cpp_function(
                    [type](py::handle, const py::args&, const py::kwargs&) -> py::object {
                      throw py::type_error(cannot_create(type));
                    },
                    py::name("__new__")));
}

}  // namespace bindings
