#pragma once
// One server-sent event of a streamed Messages API answer: the data text of every event is read
// (platform::json::from_text) into an `AnthropicStreamEvent` before the stream parser acts on it.
// Only read. The records carried over from complete replies (message, block, usage) are read by
// their own rules, with the two exceptions noted below.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "platform/json/record.hpp"
#include "vantor/anthropic/response.hpp"

namespace vantor::anthropic {

// The block a content_block_start event opens. Besides the four kinds of a complete reply, a
// stream may open blocks of kinds this client does not know (the service adds kinds, such as its
// own server-side tool calls); such a block reads as `Unknown`, and the stream parser absorbs it
// with its deltas and stop instead of failing the answer.
struct AnthropicStreamBlock {
  using Text = AnthropicResponseBlock::Text;
  using ToolUse = AnthropicResponseBlock::ToolUse;
  using Thinking = AnthropicResponseBlock::Thinking;
  using RedactedThinking = AnthropicResponseBlock::RedactedThinking;
  struct Unknown {};

  std::variant<Text, ToolUse, Thinking, RedactedThinking, Unknown> value;
};

// The increment to the block a content_block_delta event concerns. A delta of any other type
// fails the whole event.
struct AnthropicDelta {
  struct TextDelta {
    std::string text;
  };
  struct InputJsonDelta {
    std::string partial_json;  // fragments of one block, joined in order, make up the tool input
  };
  struct ThinkingDelta {
    std::string thinking;
  };
  struct SignatureDelta {
    std::string signature;
  };

  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> value;
};

// The message-level change at the end of generation.
struct AnthropicMessageDeltaPayload {
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
};

struct AnthropicStreamEvent {
  struct MessageStart {
    // Read as a complete reply, except that a missing "usage", or a count missing from it, reads
    // as 0: some servers leave them out of the opening message, and a missing count is no count,
    // not a broken answer.
    AnthropicResponse message;
  };
  struct ContentBlockStart {
    std::uint64_t index = 0;
    AnthropicStreamBlock content_block;
  };
  struct ContentBlockDelta {
    std::uint64_t index = 0;
    AnthropicDelta delta;
  };
  struct ContentBlockStop {
    std::uint64_t index = 0;
  };
  struct MessageDelta {
    AnthropicMessageDeltaPayload delta;
    // The service documents this usage with "output_tokens" only, and some compatible servers and
    // proxies leave the usage out: a missing usage or count reads as 0 here, while every other
    // rule of the usage record holds.
    AnthropicUsage usage;
  };
  struct MessageStop {};
  struct Ping {};
  // The service reports a failure in the middle of a stream as an "error" event; the stream
  // parser turns it into the matching provider error.
  struct Error {
    AnthropicErrorBody error;
  };
  // An event type this client does not know (the service adds event types over time); the
  // stream parser skips it.
  struct Unknown {};

  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta, MessageStop,
               Ping, Error, Unknown>
      value;
};

// ---- JSON forms

inline auto json_record(platform::json::Tag<AnthropicStreamBlock>) {
  // Named like the reply's block record, so failures read the same in both.
  return std::apply(
      [](auto... alternatives) {
        return platform::json::tagged<AnthropicStreamBlock>(
            "AnthropicResponseBlock", "type", alternatives...,
            platform::json::unit<AnthropicStreamBlock::Unknown>("", "Unknown").other());
      },
      response_block_alternatives());
}

inline auto json_record(platform::json::Tag<AnthropicDelta>) {
  namespace json = platform::json;
  using D = AnthropicDelta;
  return json::tagged<D>(
      "AnthropicDelta", "type",
      json::alternative<D::TextDelta>("text_delta", "TextDelta", json::field("text", &D::TextDelta::text)),
      json::alternative<D::InputJsonDelta>("input_json_delta", "InputJsonDelta",
                                           json::field("partial_json", &D::InputJsonDelta::partial_json)),
      json::alternative<D::ThinkingDelta>("thinking_delta", "ThinkingDelta",
                                          json::field("thinking", &D::ThinkingDelta::thinking)),
      json::alternative<D::SignatureDelta>("signature_delta", "SignatureDelta",
                                           json::field("signature", &D::SignatureDelta::signature)));
}

inline auto json_record(platform::json::Tag<AnthropicMessageDeltaPayload>) {
  namespace json = platform::json;
  using P = AnthropicMessageDeltaPayload;
  return json::record<P>("AnthropicMessageDeltaPayload", json::field("stop_reason", &P::stop_reason),
                         json::field("stop_sequence", &P::stop_sequence));
}

// A stream's start message, whose usage may be missing or leave out counts (stream.cpp).
bool read_start_message(platform::json::Input& in, AnthropicResponse& message);

inline auto json_record(platform::json::Tag<AnthropicStreamEvent>) {
  namespace json = platform::json;
  using E = AnthropicStreamEvent;
  return json::tagged<E>(
      "AnthropicStreamEvent", "type",
      json::alternative<E::MessageStart>("message_start", "MessageStart",
                                         json::field("message", &E::MessageStart::message).read_with(&read_start_message)),
      json::alternative<E::ContentBlockStart>("content_block_start", "ContentBlockStart",
                                              json::field("index", &E::ContentBlockStart::index),
                                              json::field("content_block", &E::ContentBlockStart::content_block)),
      json::alternative<E::ContentBlockDelta>("content_block_delta", "ContentBlockDelta",
                                              json::field("index", &E::ContentBlockDelta::index),
                                              json::field("delta", &E::ContentBlockDelta::delta)),
      json::alternative<E::ContentBlockStop>("content_block_stop", "ContentBlockStop",
                                             json::field("index", &E::ContentBlockStop::index)),
      json::alternative<E::MessageDelta>(
          "message_delta", "MessageDelta", json::field("delta", &E::MessageDelta::delta),
          json::field("usage", &E::MessageDelta::usage).or_default().null_as_missing().read_with(&read_stream_usage)),
      json::unit<E::MessageStop>("message_stop", "MessageStop"), json::unit<E::Ping>("ping", "Ping"),
      json::alternative<E::Error>("error", "Error", json::field("error", &E::Error::error)),
      json::unit<E::Unknown>("", "Unknown").other());
}

}  // namespace vantor::anthropic
