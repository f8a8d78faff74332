#pragma once
// One model call, provider-neutral: the conversation, the offered tools and the settings. The
// adapters turn a `ChatRequest` into their own wire body; nothing here has a JSON form of its own.
// Every record owns its data, so copying a request copies the whole conversation.
//
//   auto request = vantor::ChatRequestBuilder("claude-x")
//                      .messages({vantor::Message::System{"be brief"},
//                                 vantor::Message::User{{vantor::RequestContent::Text{"hi"}}}})
//                      .max_tokens(1024)
//                      .temperature(0.7f)
//                      .build();

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/thinking_level.hpp"

namespace vantor {

// A request's reasoning level is the core types' record, which the harness and the session store
// share with the adapters.
using ThinkingLevel = tessel_types::ThinkingLevel;

// Lets the records below take any of their alternatives implicitly, and nothing else.
using tessel_types::AlternativeOf;

// A part of a user or tool-result message.
struct RequestContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Base64Image {
    std::string media_type;  // the image's MIME type
    std::string data;        // base64 text, passed on unchanged
    friend bool operator==(const Base64Image&, const Base64Image&) = default;
  };
  struct ImageUrl {
    std::string url;
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  };
  using Value = std::variant<Text, Base64Image, ImageUrl>;

  template <AlternativeOf<Value> A>
  RequestContent(A&& alternative) : value(std::forward<A>(alternative)) {}
  friend bool operator==(const RequestContent&, const RequestContent&) = default;

  Value value;
};

// A part of an assistant message or of a model's answer.
struct ResponseContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    platform::json::Value input;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  // `signature` is the provider's integrity token, needed to send the reasoning back to it.
  struct Thinking {
    std::string text;
    std::optional<std::string> signature;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  // Reasoning the provider withheld, as opaque data it wants back unchanged in its place.
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  using Value = std::variant<Text, ToolUse, Thinking, RedactedThinking>;

  template <AlternativeOf<Value> A>
  ResponseContent(A&& alternative) : value(std::forward<A>(alternative)) {}
  friend bool operator==(const ResponseContent&, const ResponseContent&) = default;

  Value value;
};

struct Message {
  // Instructions; the adapters gather every system message, wherever it stands.
  struct System {
    std::string text;
    friend bool operator==(const System&, const System&) = default;
  };
  struct User {
    std::vector<RequestContent> content;
    friend bool operator==(const User&, const User&) = default;
  };
  // An earlier answer of the model, replayed as history.
  struct Assistant {
    std::vector<ResponseContent> content;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  // The result of one tool call, answering the tool use it names.
  struct ToolResult {
    std::string tool_use_id;
    std::vector<RequestContent> content;
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  using Value = std::variant<System, User, Assistant, ToolResult>;

  template <AlternativeOf<Value> A>
  Message(A&& alternative) : value(std::forward<A>(alternative)) {}
  friend bool operator==(const Message&, const Message&) = default;

  Value value;
};

struct ToolDef {
  std::string name;
  std::string description;
  platform::json::Value parameters;  // the arguments' JSON schema, passed on unchanged
  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

struct ToolChoice {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  // The model must call some tool.
  struct Required {
    friend bool operator==(const Required&, const Required&) = default;
  };
  // The model must call this tool.
  struct Tool {
    std::string name;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  using Value = std::variant<Auto, None, Required, Tool>;

  ToolChoice() = default;  // auto
  template <AlternativeOf<Value> A>
  ToolChoice(A&& alternative) : value(std::forward<A>(alternative)) {}
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;

  Value value;
};

// A structured-output request. The schema is not checked here.
class ResponseFormat {
 public:
  // The answer must be one JSON object.
  struct JsonObject {
    friend bool operator==(const JsonObject&, const JsonObject&) = default;
  };
  struct JsonSchema {
    std::string name;
    platform::json::Value schema;
    std::optional<bool> strict;
    friend bool operator==(const JsonSchema&, const JsonSchema&) = default;
  };
  using Value = std::variant<JsonObject, JsonSchema>;

  template <AlternativeOf<Value> A>
  ResponseFormat(A&& alternative) : value(std::forward<A>(alternative)) {}
  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;

  Value value;
};

// Provider-specific settings (top-k, seeds, penalties, a user id) are not here; they travel in
// each adapter's own extension record.
struct SamplingParams {
  std::uint32_t max_tokens = 0;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::vector<std::string> stop_sequences;
  friend bool operator==(const SamplingParams&, const SamplingParams&) = default;
};

struct ChatRequest {
  std::string model;
  std::vector<Message> messages;  // oldest first; system messages may stand anywhere
  std::vector<ToolDef> tools;
  ToolChoice tool_choice;
  SamplingParams sampling;
  std::optional<ResponseFormat> response_format;
  // Absent: the request says nothing about reasoning.
  std::optional<ThinkingLevel> thinking;
  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

// Starts from the model with no messages or tools, tool choice auto, and no response format,
// thinking level, temperature, top-p or stop sequences. Each setter replaces its field's earlier
// value and hands the builder on.
class ChatRequestBuilder {
 public:
  // Callers set their own limit; this one only keeps a forgotten setter from asking for nothing.
  static constexpr std::uint32_t kDefaultMaxTokens = 4096;

  explicit ChatRequestBuilder(std::string model);

  ChatRequestBuilder messages(std::vector<Message> messages) &&;
  ChatRequestBuilder tools(std::vector<ToolDef> tools) &&;
  ChatRequestBuilder tool_choice(ToolChoice choice) &&;
  ChatRequestBuilder response_format(ResponseFormat format) &&;
  ChatRequestBuilder max_tokens(std::uint32_t max_tokens) &&;
  ChatRequestBuilder temperature(float temperature) &&;
  ChatRequestBuilder top_p(float top_p) &&;
  ChatRequestBuilder thinking(ThinkingLevel level) &&;
  ChatRequest build() &&;

 private:
  ChatRequest request_;
};

}  // namespace vantor
