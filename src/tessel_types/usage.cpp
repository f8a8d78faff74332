#include "tessel_types/usage.hpp"

namespace tessel_types {

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "EndTurn";
    case StopReason::MaxTokens:
      return "MaxTokens";
    case StopReason::StopSequence:
      return "StopSequence";
    case StopReason::ToolUse:
      return "ToolUse";
    case StopReason::Other:
      return "Other";
  }
  return "Other";
}

std::string_view assistant_message_kind_tag(AssistantMessageKind kind) {
  return kind == AssistantMessageKind::Progress ? "progress" : "final_answer";
}

std::string_view assistant_message_kind_name(AssistantMessageKind kind) {
  return kind == AssistantMessageKind::Progress ? "Progress" : "FinalAnswer";
}

}  // namespace tessel_types
