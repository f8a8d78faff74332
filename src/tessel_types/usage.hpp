#pragma once
// The small records that describe one model answer: its token counts, why it ended, and whether
// it is a step on the way or the run's final answer.

#include <cstdint>
#include <string_view>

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

// The variant name, which is also the JSON form.
std::string_view stop_reason_name(StopReason reason);

enum class AssistantMessageKind : std::uint8_t { Progress, FinalAnswer };

// The JSON form: "progress" or "final_answer".
std::string_view assistant_message_kind_tag(AssistantMessageKind kind);
// The display (debug) text: "Progress" or "FinalAnswer", unlike the JSON form.
std::string_view assistant_message_kind_name(AssistantMessageKind kind);

}  // namespace tessel_types
