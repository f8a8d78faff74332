/*
 * Turns Python arguments into the two kinds of structured-output request and wraps each as a value
 * in an opaque Python object. The schema path converts the name, then the strictness, then the
 * schema, so with several bad arguments the first in that order decides which exception is raised.
 * The schema-free path takes no input at all. Nothing is sent from here: the object only carries
 * the request until a harness builder reads it.
 */
#include "bindings/pyformat.hpp"

#include "bindings/arguments.hpp"
#include "bindings/registry.hpp"
#include "bindings/value_conv.hpp"
#include "platform/json/json.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

py::object create_json_schema_format(py::handle name, py::handle schema, py::handle strict) {
  std::string schema_name(str_argument(name, "name"));
  // Stays empty for None, so that "not given" remains distinct from an explicit False.
  std::optional<bool> strictness;
  if (!strict.is_none()) strictness = bool_argument(strict, "strict");
  platform::json::Value value;
  // A str is read as JSON text, never as a value of its own: '{"type": "object"}' becomes an
  // object, while 'object' does not parse and raises ValueError. A dict skips the parser and is
  // converted member by member. Neither way checks that the result is a valid JSON Schema.
  if (PyUnicode_Check(schema.ptr())) {
    auto parsed = platform::json::parse(utf8_text(schema));
    if (!parsed) throw py::value_error("invalid JSON schema string: " + parsed.error().message());
    value = std::move(*parsed);
  } else {
    value = pyobject_to_value(schema);
  }
  return py::cast(PyResponseFormat{vantor::ResponseFormat::JsonSchema{std::move(schema_name), std::move(value), strictness}});
}

}  // namespace

py::object make_response_format_class(py::module_& module) {
  return opaque_class<PyResponseFormat>(
      module, "ResponseFormat",
      "A structured-output request, made by create_json_object_format or "
      "create_json_schema_format; hand it to HarnessBuilder.response_format.",
      "they are made by create_json_object_format() or create_json_schema_format()");
}

py::object make_create_json_object_format(py::module_& module) {
  return make_function(
      module, "create_json_object_format",
      [] { return py::cast(PyResponseFormat{vantor::ResponseFormat::JsonObject{}}); },
      "create_json_object_format()\n--\n\nAsk the model for one JSON object.");
}

py::object make_create_json_schema_format(py::module_& module) {
  return make_function(module, "create_json_schema_format", &create_json_schema_format,
                       "create_json_schema_format(name, schema, strict=None)\n--\n\n"
                       "Ask the model for JSON following `schema` (JSON text, or a value that converts to JSON) "
                       "under `name`; `strict` None leaves strictness to the provider.",
                       py::arg("name"), py::arg("schema"), py::arg("strict") = py::none());
}

}  // namespace bindings
