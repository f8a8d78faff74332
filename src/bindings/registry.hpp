#pragma once
// What each registered row of the module provides: a function that makes the object to bind
// under the row's name on a given module object. Functions are made anew for every module
// object; classes return their process-wide type object, creating it the first time.

#include <pybind11/pybind11.h>

#include <concepts>

#include "bindings/held_refs.hpp"

namespace bindings {

using RowMaker = pybind11::object (*)(pybind11::module_& module);

// Makes a built-in function bound to `module`. `doc` starts with the text-signature block
// ("name(args)\n--\n\n") followed by the description; `extra` are further pybind11 attributes
// (the parameters' names, for example).
template <typename Function, typename... Extra>
pybind11::object make_function(pybind11::module_& module, const char* name, Function&& function,
                               const char* doc, const Extra&... extra) {
  pybind11::options options;
  options.disable_function_signatures();
  return pybind11::cpp_function(std::forward<Function>(function), pybind11::name(name),
                                pybind11::scope(module), pybind11::sibling(pybind11::none()), doc, extra...);
}

// The type object of a class registered before in this process, or a null object.
template <typename Cpp>
pybind11::object existing_class() {
  if (auto* info = pybind11::detail::get_type_info(typeid(Cpp))) {
    return pybind11::reinterpret_borrow<pybind11::object>(reinterpret_cast<PyObject*>(info->type));
  }
  return pybind11::object();
}

// Makes the class refuse to be called from Python, as the host does for types without a
// constructor, with TypeError "cannot create '{module}.{name}' instances; {made_by}" (what does
// make them); instances still come from C++. A null `made_by` keeps the text given before.
void forbid_construction(const pybind11::object& cls, const char* made_by);

// Closes every way Python has to make an instance of a bound class without its constructor:
// pybind11 would hand one out whose native part was never made (and make it from uninitialised
// storage at the first method call). `cls.__new__(cls, ...)` then either refuses with TypeError
// or, for a class Python constructs, makes the whole object as calling the class does; the
// generic `__new__` of its bases refuses it. A class with no constructor of its own is made
// unconstructible. Idempotent: the classes are shared by every module object.
void seal_instance_creation(const pybind11::object& cls);

// A class whose native part holds Python references (see held_refs.hpp).
template <typename Cpp>
concept HoldsPython = requires(const Cpp& wrapper) {
  { wrapper.held } -> std::convertible_to<const HeldRefs&>;
  { wrapper.sole_holder() } -> std::convertible_to<bool>;
};

// A new final class; one that holds Python references takes part in the cycle collector.
template <typename Cpp>
pybind11::class_<Cpp> final_class(pybind11::module_& module, const char* name, const char* doc) {
  if constexpr (HoldsPython<Cpp>) {
    return pybind11::class_<Cpp>(module, name, doc, pybind11::is_final(), collected_by_gc<Cpp>());
  } else {
    return pybind11::class_<Cpp>(module, name, doc, pybind11::is_final());
  }
}

// The type object of `name`, a final class that Python cannot construct (instances come from C++
// only; `made_by` says what makes them, see forbid_construction): made on first use, with
// `members(cls)` adding its methods and properties, and the same type object for every later
// module object.
template <typename Cpp, typename Members>
pybind11::object opaque_class(pybind11::module_& module, const char* name, const char* doc, const char* made_by,
                              Members&& members) {
  if (pybind11::object existing = existing_class<Cpp>()) return existing;
  pybind11::class_<Cpp> cls = final_class<Cpp>(module, name, doc);
  std::forward<Members>(members)(cls);
  forbid_construction(cls, made_by);
  return cls;
}
template <typename Cpp>
pybind11::object opaque_class(pybind11::module_& module, const char* name, const char* doc, const char* made_by) {
  return opaque_class<Cpp>(module, name, doc, made_by, [](pybind11::class_<Cpp>&) {});
}

}  // namespace bindings
