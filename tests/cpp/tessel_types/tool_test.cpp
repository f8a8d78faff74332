/*
 * Tests the rules that check_tool_name_conflicts applies to a list of tools, and the defaults a
 * Tool has when a subclass leaves them alone. Rows of names and levels become NamedTool objects in
 * a ToolList, and the check gives either success or the text of the first conflict in list order.
 * MinimalTool serves the defaults test, since overriding level or label there would hide what is
 * being checked.
 */
#include "tessel_types/tool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tessel_types {
namespace {

class NamedTool final : public Tool {
 public:
  NamedTool(std::string name, ToolLevel level) : name_(std::move(name)), level_(level) {}
  // The view points into name_, so it is valid only while the tool lives; the shared_ptr in the
  // ToolList keeps it alive during the check.
  std::string_view name() const override { return name_; }
  ToolLevel level() const override { return level_; }
  std::string_view description() const override { return "test tool"; }
  const platform::json::Value& parameters_schema() const override { return schema_; }
  // Defined so that the class can be instantiated; the tests here do not run it.
  ToolOutcome execute(platform::json::Value, const ToolContext&) const override { return ToolResult{}; }

 private:
  std::string name_;
  ToolLevel level_;
  platform::json::Value schema_ = platform::json::Value::object();
};

// A tool that overrides only what it must.
class MinimalTool final : public Tool {
 public:
  std::string_view name() const override { return "minimal"; }
  std::string_view description() const override { return "does little"; }
  const platform::json::Value& parameters_schema() const override { return schema_; }
  ToolOutcome execute(platform::json::Value, const ToolContext&) const override { return ToolResult{}; }

 private:
  platform::json::Value schema_ = platform::json::Value::object();
};

constexpr ToolLevel B = ToolLevel::BuiltIn;
constexpr ToolLevel U = ToolLevel::User;

struct ConflictCase {
  std::string label;
  std::vector<std::pair<std::string, ToolLevel>> tools;
  // Empty when the list passes.
  std::string error;
};

class ToolNameConflictTest : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(ToolNameConflictTest, ReportsTheFirstConflictInListOrder) {
  const auto& c = GetParam();
  ToolList tools;
  // List order is kept, as the outcome depends on which of two clashing tools comes first.
  for (const auto& [name, level] : c.tools) tools.push_back(std::make_shared<NamedTool>(name, level));
  const auto result = check_tool_name_conflicts(tools);
  if (c.error.empty()) {
    // The streamed error() is evaluated only when the expectation fails, which is when there is an
    // error to show.
    EXPECT_TRUE(result) << result.error();
  } else {
    // Must be an ASSERT, because error() may not be called on a result that succeeded.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

const std::string kReservedFinalAnswer =
    "tool name 'final_answer' is reserved by the framework; business tools must not use this name";
const std::string kReservedSpawnAgent =
    "tool name 'spawn_agent' is reserved by the framework; business tools must not use this name";

// White space counts in the test for an empty name, Unicode spaces included, but is kept in
// comparisons, so " bash" and "bash" are two names. Reserved names are matched exactly, case
// included, and are barred to User tools alone. That rule comes before the search for duplicates:
// with spawn_agent as BuiltIn and then User, the first passes and the second is reported as
// reserved, not as a clash. A duplicate text names the levels in list order, such as "BuiltIn vs
// User". In the last row the second "a" ends the check before the later faults are reached.
INSTANTIATE_TEST_SUITE_P(
    Lists, ToolNameConflictTest,
    ::testing::Values(
        ConflictCase{"EmptyListPasses", {}, ""},
        ConflictCase{"DistinctNamesPass", {{"bash", U}, {"read", U}, {"skill_read", B}}, ""},
        ConflictCase{"EmptyName", {{"bash", U}, {"", U}}, "tool name must not be empty"},
        ConflictCase{"WhiteSpaceOnlyName", {{" \t\r\n", B}}, "tool name must not be empty"},
        ConflictCase{"UnicodeWhiteSpaceOnlyName", {{"\u00a0\u2003\u3000", U}}, "tool name must not be empty"},
        ConflictCase{"SurroundingWhiteSpaceIsKeptWhenComparing", {{" bash", U}, {"bash", U}}, ""},
        ConflictCase{"ReservedNameOnUserTool", {{"final_answer", U}}, kReservedFinalAnswer},
        ConflictCase{"ReservedNameOnBuiltInTool", {{"final_answer", B}, {"wait_for_external_event", B}}, ""},
        ConflictCase{"ReservedComparisonIsExact", {{"Final_Answer", U}, {" final_answer", U}}, ""},
        ConflictCase{"DuplicateUser", {{"bash", U}, {"bash", U}}, "duplicate tool name: 'bash' (level User vs User)"},
        ConflictCase{"DuplicateBuiltIn",
                     {{"skill_read", B}, {"skill_read", B}},
                     "duplicate builtin tool name: 'skill_read' (level BuiltIn vs BuiltIn)"},
        ConflictCase{"UserThenBuiltIn",
                     {{"lookup", U}, {"lookup", B}},
                     "tool name reserved by the framework: 'lookup' (level User vs BuiltIn)"},
        ConflictCase{"BuiltInThenUser",
                     {{"lookup", B}, {"lookup", U}},
                     "tool name reserved by the framework: 'lookup' (level BuiltIn vs User)"},
        // The User tool fails the reserved-name rule before the BuiltIn one is compared with it.
        ConflictCase{"ReservedUserThenBuiltIn", {{"spawn_agent", U}, {"spawn_agent", B}}, kReservedSpawnAgent},
        ConflictCase{"ReservedBuiltInThenUser", {{"spawn_agent", B}, {"spawn_agent", U}}, kReservedSpawnAgent},
        ConflictCase{"FirstConflictWins",
                     {{"a", U}, {"a", U}, {"", U}, {"final_answer", U}},
                     "duplicate tool name: 'a' (level User vs User)"}),
    [](const auto& info) { return info.param.label; });

// Subclasses may rely on these defaults, so changing one in Tool changes each tool that does not
// override it. The label is taken from name(), and the arguments come back equal to what was
// passed in.
TEST(ToolDefaults, UserLevelLabelledByNameParallelAndArgumentsUnchanged) {
  const MinimalTool tool;
  EXPECT_EQ(tool.level(), ToolLevel::User);
  EXPECT_EQ(tool.label(), "minimal");
  EXPECT_EQ(tool.execution_mode(), ToolExecutionMode::Parallel);
  const platform::json::Value args = {{"path", "a.txt"}, {"limit", 3}};
  const auto prepared = tool.prepare_arguments(args);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, args);
  EXPECT_EQ(debug_name(ToolLevel::BuiltIn), "BuiltIn");
  EXPECT_EQ(debug_name(ToolLevel::User), "User");
}

}  // namespace
}  // namespace tessel_types
