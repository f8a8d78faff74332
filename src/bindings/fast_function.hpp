#pragma once
// Module functions the interpreter calls straight (vectorcall, without pybind11's dispatch), for
// the ones whose every call counts: `to_json` and `from_json`.

#include <pybind11/pybind11.h>

#include <exception>
#include <new>

namespace bindings {

// The one argument of a module function called straight by the interpreter (positional or by
// keyword `name`), or null with a TypeError set. A general binding's dispatch would cost as much
// as converting a small document.
inline PyObject* only_argument(const char* function, const char* name, PyObject* const* args, Py_ssize_t count,
                               PyObject* keywords) {
  const Py_ssize_t named = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
  if (count + named != 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", function, count + named);
    return nullptr;
  }
  if (named == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(keywords, 0), name) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                 PyTuple_GET_ITEM(keywords, 0));
    return nullptr;
  }
  return args[0];
}

// Runs `body` with C++ failures raised as the Python exceptions they stand for.
template <class Body>
PyObject* raising(Body&& body) {
  try {
    return body();
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (const pybind11::builtin_exception& error) {
    error.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

// The built-in function of `definition`, bound to `module`. `definition` lives as long as the
// process.
pybind11::object make_module_function(pybind11::module_& module, PyMethodDef& definition);

}  // namespace bindings
