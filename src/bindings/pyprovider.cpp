/*
 * Turns arguments from Python into a configured adapter held by one opaque Python object. Both
 * create functions take the same path: they read the arguments in order, so the first bad one
 * decides the error, feed the given ones to the adapter's builder, and wrap what build() returns
 * in a PyProvider. The class function registers the Python type of that wrapper, which must have
 * happened before a create function's result can be converted to Python. No state is kept here
 * between calls.
 */
#include "bindings/pyprovider.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "bindings/arguments.hpp"
#include "bindings/registry.hpp"
#include "vantor/anthropic/client.hpp"
#include "vantor/openai/client.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

// A given, non-empty text; None, absence and "" all count as not given.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  // Returns a copy, so the caller may move the text out of the result while its own optional stays
  // as it was.
  if (text && !text->empty()) return text;
  return std::nullopt;
}

}  // namespace

py::object make_provider_class(py::module_& module) {
  // pybind11 refuses to register one C++ type twice, so a further call hands back the class made
  // earlier.
  if (py::object existing = existing_class<PyProvider>()) return existing;
  py::class_<PyProvider> cls(module, "Provider",
                             "An LLM provider made by create_anthropic_provider or create_openai_provider; "
                             "register it on a HarnessBuilder under a model pattern.");
  forbid_construction(cls, "they are made by create_anthropic_provider() or create_openai_provider()");
  return cls;
}

py::object make_create_anthropic_provider(py::module_& module) {
  return make_function(
      module, "create_anthropic_provider",
      [](py::handle api_key, py::handle base_url, py::handle messages_path) {
        std::string key(str_argument(api_key, "api_key"));
        const std::optional<std::string> base = optional_path_argument(base_url, "base_url");
        const std::optional<std::string> path = optional_path_argument(messages_path, "messages_path");
        vantor::anthropic::AnthropicProviderBuilder builder(std::move(key));
        // Each setter runs on the moved builder and its result is assigned back, so the next step
        // starts from it. With base_url "" non_empty gives nothing, the setter is skipped and the
        // builder's default stays.
        if (auto given = non_empty(base)) builder = std::move(builder).base_url(std::move(*given));
        if (auto given = non_empty(path)) builder = std::move(builder).messages_path(std::move(*given));
        return PyProvider{std::move(builder).build()};
      },
      R"(create_anthropic_provider(api_key, base_url=None, messages_path=None)
--

Create a provider for the Anthropic Messages API. `base_url` defaults to the service's public
endpoint and is used as given, the path going before its query; `messages_path` defaults to
"/v1/messages". An empty text counts as not given. Nothing is checked or sent until the first request.)",
      py::arg("api_key"), py::arg("base_url") = py::none(), py::arg("messages_path") = py::none());
}

py::object make_create_openai_provider(py::module_& module) {
  return make_function(
      module, "create_openai_provider",
      [](py::handle api_key, py::handle base_url, py::handle chat_path, py::handle thinking_scheme,
         py::handle parse_reasoning_content, py::handle tolerant_keepalive) {
        std::string key(str_argument(api_key, "api_key"));
        std::optional<std::string> base = optional_path_argument(base_url, "base_url");
        // None and "" stay distinct for this path, unlike messages_path above: None leaves the
        // setter uncalled, "" calls it with an empty path.
        std::optional<std::string> path = optional_path_argument(chat_path, "chat_path");
        const std::optional<std::string> scheme_text = optional_str_argument(thinking_scheme, "thinking_scheme");
        const bool parse_reasoning = bool_argument(parse_reasoning_content, "parse_reasoning_content");
        const bool tolerant = bool_argument(tolerant_keepalive, "tolerant_keepalive");
        // None becomes the empty text, so an absent scheme and "" take the same way through the
        // parser.
        auto scheme = vantor::openai::parse_thinking_scheme(scheme_text.value_or(""));
        // The parser reports a bad word as a value, not an exception; it becomes ValueError here,
        // before `scheme` is dereferenced below and before a builder exists.
        if (!scheme) throw py::value_error(scheme.error());

        vantor::openai::OpenAIProviderBuilder builder(std::move(key));
        if (auto given = non_empty(base)) builder = std::move(builder).base_url(std::move(*given));
        // A chat path given even as "" keeps the base URL exactly as it was given.
        if (path) builder = std::move(builder).chat_path(std::move(*path));
        // These three settings are applied on every call, since each has a value by now even when
        // the caller gave none.
        return PyProvider{std::move(builder)
                              .parse_reasoning_content(parse_reasoning)
                              .tolerant_keepalive(tolerant)
                              .thinking_scheme(*scheme)
                              .build()};
      },
      R"(create_openai_provider(api_key, base_url=None, chat_path=None, thinking_scheme=None, parse_reasoning_content=True, tolerant_keepalive=True)
--

Create a provider for an OpenAI-compatible chat-completions endpoint. `base_url` defaults to
OpenAI's public endpoint; without `chat_path` its trailing slashes and one trailing "/v1" are
cut, so that the default chat path "/v1/chat/completions" does not repeat the version. The path
goes before a query of `base_url`, which is sent as given.
`thinking_scheme` is "none" (default), "reasoning_effort" or "thinking_toggle", in any letter
case; anything else raises ValueError. `parse_reasoning_content` reads the reasoning text some
vendors send; `tolerant_keepalive` skips stream data that is not a chunk.)",
      py::arg("api_key"), py::arg("base_url") = py::none(), py::arg("chat_path") = py::none(),
      py::arg("thinking_scheme") = py::none(), py::arg("parse_reasoning_content") = true,
      py::arg("tolerant_keepalive") = true);
}

}  // namespace bindings
