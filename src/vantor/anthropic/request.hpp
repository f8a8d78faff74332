/*
 * Holds the request body as plain structs and, further down, a json_record overload that binds
 * each one's members to JSON keys. Control reaches those overloads from the JSON writer: starting
 * at the whole request, it descends through messages and contents to blocks, and a tool result
 * leads back into contents. The types do not enforce which members belong together, such as a type
 * string and the optional fields that go with it, so the code that fills them must keep them in
 * step.
 */
#pragma once
// The body of one request to the Anthropic Messages API. These records are only written: the
// request conversion fills them and the sender writes them once as compact JSON
// (platform::json::to_text), members in declaration order, absent optional values and the empty
// lists marked below left out.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace vantor::anthropic {

// Declared ahead because the types are recursive: the content variant holds a vector of blocks,
// and a tool-result block holds that variant again. std::vector accepts an element type that is
// still incomplete, as long as it is completed before the vector's members are used.
struct AnthropicContentBlock;

// Untagged: the plain-text form (a JSON string) or the block-list form (a JSON array, possibly
// empty).
using AnthropicContentBlocks = std::variant<std::string, std::vector<AnthropicContentBlock>>;

// Presence of the object is the mark: default-constructed, it already writes {"type":"ephemeral"},
// and an unset optional writes no key.
struct AnthropicCacheControl {
  std::string type = "ephemeral";
};

// One struct serves both forms, told apart by a plain string, so type and the matching optionals
// must be set together. With "url" only url is set, giving {"type":"url","url":"..."}.
struct AnthropicImageSource {
  std::string type;                       // "base64" or "url"
  std::optional<std::string> media_type;  // with "base64"
  std::optional<std::string> data;        // with "base64"
  std::optional<std::string> url;         // with "url"
};

// Tagged by "type", written first.
struct AnthropicContentBlock {
  // Of the block kinds here only this one can carry a cache mark; the others have no member to put
  // it in.
  struct Text {
    std::string text;
    std::optional<AnthropicCacheControl> cache_control;
  };
  struct Image {
    AnthropicImageSource source;
  };
  // The input is held as a JSON value, so an object goes out as nested JSON and not as a quoted
  // string.
  struct ToolUse {
    std::string id;
    std::string name;
    platform::json::Value input;
  };
  // Answers the ToolUse block whose id equals tool_use_id. Its content takes either form, plain
  // text or a nested list of blocks.
  struct ToolResult {
    std::string tool_use_id;
    AnthropicContentBlocks content;
    std::optional<bool> is_error;  // the conversion writes only true
  };
  struct Thinking {
    std::string thinking;
    std::string signature;  // written even when empty
  };
  // Opaque to this client: the data must go back exactly as it was received.
  struct RedactedThinking {
    std::string data;
  };

  // The alternative held decides the "type" written, so no separate tag can disagree with it. A
  // new kind needs an entry both here and in the tagged description below. A default-constructed
  // block is an empty Text.
  std::variant<Text, Image, ToolUse, ToolResult, Thinking, RedactedThinking> value;
};

struct AnthropicWireMessage {
  std::string role;  // "user" or "assistant"
  AnthropicContentBlocks content;
};

struct AnthropicTool {
  std::string name;
  std::string description;
  platform::json::Value input_schema;
};

// Effort has no place here; it travels in AnthropicOutputConfig.
struct AnthropicThinkingConfig {
  std::string type;                            // "enabled" or "adaptive"
  std::optional<std::uint32_t> budget_tokens;  // with "enabled" only
};

// Setting this object with no effort inside still writes an empty {}, so leave the request's
// optional unset when there is nothing to say.
struct AnthropicOutputConfig {
  std::optional<std::string> effort;
};

struct AnthropicMetadata {
  std::optional<std::string> user_id;
};

struct AnthropicRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<AnthropicWireMessage> messages;  // left out when empty
  // Absent only when the optional is unset: an empty string or empty list held in it is still
  // written.
  std::optional<AnthropicContentBlocks> system;
  std::vector<AnthropicTool> tools;  // left out when empty
  // A JSON value, so a named tool comes out with its keys sorted: {"name":...,"type":"tool"}.
  std::optional<platform::json::Value> tool_choice;
  // Optional so that an explicit 0 differs from no setting: 0 is written, unset leaves the key
  // out.
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::vector<std::string> stop_sequences;  // left out when empty
  bool stream = false;
  std::optional<AnthropicThinkingConfig> thinking;
  std::optional<AnthropicOutputConfig> output_config;
  std::optional<AnthropicMetadata> metadata;
  std::optional<bool> disable_parallel_tool_use;
};

// ---- JSON forms

inline auto json_record(platform::json::Tag<AnthropicContentBlocks>) {
  // Nothing in the JSON names the form: the alternative held is written directly, as "hi" or as
  // [{"type":"text","text":"hi"}].
  return platform::json::untagged<AnthropicContentBlocks>("AnthropicContentBlocks");
}

