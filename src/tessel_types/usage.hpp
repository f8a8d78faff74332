#pragma once
// The small records that describe one model answer: its token counts, why it ended, and whether
// it is a step on the way or the run's final answer.

#include <cstdint>
#include <string_view>

#include "platform/json/record.hpp"

namespace tessel_types {

// Token counts one model response reported; no relation between the counters is enforced.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Why a model answer ended. A content-filter stop and every reason the provider names otherwise
// are `Other`.
enum class StopReason : std::uint8_t { EndTurn, MaxTokens, StopSequence, ToolUse, Other };

// The variant name: the debug form, and also the JSON form.
std::string_view stop_reason_name(StopReason reason);

enum class AssistantMessageKind : std::uint8_t { Progress, FinalAnswer };

// The display (debug) text: "Progress" or "FinalAnswer", unlike the JSON form.
std::string_view assistant_message_kind_name(AssistantMessageKind kind);

// JSON forms: usage as an object of its five counters, always all written; the stop reason as its
// variant name; the kind as its lower snake-case tag.
inline auto json_record(platform::json::Tag<TokenUsage>) {
  namespace json = platform::json;
  return json::record<TokenUsage>("TokenUsage", json::field("input_tokens", &TokenUsage::input_tokens),
                                  json::field("output_tokens", &TokenUsage::output_tokens),
                                  json::field("cache_read_tokens", &TokenUsage::cache_read_tokens),
                                  json::field("cache_creation_tokens", &TokenUsage::cache_creation_tokens),
                                  json::field("reasoning_tokens", &TokenUsage::reasoning_tokens));
}

inline auto json_record(platform::json::Tag<StopReason>) {
  return platform::json::enumeration<StopReason>("StopReason", {{StopReason::EndTurn, "EndTurn"},
                                                                {StopReason::MaxTokens, "MaxTokens"},
                                                                {StopReason::StopSequence, "StopSequence"},
                                                                {StopReason::ToolUse, "ToolUse"},
                                                                {StopReason::Other, "Other"}});
}

inline auto json_record(platform::json::Tag<AssistantMessageKind>) {
  return platform::json::enumeration<AssistantMessageKind>(
      "AssistantMessageKind",
      {{AssistantMessageKind::Progress, "progress"}, {AssistantMessageKind::FinalAnswer, "final_answer"}});
}

}  // namespace tessel_types
