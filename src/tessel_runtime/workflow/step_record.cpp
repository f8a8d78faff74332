/*
 * Equality of step results and records, written out field by field because optional JSON values go
 * through platform::json::same.
 */
#include "tessel_runtime/workflow/step_record.hpp"

namespace tessel_runtime::workflow {

namespace {

bool same_optional(const std::optional<platform::json::Value>& left, const std::optional<platform::json::Value>& right) {
  if (left.has_value() != right.has_value()) return false;
  // Both absent is equal without a dereference; a held JSON null differs from an absent value.
  return !left || platform::json::same(*left, *right);
}

}  // namespace

bool operator==(const StepResult& left, const StepResult& right) {
  // A new field must be added by hand, or results differing only there compare equal.
  return left.output == right.output && same_optional(left.structured, right.structured) &&
         left.structured_status == right.structured_status && left.tool_calls_count == right.tool_calls_count &&
         left.session_id == right.session_id && left.cost == right.cost && left.started_at == right.started_at &&
         left.ended_at == right.ended_at;
}

bool operator==(const StepRecord& left, const StepRecord& right) {
  // Comparing `result` uses the StepResult operator above when both are present.
  return left.step_id == right.step_id && left.started_at == right.started_at && left.ended_at == right.ended_at &&
         left.result == right.result && same_optional(left.cache_key, right.cache_key) &&
         left.transition == right.transition && left.cost == right.cost;
}

}  // namespace tessel_runtime::workflow
