/*
 * Renders a skill diagnostic as debug text.
 */
#include "tessel_types/skills.hpp"

#include "platform/debug_form.hpp"

namespace tessel_types {

// The two texts go through the quoting helper, the level stays a bare name.
std::string SkillDiagnostic::debug_string() const {
  return platform::DebugStruct("SkillDiagnostic")
      .field("source", platform::debug_quoted(source))
      .field("level", debug_name(level))
      .field("message", platform::debug_quoted(message))
      .finish();
}

}  // namespace tessel_types
