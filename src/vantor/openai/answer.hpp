#pragma once
// A whole chat-completions answer turned into the provider-neutral response, and the stop-reason
// table that the stream reader shares.

#include <expected>
#include <optional>
#include <string>

#include "vantor/error.hpp"
#include "vantor/openai/response.hpp"
#include "vantor/types/response.hpp"

namespace vantor::openai {

// "stop" EndTurn, "length" MaxTokens, "tool_calls" ToolUse, "content_filter" ContentFilter, any
// other text Other with it, none Other "unknown". StopSequence is never produced.
StopReason parse_stop_reason(const std::optional<std::string>& finish_reason);

// Only the first choice counts. Parts in this order: its reasoning (when `parse_reasoning_content`
// is on and the message has any, even empty), its text when not empty (the text form, or the text
// parts joined, followed by any refusal, so that a refused request does not end as an empty
// answer), then one tool use per call, whose arguments that do not parse become {"raw": text}.
// An answer without choices fails with InvalidRequest "OaiResponse has no choices".
std::expected<ChatResponse, LlmError> from_oai(const OaiResponse& response, bool parse_reasoning_content);

}  // namespace vantor::openai
