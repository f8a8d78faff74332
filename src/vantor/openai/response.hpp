#pragma once
// What an OpenAI-compatible chat-completions server sends back for a call that is not streamed
// (`OaiResponse`), its token counts (`OaiUsage`, also read inside stream chunks) and the body of a
// refused call (`OaiErrorResponse`). The readers skip keys they do not know and give missing
// optional keys their defaults (null too), but a value of the wrong JSON type (null included where a
// field is required) fails the whole read. Read with platform::json::from_text.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/record.hpp"
#include "tessel_types/usage.hpp"

namespace vantor::openai {

struct OaiImageUrl {
  std::string url;
};

// One part of a message's parts form, tagged by "type".
struct OaiContentPart {
  struct Text {
    std::string text;
  };
  struct ImageUrl {
    OaiImageUrl image_url;
  };

  std::variant<Text, ImageUrl> value;
};

// Untagged: a JSON string is the text form, a JSON array the parts form. Any other value, and any
// fault inside a part, fails with the one text of the untagged record.
using OaiContent = std::variant<std::string, std::vector<OaiContentPart>>;

// The text a content carries: the text form as it is, or the texts of the text parts joined in
// order (image parts contribute nothing).
std::string content_text(const OaiContent& content);

struct OaiToolCallFunction {
  std::string name;
  std::string arguments;  // the call's input as JSON text
};

struct OaiToolCall {
  std::string id;
  std::string type;  // not used
  OaiToolCallFunction function;
};

struct OaiMessage {
  std::string role;  // not used
  std::optional<OaiContent> content;
  std::vector<OaiToolCall> tool_calls;
  std::optional<std::string> tool_call_id;  // not used in a response
  // Also read under the key "reasoning"; when both keys are present, "reasoning_content" wins.
  std::optional<std::string> reasoning_content;
  // The model's explanation when it declines to answer; it stands in the place of the text.
  std::optional<std::string> refusal;
};

struct OaiChoice {
  OaiMessage message;
  std::optional<std::string> finish_reason;
};

struct OaiPromptTokensDetails {
  std::uint32_t cached_tokens = 0;
};

struct OaiCompletionTokensDetails {
  std::uint32_t reasoning_tokens = 0;
};

struct OaiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<OaiPromptTokensDetails> prompt_tokens_details;
  std::optional<OaiCompletionTokensDetails> completion_tokens_details;
  std::uint32_t prompt_cache_hit_tokens = 0;  // a vendor extension
};

// The five counters of a call: cache reads are the larger of the two vendor counts when the prompt
// details are present, the hit count alone otherwise; input tokens are the prompt tokens less the
// cache reads (0 when those are more); no cache creation is reported; an absent usage gives all
// zeros.
tessel_types::TokenUsage to_token_usage(const std::optional<OaiUsage>& usage);

struct OaiResponse {
  std::string id;
  std::string model;
  std::vector<OaiChoice> choices;  // may be empty; the conversion then fails
  std::optional<OaiUsage> usage;
};

struct OaiErrorBody {
  std::string message;
  std::string type;
  std::optional<std::string> code;
};

struct OaiErrorResponse {
  OaiErrorBody error;
};

// ---- JSON forms
//
// Servers write null for a field they leave out: every field that may be missing reads null as
// missing.

inline auto json_record(platform::json::Tag<OaiImageUrl>) {
  namespace json = platform::json;
  return json::record<OaiImageUrl>("OaiImageUrl", json::field("url", &OaiImageUrl::url));
}

inline auto json_record(platform::json::Tag<OaiContentPart>) {
  namespace json = platform::json;
  using P = OaiContentPart;
  return json::tagged<P>(
      "OaiContentPart", "type", json::alternative<P::Text>("text", "Text", json::field("text", &P::Text::text)),
      json::alternative<P::ImageUrl>("image_url", "ImageUrl", json::field("image_url", &P::ImageUrl::image_url)));
}

inline auto json_record(platform::json::Tag<OaiContent>) { return platform::json::untagged<OaiContent>("OaiContent"); }

inline auto json_record(platform::json::Tag<OaiToolCallFunction>) {
  namespace json = platform::json;
  return json::record<OaiToolCallFunction>("OaiToolCallFunction", json::field("name", &OaiToolCallFunction::name),
                                           json::field("arguments", &OaiToolCallFunction::arguments));
}

inline auto json_record(platform::json::Tag<OaiToolCall>) {
  namespace json = platform::json;
  return json::record<OaiToolCall>("OaiToolCall", json::field("id", &OaiToolCall::id),
                                   json::field("type", &OaiToolCall::type),
                                   json::field("function", &OaiToolCall::function));
}

// Request bodies carry these messages too, and leave "tool_calls" out while it is empty.
inline auto json_record(platform::json::Tag<OaiMessage>) {
  namespace json = platform::json;
  using M = OaiMessage;
  return json::record<M>(
      "OaiMessage", json::field("role", &M::role), json::field("content", &M::content),
      json::field("tool_calls", &M::tool_calls).or_default().null_as_missing().required_in_array().omit_when_empty(),
      json::field("tool_call_id", &M::tool_call_id),
      json::field("reasoning_content", &M::reasoning_content).fallback("reasoning").or_default().null_as_missing(),
      json::field("refusal", &M::refusal).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiChoice>) {
  namespace json = platform::json;
  return json::record<OaiChoice>("OaiChoice", json::field("message", &OaiChoice::message),
                                 json::field("finish_reason", &OaiChoice::finish_reason));
}

inline auto json_record(platform::json::Tag<OaiPromptTokensDetails>) {
  namespace json = platform::json;
  return json::record<OaiPromptTokensDetails>(
      "OaiPromptTokensDetails",
      json::field("cached_tokens", &OaiPromptTokensDetails::cached_tokens).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiCompletionTokensDetails>) {
  namespace json = platform::json;
  return json::record<OaiCompletionTokensDetails>(
      "OaiCompletionTokensDetails",
      json::field("reasoning_tokens", &OaiCompletionTokensDetails::reasoning_tokens).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiUsage>) {
  namespace json = platform::json;
  using U = OaiUsage;
  return json::record<U>(
      "OaiUsage", json::field("prompt_tokens", &U::prompt_tokens),
      json::field("completion_tokens", &U::completion_tokens),
      json::field("prompt_tokens_details", &U::prompt_tokens_details).or_default().null_as_missing(),
      json::field("completion_tokens_details", &U::completion_tokens_details).or_default().null_as_missing(),
      json::field("prompt_cache_hit_tokens", &U::prompt_cache_hit_tokens).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiResponse>) {
  namespace json = platform::json;
  using R = OaiResponse;
  return json::record<R>("OaiResponse", json::field("id", &R::id), json::field("model", &R::model),
                         json::field("choices", &R::choices),
                         json::field("usage", &R::usage).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiErrorBody>) {
  namespace json = platform::json;
  return json::record<OaiErrorBody>("OaiErrorBody", json::field("message", &OaiErrorBody::message),
                                    json::field("type", &OaiErrorBody::type),
                                    json::field("code", &OaiErrorBody::code).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiErrorResponse>) {
  namespace json = platform::json;
  return json::record<OaiErrorResponse>("OaiErrorResponse", json::field("error", &OaiErrorResponse::error));
}

}  // namespace vantor::openai
