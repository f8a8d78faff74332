#pragma once
// The static check every workflow definition passes before an engine is built around it. It stops
// at the first problem, so the order of the checks decides which message a definition with several
// problems gets: empty ids, duplicate ids, the entry step, each edge in turn (endpoints, then its
// condition, then its nesting), steps without an incoming edge, each step's policy, its own fields
// and its nesting, and the size limits last. A definition that passes may still earn a warning, logged on the target
// "tessel_runtime::workflow::plan", for a step whose outgoing edges mix expression and label
// conditions.
//
// Step ids later name directories; whether an id is usable as one is checked where the path is
// made, not here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "tessel_types/errors.hpp"
#include "tessel_runtime/workflow/model.hpp"

namespace tessel_runtime::workflow {

inline constexpr std::string_view kPlanLogTarget = "tessel_runtime::workflow::plan";

inline constexpr std::size_t kMaxSteps = 1000;
inline constexpr std::size_t kMaxEdges = 5000;
inline constexpr std::uint64_t kMaxTimeoutMs = 86'400'000;  // one day
inline constexpr std::uint64_t kMaxAttempts = 10;
inline constexpr std::uint64_t kMaxRetryBackoffMs = 300'000;  // five minutes

// The end of an edge that names no step.
enum class EdgeEndpoint : std::uint8_t { From, To };
std::string_view endpoint_name(EdgeEndpoint endpoint);  // "from" or "to"

class WorkflowValidationError {
 public:
  struct EmptyStepId { std::string name; };
  struct DuplicateStepId { std::string id; };
  struct EntryStepNotFound { std::string entry_step; };
  struct EdgeEndpointNotFound { EdgeEndpoint which; std::string endpoint; };
  struct EmptyConditionLabel { std::string from; std::string to; };
  struct InvalidConditionPointer { std::string from; std::string to; };
  struct NonFiniteConditionValue { std::string from; std::string to; };
  struct OrphanStep { std::string id; };
  struct EmptyPrompt { std::string id; };
  struct EmptyToolName { std::string id; };
  struct EmptyExecutorName { std::string id; };
  struct TooManySteps { std::size_t count; std::size_t max; };
  struct TooManyEdges { std::size_t count; std::size_t max; };
  struct PolicyOutOfRange { std::string step_id; std::string_view field; std::uint64_t min; std::uint64_t max; };
  struct PolicyOverMax { std::string step_id; std::string_view field; std::uint64_t max; };
  // Saved as plan.json, the step or edge would nest deeper than the file may and still be read.
  struct StepNestedTooDeep { std::string id; };
  struct ConditionNestedTooDeep { std::string from; std::string to; };
  using Value = std::variant<EmptyStepId, DuplicateStepId, EntryStepNotFound, EdgeEndpointNotFound,
                             EmptyConditionLabel, InvalidConditionPointer, NonFiniteConditionValue, OrphanStep,
                             EmptyPrompt, EmptyToolName, EmptyExecutorName, TooManySteps, TooManyEdges,
                             PolicyOutOfRange, PolicyOverMax, StepNestedTooDeep, ConditionNestedTooDeep>;

  template <tessel_types::AlternativeOf<Value> A>
  WorkflowValidationError(A&& alternative) : value(std::forward<A>(alternative)) {}

  // "duplicate step id 'a'", "step 'fetch' policy.timeout_ms must be between 1 and 86400000", ...
  std::string to_string() const;
  // The variant name and its named fields, for diagnostics.
  std::string debug_string() const;

  Value value;
};

// Success, or the first problem found; logs the mixed-condition warnings only on success.
std::expected<void, WorkflowValidationError> validate_workflow(const Workflow& workflow);

}  // namespace tessel_runtime::workflow
