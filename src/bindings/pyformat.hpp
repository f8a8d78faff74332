#pragma once
// Structured output from Python: the opaque class `ResponseFormat` and its two factories.

#include <pybind11/pybind11.h>

#include "vantor/types/request.hpp"

namespace bindings {

// Backs `korvo.ResponseFormat`: one value, copied out by the builder.
struct PyResponseFormat {
  vantor::ResponseFormat format;
};

pybind11::object make_response_format_class(pybind11::module_& module);
pybind11::object make_create_json_object_format(pybind11::module_& module);
pybind11::object make_create_json_schema_format(pybind11::module_& module);

}  // namespace bindings
