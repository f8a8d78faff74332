/*
 * Gives stop reasons their text from the JSON enumeration's table and message kinds theirs by
 * direct comparison.
 */
#include "tessel_types/usage.hpp"

namespace tessel_types {

std::string_view stop_reason_name(StopReason reason) {
  return platform::json::Codec<StopReason>::description().name_of(reason);
}

std::string_view assistant_message_kind_name(AssistantMessageKind kind) {
  return kind == AssistantMessageKind::Progress ? "Progress" : "FinalAnswer";
}

}  // namespace tessel_types
