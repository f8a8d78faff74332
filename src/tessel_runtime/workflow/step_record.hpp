#pragma once
// What a step produced (`StepResult`) and the audit entry appended to the run's step history after
// the judge decided what follows (`StepRecord`), with whether a structured value was asked for and
// obtained (`StructuredStatus`).
//
// JSON form: keys in declaration order, absent optional fields left out (never null); the status
// is always written. Read: keys in any order, unknown keys skipped, a repeated key refused, null
// in an optional field absent, "structured_status" missing means "not_required" (null is
// refused), and a record may also be an array of its field values that ends early after the
// last required one. A JSON null held as `structured` or `cache_key` is written as null and so
// reads back absent. Read and written with the JSON layer (platform::json::from_text,
// from_bytes, append_text).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/datetime.hpp"
#include "platform/json/datetime.hpp"
#include "platform/json/nesting.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "tessel_runtime/workflow/transition.hpp"
#include "tessel_types/cost.hpp"

namespace tessel_runtime::workflow {

enum class StructuredStatus : std::uint8_t {
  NotRequired,  // the step did not ask for a structured value
  Ok,           // asked for and obtained
  Failed,       // asked for and not obtained
};

struct StepResult {
  // Levels of arrays and objects `structured` may hold: in workflow.json it sits below the state,
  // the history, the record and the result, four of the levels the file may hold and still be read.
  static constexpr int kMaxStructuredNesting = platform::json::kMaxNesting - 4;

  std::string output;
  std::optional<platform::json::Value> structured;
  StructuredStatus structured_status = StructuredStatus::NotRequired;
  std::uint32_t tool_calls_count = 0;
  // For an executor step the engine fills an empty one with "executor:" and the step id.
  std::string session_id;
  tessel_types::CostAggregate cost;
  // The attempt that produced the result.
  std::optional<platform::UtcDateTime> started_at;
  std::optional<platform::UtcDateTime> ended_at;

  // Structured values compare by number kind too: 1 and 1.0 differ.
  friend bool operator==(const StepResult& left, const StepResult& right);
};

struct StepRecord {
  std::string step_id;
  platform::UtcDateTime started_at;
  platform::UtcDateTime ended_at;
  // Absent for a record made without one, such as a step cut short by cancellation.
  std::optional<StepResult> result;
  // What the step's cache key pointer selected in the context variables.
  std::optional<platform::json::Value> cache_key;
  Transition transition;
  // What the step's model calls cost when it ended without a result (cancelled or failed after it
  // had spent something); absent otherwise, a result holding its own.
  std::optional<tessel_types::CostAggregate> cost;

  friend bool operator==(const StepRecord& left, const StepRecord& right);
};

inline auto json_record(platform::json::Tag<StructuredStatus>) {
  return platform::json::enumeration<StructuredStatus>("StructuredStatus",
                                                       {{StructuredStatus::NotRequired, "not_required"},
                                                        {StructuredStatus::Ok, "ok"},
                                                        {StructuredStatus::Failed, "failed"}});
}

inline auto json_record(platform::json::Tag<StepResult>) {
  namespace json = platform::json;
  return json::record<StepResult>(
      "StepResult", json::field("output", &StepResult::output),
      json::field("structured", &StepResult::structured).or_default(),
      json::field("structured_status", &StepResult::structured_status).or_default(StructuredStatus::NotRequired),
      json::field("tool_calls_count", &StepResult::tool_calls_count),
      json::field("session_id", &StepResult::session_id), json::field("cost", &StepResult::cost),
      json::field("started_at", &StepResult::started_at).or_default(),
      json::field("ended_at", &StepResult::ended_at).or_default());
}

inline auto json_record(platform::json::Tag<StepRecord>) {
  namespace json = platform::json;
  return json::record<StepRecord>("StepRecord", json::field("step_id", &StepRecord::step_id),
                                  json::field("started_at", &StepRecord::started_at),
                                  json::field("ended_at", &StepRecord::ended_at),
                                  json::field("result", &StepRecord::result).or_default(),
                                  json::field("cache_key", &StepRecord::cache_key).or_default(),
                                  json::field("transition", &StepRecord::transition),
                                  json::field("cost", &StepRecord::cost).or_default());
}

}  // namespace tessel_runtime::workflow
