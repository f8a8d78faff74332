/*
 * Pins the one-line text of SkillDiagnostic::debug_string, in which the quotes and line break of a
 * message are escaped and the level stands as a bare name.
 */
#include "tessel_types/skills.hpp"

#include <gtest/gtest.h>

namespace tessel_types {
namespace {

TEST(SkillDiagnosticDebug, QuotesTextsOnOneLineAndNamesTheLevel) {
  const SkillDiagnostic diagnostic{"skills/pdf/SKILL.md", DiagnosticLevel::Error, "bad \"name\"\nline two"};
  EXPECT_EQ(diagnostic.debug_string(),
            "SkillDiagnostic { source: \"skills/pdf/SKILL.md\", level: Error, "
            "message: \"bad \\\"name\\\"\\nline two\" }");
  // The tab and the backslash are escaped, but é passes through unchanged.
  const SkillDiagnostic warning{"skills", DiagnosticLevel::Warn, "tab\there \\ é"};
  EXPECT_EQ(warning.debug_string(), "SkillDiagnostic { source: \"skills\", level: Warn, message: \"tab\\there \\\\ é\" }");
}

}  // namespace
}  // namespace tessel_types
