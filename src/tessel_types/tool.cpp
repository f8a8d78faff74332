/*
 * Checks that the names in a tool list are usable and distinct, and words the error when they are
 * not. Tools are taken in list order and the first problem ends the check.
 */
#include "tessel_types/tool.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "platform/utf8.hpp"

namespace tessel_types {

namespace {

// Names only framework (BuiltIn) tools may carry; compared exactly, letter case included.
constexpr std::array<std::string_view, 11> kReservedToolNames = {
    "skill_read",       "spawn_agent",      "final_answer",       "message_main",
    "query_subagent",   "abort_subagent",   "submit_workflow",    "message_subagent",
    "await_main_message", "await_subagent_reply", "wait_for_external_event",
};

// Differing levels give the reserved wording whichever tool came first, even for a name absent
// from the reserved list.
std::string_view duplicate_prefix(ToolLevel earlier, ToolLevel later) {
  if (earlier != later) return "tool name reserved by the framework";
  return earlier == ToolLevel::BuiltIn ? "duplicate builtin tool name" : "duplicate tool name";
}

}  // namespace

std::string_view debug_name(ToolLevel level) { return level == ToolLevel::BuiltIn ? "BuiltIn" : "User"; }

std::expected<void, std::string> check_tool_name_conflicts(std::span<const std::shared_ptr<Tool>> tools) {
  std::unordered_map<std::string, ToolLevel> seen;
  for (const auto& tool : tools) {
    const std::string_view name = tool->name();
    const ToolLevel level = tool->level();
    // Whitespace alone counts as empty, but later comparisons use the untrimmed name, so " x" and
    // "x" are distinct.
    if (platform::trim_whitespace(name).empty()) return std::unexpected(std::string("tool name must not be empty"));
    // A BuiltIn tool may carry a reserved name, though still only once per list.
    if (level == ToolLevel::User &&
        std::find(kReservedToolNames.begin(), kReservedToolNames.end(), name) != kReservedToolNames.end()) {
      return std::unexpected("tool name '" + std::string(name) +
                             "' is reserved by the framework; business tools must not use this name");
    }
    // An existing entry is left as it is, so on a clash `earlier` holds the first tool's level:
    // BuiltIn followed by User reads "level BuiltIn vs User".
    const auto [earlier, inserted] = seen.try_emplace(std::string(name), level);
    if (!inserted) {
      return std::unexpected(std::string(duplicate_prefix(earlier->second, level)) + ": '" + std::string(name) +
                             "' (level " + std::string(debug_name(earlier->second)) + " vs " +
                             std::string(debug_name(level)) + ")");
    }
  }
  return {};
}

}  // namespace tessel_types
