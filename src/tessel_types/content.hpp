#pragma once
// Content blocks: the pieces of conversation content (text, reasoning, inline images, tool calls,
// reasoning the provider withheld) that messages and tool results hold in order.
//
// JSON form: an object tagged by "type" ("text", "thinking", "image", "tool_use",
// "redacted_thinking"), the tag first
// in text; read and written through platform/json (to_text, to_value, from_value, ...). Inside an
// enclosing tagged record the tag may also be the alternative's index.

#include <optional>
#include <string>
#include <variant>

#include "platform/json/record.hpp"

namespace tessel_types {

// Where an image's bytes come from. A closed choice of one alternative today; kept as a choice so
// that its JSON form stays tagged.
struct ImageSource {
  // The bytes as base64 text with their media type, both stored unchanged and never decoded.
  struct Base64 {
    std::string media_type;
    std::string data;
    friend bool operator==(const Base64&, const Base64&) = default;
  };

  std::variant<Base64> value;

  ImageSource() = default;
  ImageSource(Base64 base64) : value(std::move(base64)) {}
  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The signature is opaque provider data; an empty signature is present and differs from none.
  struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct Image {
    ImageSource source;
    friend bool operator==(const Image&, const Image&) = default;
  };
  // A tool call the model asked for; `input` may be any JSON value, null included.
  struct ToolUse {
    std::string id;
    std::string name;
    platform::json::Value input;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  // Reasoning the provider withheld: opaque data that must go back to it unchanged, in its place
  // (the provider refuses the conversation otherwise). It is no reasoning text to show anyone.
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };

  // Alternatives in index order: the index stands for the tag inside enclosing tagged records.
  std::variant<Text, Thinking, Image, ToolUse, RedactedThinking> value;

  ContentBlock() = default;
  ContentBlock(Text text) : value(std::move(text)) {}
  ContentBlock(Thinking thinking) : value(std::move(thinking)) {}
  ContentBlock(Image image) : value(std::move(image)) {}
  ContentBlock(ToolUse tool_use) : value(std::move(tool_use)) {}
  ContentBlock(RedactedThinking redacted) : value(std::move(redacted)) {}
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

inline auto json_record(platform::json::Tag<ImageSource>) {
  namespace json = platform::json;
  using Base64 = ImageSource::Base64;
  return json::tagged<ImageSource>(
      "ImageSource", "type",
      json::alternative<Base64>("base64", "Base64", json::field("media_type", &Base64::media_type),
                                json::field("data", &Base64::data)));
}

inline auto json_record(platform::json::Tag<ContentBlock>) {
  namespace json = platform::json;
  using Block = ContentBlock;
  return json::tagged<Block>(
      "ContentBlock", "type", json::alternative<Block::Text>("text", "Text", json::field("text", &Block::Text::text)),
      json::alternative<Block::Thinking>("thinking", "Thinking", json::field("thinking", &Block::Thinking::thinking),
                                         json::field("signature", &Block::Thinking::signature)),
      json::alternative<Block::Image>("image", "Image", json::field("source", &Block::Image::source)),
      json::alternative<Block::ToolUse>("tool_use", "ToolUse", json::field("id", &Block::ToolUse::id),
                                        json::field("name", &Block::ToolUse::name),
                                        json::field("input", &Block::ToolUse::input)),
      json::alternative<Block::RedactedThinking>("redacted_thinking", "RedactedThinking",
                                                 json::field("data", &Block::RedactedThinking::data)));
}

}  // namespace tessel_types
