#pragma once
// Content blocks: the pieces of conversation content (text, reasoning, inline images, tool calls)
// that messages and tool results hold in order.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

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
    nlohmann::json input;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };

  // Alternatives in index order: the index stands for the tag inside enclosing tagged records.
  std::variant<Text, Thinking, Image, ToolUse> value;

  ContentBlock() = default;
  ContentBlock(Text text) : value(std::move(text)) {}
  ContentBlock(Thinking thinking) : value(std::move(thinking)) {}
  ContentBlock(Image image) : value(std::move(image)) {}
  ContentBlock(ToolUse tool_use) : value(std::move(tool_use)) {}
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

}  // namespace tessel_types
