/*
 * Turns a thinking level into its display text.
 */
#include "tessel_types/thinking_level.hpp"

#include "platform/debug_form.hpp"

namespace tessel_types {

std::string display_text(const ThinkingLevel& level) {
  // Must keep the order of the variant's alternatives, whose index picks the name; Budget, at
  // index 6, has no entry and returns earlier.
  static constexpr const char* kNames[] = {"Off", "Minimal", "Low", "Medium", "High", "XHigh"};
  if (const auto* budget = std::get_if<ThinkingLevel::Budget>(&level.value)) {
    return platform::DebugTuple("Budget").field(std::to_string(budget->tokens)).finish();
  }
  return kNames[level.value.index()];
}

}  // namespace tessel_types