inline auto json_record(platform::json::Tag<AnthropicCacheControl>) {
  namespace json = platform::json;
  return json::record<AnthropicCacheControl>("AnthropicCacheControl",
                                             json::field("type", &AnthropicCacheControl::type));
}

inline auto json_record(platform::json::Tag<AnthropicImageSource>) {
  namespace json = platform::json;
  using S = AnthropicImageSource;
  return json::record<S>("AnthropicImageSource", json::field("type", &S::type),
                         json::field("media_type", &S::media_type), json::field("data", &S::data),
                         json::field("url", &S::url));
}

inline auto json_record(platform::json::Tag<AnthropicContentBlock>) {
  namespace json = platform::json;
  using B = AnthropicContentBlock;
  // The first string of each alternative is the value written under "type". An unmarked text block
  // becomes {"type":"text","text":"hi"}.
  return json::tagged<B>(
      "AnthropicContentBlock", "type",
      json::alternative<B::Text>("text", "Text", json::field("text", &B::Text::text),
                                 json::field("cache_control", &B::Text::cache_control)),
      json::alternative<B::Image>("image", "Image", json::field("source", &B::Image::source)),
      json::alternative<B::ToolUse>("tool_use", "ToolUse", json::field("id", &B::ToolUse::id),
                                    json::field("name", &B::ToolUse::name), json::field("input", &B::ToolUse::input)),
      json::alternative<B::ToolResult>("tool_result", "ToolResult",
                                       json::field("tool_use_id", &B::ToolResult::tool_use_id),
                                       json::field("content", &B::ToolResult::content),
                                       json::field("is_error", &B::ToolResult::is_error)),
      json::alternative<B::Thinking>("thinking", "Thinking", json::field("thinking", &B::Thinking::thinking),
                                     json::field("signature", &B::Thinking::signature)),
      json::alternative<B::RedactedThinking>("redacted_thinking", "RedactedThinking",
                                             json::field("data", &B::RedactedThinking::data)));
}

inline auto json_record(platform::json::Tag<AnthropicWireMessage>) {
  namespace json = platform::json;
  return json::record<AnthropicWireMessage>("AnthropicWireMessage", json::field("role", &AnthropicWireMessage::role),
                                            json::field("content", &AnthropicWireMessage::content));
}

inline auto json_record(platform::json::Tag<AnthropicTool>) {
  namespace json = platform::json;
  // No field is optional here, so a tool without a description still sends "description":"".
  return json::record<AnthropicTool>("AnthropicTool", json::field("name", &AnthropicTool::name),
                                     json::field("description", &AnthropicTool::description),
                                     json::field("input_schema", &AnthropicTool::input_schema));
}

inline auto json_record(platform::json::Tag<AnthropicThinkingConfig>) {
  namespace json = platform::json;
  return json::record<AnthropicThinkingConfig>("AnthropicThinkingConfig",
                                               json::field("type", &AnthropicThinkingConfig::type),
                                               json::field("budget_tokens", &AnthropicThinkingConfig::budget_tokens));
}

inline auto json_record(platform::json::Tag<AnthropicOutputConfig>) {
  namespace json = platform::json;
  return json::record<AnthropicOutputConfig>("AnthropicOutputConfig",
                                             json::field("effort", &AnthropicOutputConfig::effort));
}

inline auto json_record(platform::json::Tag<AnthropicMetadata>) {
  namespace json = platform::json;
  return json::record<AnthropicMetadata>("AnthropicMetadata", json::field("user_id", &AnthropicMetadata::user_id));
}

inline auto json_record(platform::json::Tag<AnthropicRequest>) {
  namespace json = platform::json;
  using R = AnthropicRequest;
  // This list, not the struct, decides what is sent and in which order: a member added above
  // without a field here is silently left out. The vectors need omit_when_empty because, unlike
  // the optionals, they have no unset state and would go out as []. A request with only a model, a
  // limit of 100 and one message has the keys model, max_tokens, messages and stream, the last as
  // false.
  return json::record<R>(
      "AnthropicRequest", json::field("model", &R::model), json::field("max_tokens", &R::max_tokens),
      json::field("messages", &R::messages).omit_when_empty(), json::field("system", &R::system),
      json::field("tools", &R::tools).omit_when_empty(), json::field("tool_choice", &R::tool_choice),
      json::field("temperature", &R::temperature), json::field("top_p", &R::top_p), json::field("top_k", &R::top_k),
      json::field("stop_sequences", &R::stop_sequences).omit_when_empty(), json::field("stream", &R::stream),
      json::field("thinking", &R::thinking), json::field("output_config", &R::output_config),
      json::field("metadata", &R::metadata),
      json::field("disable_parallel_tool_use", &R::disable_parallel_tool_use));
}

}  // namespace vantor::anthropic
