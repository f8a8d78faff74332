#pragma once
// The records that describe a task besides its run state: the outcome of a run that ended well
// (`TaskResult`), why one failed (`TaskError`), a numbered snapshot saved during a run
// (`Checkpoint`, one compact line of checkpoints.jsonl) and the task's name (`TaskId`).
//
// Read and written with the JSON layer (platform::json::from_text, from_bytes, to_text,
// append_text). Records are also read from an array of all their field values in order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/datetime.hpp"
#include "platform/json/datetime.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "tessel_types/cost.hpp"
#include "tessel_types/errors.hpp"

namespace tessel_runtime::lifecycle {

struct TaskResult {
  // Summed over the results of all step records, per-model entries merged by model name.
  tessel_types::CostAggregate cost;
  // Step records that carry a result.
  std::uint32_t turns = 0;
  // The output of the last step record's result; written as null when absent.
  std::optional<std::string> final_message;

  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

// Written as an object whose single key names the variant. Every variant carries data, so a bare
// variant name never reads.
class TaskError {
 public:
  struct AuthError {
    std::string message;
    friend bool operator==(const AuthError&, const AuthError&) = default;
  };
  struct Cancelled {
    std::string reason;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    std::string reason;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  struct BudgetExceeded {
    double limit = 0.0;
    double spent = 0.0;
    friend bool operator==(const BudgetExceeded&, const BudgetExceeded&) = default;
  };
  struct RetriesExhausted {
    std::uint64_t max = 0;
    friend bool operator==(const RetriesExhausted&, const RetriesExhausted&) = default;
  };
  // Every failure the workflow engine records.
  struct Internal {
    std::string message;
    friend bool operator==(const Internal&, const Internal&) = default;
  };

  using Value = std::variant<AuthError, Cancelled, Paused, BudgetExceeded, RetriesExhausted, Internal>;

  TaskError() : value(Internal{}) {}
  template <tessel_types::AlternativeOf<Value> A>
  TaskError(A&& alternative) : value(std::forward<A>(alternative)) {}

  friend bool operator==(const TaskError&, const TaskError&) = default;

  Value value;
};

struct Checkpoint {
  // Position in the task's list of checkpoints, from 0.
  std::uint64_t seq = 0;
  platform::UtcDateTime saved_at;
  std::string description;
  // Any JSON value, null included (null is a payload, not a missing one).
  platform::json::Value payload;

  // Payloads compare by number kind too: 1 and 1.0 differ.
  friend bool operator==(const Checkpoint& left, const Checkpoint& right);
};

// The name of a task. Any text is one; the task store checks the ids it uses as directory names.
struct TaskId {
  std::string value;

  friend auto operator<=>(const TaskId&, const TaskId&) = default;
  friend bool operator==(const TaskId&, const TaskId&) = default;
};

// A fresh id for a new task: "task-" and a random version-4 UUID in lower case (41 characters).
TaskId new_task_id();

inline auto json_record(platform::json::Tag<TaskResult>) {
  namespace json = platform::json;
  return json::record<TaskResult>("TaskResult", json::field("cost", &TaskResult::cost),
                                  json::field("turns", &TaskResult::turns),
                                  json::field("final_message", &TaskResult::final_message).null_when_absent());
}

inline auto json_record(platform::json::Tag<TaskError::AuthError>) {
  return platform::json::transparent(&TaskError::AuthError::message);
}
inline auto json_record(platform::json::Tag<TaskError::Cancelled>) {
  return platform::json::transparent(&TaskError::Cancelled::reason);
}
inline auto json_record(platform::json::Tag<TaskError::Paused>) {
  return platform::json::transparent(&TaskError::Paused::reason);
}
inline auto json_record(platform::json::Tag<TaskError::Internal>) {
  return platform::json::transparent(&TaskError::Internal::message);
}

inline auto json_record(platform::json::Tag<TaskError>) {
  namespace json = platform::json;
  using E = TaskError;
  return json::externally_tagged<E>(
      "TaskError", json::newtype<E::AuthError>("auth_error", "AuthError"),
      json::newtype<E::Cancelled>("cancelled", "Cancelled"), json::newtype<E::Paused>("paused", "Paused"),
      json::alternative<E::BudgetExceeded>("budget_exceeded", "BudgetExceeded",
                                           json::field("limit", &E::BudgetExceeded::limit),
                                           json::field("spent", &E::BudgetExceeded::spent)),
      json::alternative<E::RetriesExhausted>("retries_exhausted", "RetriesExhausted",
                                             json::field("max", &E::RetriesExhausted::max)),
      json::newtype<E::Internal>("internal", "Internal"));
}

inline auto json_record(platform::json::Tag<Checkpoint>) {
  namespace json = platform::json;
  return json::record<Checkpoint>("Checkpoint", json::field("seq", &Checkpoint::seq),
                                  json::field("saved_at", &Checkpoint::saved_at),
                                  json::field("description", &Checkpoint::description),
                                  json::field("payload", &Checkpoint::payload));
}

inline auto json_record(platform::json::Tag<TaskId>) { return platform::json::transparent(&TaskId::value); }

}  // namespace tessel_runtime::lifecycle
