#pragma once
// What the Anthropic Messages API sends back: a complete reply (`AnthropicResponse`, also the
// "message" of a stream's message_start event) and the body of a refused call
// (`AnthropicErrorResponse`). Only read (platform::json::from_text): keys not listed are skipped,
// a listed key given twice fails, a null reads as a missing key wherever a key may be missing
// (services write null for a field they leave out), and every failure is the JSON reader's error
// text.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "vantor/stream_count.hpp"

namespace vantor::anthropic {

struct AnthropicOutputTokensDetails {
  std::uint32_t thinking_tokens = 0;
};

struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
  AnthropicOutputTokensDetails output_tokens_details;
};

// Tagged by "type", which may stand anywhere in the block. No block type outside these four is
// read: an unknown one fails the whole reply.
struct AnthropicResponseBlock {
  struct Text {
    std::string text;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    platform::json::Value input;  // any JSON value, null included
  };
  struct Thinking {
    std::string thinking;
    std::string signature;  // empty when the key is missing; the conversion treats empty as none
  };
  struct RedactedThinking {
    std::string data;
  };

  std::variant<Text, ToolUse, Thinking, RedactedThinking> value;
};

struct AnthropicResponse {
  std::string id;
  std::string type;  // not used
  std::string role;  // not used
  std::string model;
  std::vector<AnthropicResponseBlock> content;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;  // not used
  AnthropicUsage usage;
};

struct AnthropicErrorBody {
  std::string type;
  std::string message;
};

struct AnthropicErrorResponse {
  std::string type;
  AnthropicErrorBody error;
};

// ---- JSON forms

inline auto json_record(platform::json::Tag<AnthropicOutputTokensDetails>) {
  namespace json = platform::json;
  return json::record<AnthropicOutputTokensDetails>(
      "AnthropicOutputTokensDetails",
      json::field("thinking_tokens", &AnthropicOutputTokensDetails::thinking_tokens).or_default().null_as_missing());
}

// The usage inside a stream may leave out either count (the service documents a message_delta's
// with the output count alone; compatible servers and proxies leave out more): `Defaulted` there,
// a missing count, or one no count can be, being no count (0); in a complete reply both counts
// are `Required`.
inline auto usage_record(platform::json::Presence counts) {
  namespace json = platform::json;
  using U = AnthropicUsage;
  auto input = json::field("input_tokens", &U::input_tokens);
  auto output = json::field("output_tokens", &U::output_tokens);
  auto cache_creation = json::field("cache_creation_input_tokens", &U::cache_creation_input_tokens).or_default().null_as_missing();
  auto cache_read = json::field("cache_read_input_tokens", &U::cache_read_input_tokens).or_default().null_as_missing();
  if (counts == json::Presence::Defaulted) {
    input = input.or_default().null_as_missing().read_with(&read_stream_count);
    output = output.or_default().null_as_missing().read_with(&read_stream_count);
    cache_creation = cache_creation.read_with(&read_stream_count);
    cache_read = cache_read.read_with(&read_stream_count);
  }
  return json::record<U>(
      "AnthropicUsage", input, output, cache_creation, cache_read,
      json::field("output_tokens_details", &U::output_tokens_details).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<AnthropicUsage>) {
  return usage_record(platform::json::Presence::Required);
}

// The four block kinds, shared with the block record of the stream (which also takes unknown
// kinds).
inline auto response_block_alternatives() {
  namespace json = platform::json;
  using B = AnthropicResponseBlock;
  return std::make_tuple(
      json::alternative<B::Text>("text", "Text", json::field("text", &B::Text::text)),
      json::alternative<B::ToolUse>("tool_use", "ToolUse", json::field("id", &B::ToolUse::id),
                                    json::field("name", &B::ToolUse::name), json::field("input", &B::ToolUse::input)),
      json::alternative<B::Thinking>("thinking", "Thinking", json::field("thinking", &B::Thinking::thinking),
                                     json::field("signature", &B::Thinking::signature).or_default().null_as_missing()),
      json::alternative<B::RedactedThinking>("redacted_thinking", "RedactedThinking",
                                             json::field("data", &B::RedactedThinking::data)));
}

inline auto json_record(platform::json::Tag<AnthropicResponseBlock>) {
  return std::apply(
      [](auto... alternatives) {
        return platform::json::tagged<AnthropicResponseBlock>("AnthropicResponseBlock", "type", alternatives...);
      },
      response_block_alternatives());
}

// A stream's usage, read by `usage_record(Presence::Defaulted)` (stream.cpp).
bool read_stream_usage(platform::json::Input& in, AnthropicUsage& usage);

// The message that opens a stream may come without its usage, or with a usage that leaves out
// counts (all counts then 0): `Defaulted` there; a complete reply must carry it whole.
inline auto response_record(platform::json::Presence usage_presence) {
  namespace json = platform::json;
  using R = AnthropicResponse;
  auto usage = json::field("usage", &R::usage);
  if (usage_presence == json::Presence::Defaulted) {
    usage = usage.or_default().null_as_missing().read_with(&read_stream_usage);
  }
  return json::record<R>("AnthropicResponse", json::field("id", &R::id),
                         json::field("type", &R::type).or_default().null_as_missing(),
                         json::field("role", &R::role).or_default().null_as_missing(), json::field("model", &R::model),
                         json::field("content", &R::content).or_default().null_as_missing(),
                         json::field("stop_reason", &R::stop_reason), json::field("stop_sequence", &R::stop_sequence),
                         usage);
}

inline auto json_record(platform::json::Tag<AnthropicResponse>) {
  return response_record(platform::json::Presence::Required);
}

inline auto json_record(platform::json::Tag<AnthropicErrorBody>) {
  namespace json = platform::json;
  return json::record<AnthropicErrorBody>("AnthropicErrorBody", json::field("type", &AnthropicErrorBody::type),
                                          json::field("message", &AnthropicErrorBody::message));
}

inline auto json_record(platform::json::Tag<AnthropicErrorResponse>) {
  namespace json = platform::json;
  return json::record<AnthropicErrorResponse>("AnthropicErrorResponse",
                                              json::field("type", &AnthropicErrorResponse::type),
                                              json::field("error", &AnthropicErrorResponse::error));
}

}  // namespace vantor::anthropic
