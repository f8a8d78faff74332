/*
 * Supplies the status texts of a run, the depth check on context variables, their comparison and
 * the reader of the "variables" field.
 */
#include "tessel_runtime/workflow/state.hpp"

#include <array>

#include "platform/json/json.hpp"
#include "platform/json/nesting.hpp"

namespace tessel_runtime::workflow {

namespace {

using platform::json::Value;

// Both tables are indexed by the enumerator's value, so their order must follow WorkflowStatus:
// Paused is 2 and picks "paused". The JSON enumeration in the header spells these names again;
// change them together.
constexpr std::array<std::string_view, 6> kNames = {"idle", "running", "paused", "succeeded", "failed", "cancelled"};
constexpr std::array<std::string_view, 6> kDebugNames = {"Idle",      "Running", "Paused",
                                                         "Succeeded", "Failed",  "Cancelled"};

}  // namespace

std::string_view status_name(WorkflowStatus status) { return kNames[static_cast<std::size_t>(status)]; }
std::string_view status_debug_name(WorkflowStatus status) { return kDebugNames[static_cast<std::size_t>(status)]; }

std::expected<void, std::string> WorkflowContext::set(const std::string& key, Value value) {
  // Checked before the assignment, so a refused value leaves an earlier one under the same key in
  // place. With 127 levels readable, a value 124 levels deep is stored and one of 125 is refused.
  if (platform::json::nests_deeper_than(value, kMaxVariableNesting)) {
    return std::unexpected("context variable '" + key + "' nests arrays and objects more than " +
                           std::to_string(kMaxVariableNesting) +
                           " levels deep; the saved run state could not be read back");
  }
  variables[key] = std::move(value);
  return {};
}

bool operator==(const WorkflowContext& left, const WorkflowContext& right) {
  return platform::json::same(left.variables, right.variables);
}

WorkflowState WorkflowState::fresh(std::string entry_step) {
  WorkflowState state;
  state.current_step = std::move(entry_step);
  return state;
}

bool state_detail::read_variables(platform::json::Input& in, Value& variables) {
  platform::json::Kind kind;
  if (!in.peek(kind)) return false;
  // Any other kind stops here, which keeps `variables` an object.
  if (kind != platform::json::Kind::Object) return in.fail_invalid_type("a map");
  // Read as a value, so a key given twice keeps its last value.
  return in.read_value(variables);
}

}  // namespace tessel_runtime::workflow
