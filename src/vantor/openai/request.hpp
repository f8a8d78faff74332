#pragma once
// The body of one chat-completions call, with the messages of the response records. The body is
// turned into a JSON value, so every object in it is written with its keys in ascending byte
// order; the fields below are in the record's own order, not the wire's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "vantor/openai/response.hpp"

namespace vantor::openai {

struct OaiStreamOptions {
  bool include_usage = true;  // the endpoint then reports usage at the end of the stream
};

struct OaiFunction {
  std::string name;
  std::string description;  // written also when empty
  platform::json::Value parameters;
};

struct OaiTool {
  std::string type = "function";
  OaiFunction function;
};

struct OaiJsonSchema {
  std::string name;
  platform::json::Value schema;
  std::optional<bool> strict;
};

// {"type":"json_object"}, or {"type":"json_schema","json_schema":{...}}.
struct OaiResponseFormat {
  std::string type;
  std::optional<OaiJsonSchema> json_schema;
};

struct OaiRequest {
  std::string model;
  std::vector<OaiMessage> messages;
  std::vector<OaiTool> tools;  // left out when empty
  // "auto", "none", "required", or {"function":{"name":...},"type":"function"}; only with tools.
  std::optional<platform::json::Value> tool_choice;
  std::optional<float> temperature;
  std::uint32_t max_tokens = 0;
  std::optional<float> top_p;
  std::vector<std::string> stop;  // left out when empty
  bool stream = false;
  std::optional<OaiStreamOptions> stream_options;  // only when streaming
  std::optional<std::uint64_t> seed;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<std::string> user;
  std::optional<std::string> reasoning_effort;
  std::optional<OaiResponseFormat> response_format;
};

inline auto json_record(platform::json::Tag<OaiStreamOptions>) {
  namespace json = platform::json;
  return json::record<OaiStreamOptions>("OaiStreamOptions",
                                        json::field("include_usage", &OaiStreamOptions::include_usage));
}

inline auto json_record(platform::json::Tag<OaiFunction>) {
  namespace json = platform::json;
  return json::record<OaiFunction>("OaiFunction", json::field("name", &OaiFunction::name),
                                   json::field("description", &OaiFunction::description),
                                   json::field("parameters", &OaiFunction::parameters));
}

inline auto json_record(platform::json::Tag<OaiTool>) {
  namespace json = platform::json;
  return json::record<OaiTool>("OaiTool", json::field("type", &OaiTool::type),
                               json::field("function", &OaiTool::function));
}

inline auto json_record(platform::json::Tag<OaiJsonSchema>) {
  namespace json = platform::json;
  return json::record<OaiJsonSchema>("OaiJsonSchema", json::field("name", &OaiJsonSchema::name),
                                     json::field("schema", &OaiJsonSchema::schema),
                                     json::field("strict", &OaiJsonSchema::strict));
}

inline auto json_record(platform::json::Tag<OaiResponseFormat>) {
  namespace json = platform::json;
  return json::record<OaiResponseFormat>("OaiResponseFormat", json::field("type", &OaiResponseFormat::type),
                                         json::field("json_schema", &OaiResponseFormat::json_schema));
}

inline auto json_record(platform::json::Tag<OaiRequest>) {
  namespace json = platform::json;
  using R = OaiRequest;
  return json::record<R>(
      "OaiRequest", json::field("model", &R::model), json::field("messages", &R::messages),
      json::field("tools", &R::tools).omit_when_empty(), json::field("tool_choice", &R::tool_choice),
      json::field("temperature", &R::temperature), json::field("max_tokens", &R::max_tokens),
      json::field("top_p", &R::top_p), json::field("stop", &R::stop).omit_when_empty(),
      json::field("stream", &R::stream), json::field("stream_options", &R::stream_options),
      json::field("seed", &R::seed), json::field("frequency_penalty", &R::frequency_penalty),
      json::field("presence_penalty", &R::presence_penalty), json::field("user", &R::user),
      json::field("reasoning_effort", &R::reasoning_effort), json::field("response_format", &R::response_format));
}

}  // namespace vantor::openai
