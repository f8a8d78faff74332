#pragma once
// Turns a provider-neutral request into the body of a chat-completions call, in three steps that
// every call takes in this order:
//
//   auto wire = to_oai(request, ext, scheme, /*stream=*/true);               // the record
//   auto extra = resolve_extra_body(scheme, ext.extra_body, request.thinking);  // vendor toggle
//   auto body = merge_extra_body(*wire, *extra);                              // the bytes
//
// All three are pure; a failure in any of them ends the call before anything is sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "vantor/error.hpp"
#include "vantor/openai/request.hpp"
#include "vantor/types/request.hpp"

namespace vantor::openai {

// How a request's thinking level reaches the endpoint, a setting of the provider: not at all, as
// "reasoning_effort", or as "reasoning_effort" together with a top-level "thinking" switch that
// some vendors take.
enum class ThinkingScheme : std::uint8_t { None, ReasoningEffort, ThinkingToggle };

// Settings only this wire format knows. The provider interface fills only the two flags, from
// its own settings, so none of the optional ones takes effect through it.
struct OpenAIExt {
  std::optional<std::uint64_t> seed;
  std::optional<std::string> user;
  // Sent whatever the thinking scheme would compute.
  std::optional<std::string> reasoning_effort;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  // Merged into the top level of the body; must be a JSON object.
  std::optional<platform::json::Value> extra_body;
  bool parse_reasoning_content = false;  // read by the response and stream readers
  bool tolerant_keepalive = false;       // read by the stream reader
};

// Fails only where a message fails to convert, which none does today.
std::expected<OaiRequest, LlmError> to_oai(const ChatRequest& request, const std::optional<OpenAIExt>& ext,
                                           ThinkingScheme scheme, bool stream);

std::expected<OaiMessage, LlmError> message_to_oai(const Message& message);

OaiContentPart req_content_to_part(const RequestContent& content);

// The extra object to merge into the body: the caller's extra body unchanged, unless the scheme is
// the thinking toggle and the request has a thinking level; then the "thinking" switch, added to
// the caller's object unless that already has one. A caller's extra body that is not an object
// then fails with InvalidRequest.
std::expected<std::optional<platform::json::Value>, LlmError> resolve_extra_body(
    ThinkingScheme scheme, const std::optional<platform::json::Value>& extra_body,
    const std::optional<ThinkingLevel>& thinking);

// The body: compact JSON with the keys of every object in ascending byte order, the extra object's
// top-level keys replacing the body's own. An extra value that is not an object fails with
// InvalidRequest.
std::expected<std::string, LlmError> merge_extra_body(const OaiRequest& request,
                                                      const std::optional<platform::json::Value>& extra);

}  // namespace vantor::openai
