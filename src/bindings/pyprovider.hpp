#pragma once
// LLM providers in Python: the opaque class `Provider` and its two constructors,
// `create_anthropic_provider` and `create_openai_provider`.

#include <pybind11/pybind11.h>

#include <memory>

#include "vantor/provider.hpp"

namespace bindings {

// Backs `korvo.Provider`: one shared handle on an adapter, shared by every registration of the
// object. Not constructible from Python.
struct PyProvider {
  std::shared_ptr<const vantor::Provider> provider;
};

pybind11::object make_provider_class(pybind11::module_& module);
pybind11::object make_create_openai_provider(pybind11::module_& module);
pybind11::object make_create_anthropic_provider(pybind11::module_& module);

}  // namespace bindings
