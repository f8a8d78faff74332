/*
 * Checks a workflow definition and puts any problem found into words. validate_workflow walks the
 * definition in a fixed order and passes edges and steps to small helpers, which return a problem
 * or nothing; the first problem ends the walk. Later checks lean on earlier ones: the set of step
 * ids built for the duplicate test also answers the entry step and edge lookups. The two text
 * forms of an error visit the same variant, so a new kind of error needs a branch in both.
 */
#include "tessel_runtime/workflow/plan.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/debug_form.hpp"
#include "platform/json/nesting.hpp"
#include "platform/log.hpp"
#include "platform/overloaded.hpp"

namespace tessel_runtime::workflow {

namespace {

using Error = WorkflowValidationError;

// Adds the quotes without escaping, so an apostrophe inside the text comes out as it is. The debug
// form uses debug_quoted instead.
std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }
std::string edge_text(const std::string& from, const std::string& to) { return "edge '" + from + " -> " + to + "'"; }

std::string edge_debug(std::string_view name, const std::string& from, const std::string& to) {
  return platform::DebugStruct(name).field("from", platform::debug_quoted(from)).field("to", platform::debug_quoted(to)).finish();
}
std::string id_debug(std::string_view name, std::string_view field, const std::string& id) {
  return platform::DebugStruct(name).field(field, platform::debug_quoted(id)).finish();
}
std::string size_debug(std::string_view name, std::size_t count, std::size_t max) {
  return platform::DebugStruct(name).field("count", std::to_string(count)).field("max", std::to_string(max)).finish();
}

// An edge without a condition passes, and a label only has to be non-empty. For an expression the
// pointers are checked before the numbers, so one with both a bad pointer and an infinite number
// is reported for the pointer.
std::optional<Error> check_condition(const Edge& edge) {
  if (!edge.condition) return std::nullopt;
  if (const auto* label = std::get_if<EdgeCondition::Label>(&edge.condition->value)) {
    if (label->text.empty()) return Error::EmptyConditionLabel{edge.from, edge.to};
    return std::nullopt;
  }
  const auto& expr = std::get<ConditionExpr>(edge.condition->value);
  for (std::string_view pointer : expr.all_pointers()) {
    // The empty pointer is valid, as in JSON Pointer, where it means the whole document; testing
    // for it first also keeps front() off an empty view. "/a/b" passes, "a/b" does not.
    if (!pointer.empty() && pointer.front() != '/') return Error::InvalidConditionPointer{edge.from, edge.to};
  }
  if (expr.has_non_finite_value()) return Error::NonFiniteConditionValue{edge.from, edge.to};
  return std::nullopt;
}

// Whether a plan.json holding only this step or edge would nest deeper than the file may and still
// be read: then so would the plan that holds it among others.
bool nests_too_deep_for_the_plan(Workflow alone) {
  // The depth is measured on the written form, so the levels around the part count too: an
  // executor's `config` already sits inside the workflow object, the steps array and the step
  // object.
  return write_measured_workflow(alone).nesting > static_cast<std::uint32_t>(platform::json::kMaxNesting);
}

std::string too_deep_text() {
  return " nests arrays and objects too deep to be saved (plan.json may hold at most " +
         std::to_string(platform::json::kMaxNesting) + " levels)";
}

// Fields are tested in a fixed order and only the first one out of range is reported. An absent
// policy or an absent field passes, since there is no value to compare.
std::optional<Error> check_policy(const Step& step) {
  const auto& policy = step.policy();
  if (!policy) return std::nullopt;
  // Both ends are inclusive: 1 and 86400000 pass, 0 and 86400001 fail.
  if (policy->timeout_ms && (*policy->timeout_ms < 1 || *policy->timeout_ms > kMaxTimeoutMs)) {
    return Error::PolicyOutOfRange{step.id(), "timeout_ms", 1, kMaxTimeoutMs};
  }
  if (policy->max_attempts && (*policy->max_attempts < 1 || *policy->max_attempts > kMaxAttempts)) {
    return Error::PolicyOutOfRange{step.id(), "max_attempts", 1, kMaxAttempts};
  }
  // Zero is accepted here, so there is no lower bound to test and the error carries only a
  // maximum.
  if (policy->retry_backoff_ms && *policy->retry_backoff_ms > kMaxRetryBackoffMs) {
    return Error::PolicyOverMax{step.id(), "retry_backoff_ms", kMaxRetryBackoffMs};
  }
  return std::nullopt;
}

// Holds the checks that apply to one kind of step only. An empty list of allowed tools passes, but
// an empty name within it fails. The executor name is tested only for being non-empty; whether
// such an executor is registered is not asked here.
std::optional<Error> check_own_fields(const Step& step) {
  return std::visit(platform::Overloaded{
                        [](const Step::Llm& llm) -> std::optional<Error> {
                          if (llm.prompt.empty()) return Error::EmptyPrompt{llm.id};
                          for (const std::string& tool : llm.allowed_tools) {
                            if (tool.empty()) return Error::EmptyToolName{llm.id};
                          }
                          return std::nullopt;
                        },
                        [](const Step::Executor& executor) -> std::optional<Error> {
                          if (executor.executor_name.empty()) return Error::EmptyExecutorName{executor.id};
                          return std::nullopt;
                        },
                    },
                    step.value);
}

// Once per step whose conditioned outgoing edges hold both an expression and a label, in the order
// the steps first appear as an edge's source.
void warn_mixed_conditions(const Workflow& workflow) {
  struct Kinds {
    bool expression = false;
    bool label = false;
  };
  // An unordered map has no dependable iteration order, so the order of first appearance is kept
  // apart to make the log repeatable. Both containers hold views into the `from` strings of the
  // edges, which stay unchanged during the call.
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, Kinds> kinds;
  for (const Edge& edge : workflow.edges) {
    if (!edge.condition) continue;
    auto [at, added] = kinds.try_emplace(edge.from);
    if (added) order.push_back(edge.from);
    if (std::holds_alternative<ConditionExpr>(edge.condition->value)) {
      at->second.expression = true;
    } else {
      at->second.label = true;
    }
  }
  for (std::string_view from : order) {
    const Kinds& seen = kinds.at(from);
    // Three edges from step a, one with an expression and two with labels, give a single warning.
    // A label beside an unconditional edge gives none, because edges without a condition were
    // skipped above.
    if (!seen.expression || !seen.label) continue;
    KORVO_LOG_WARN(kPlanLogTarget, "validate_workflow: step '" + std::string(from) +
                                       "' has mixed Expr + Label edge conditions (Expr edges are evaluated by "
                                       "EdgeConditionJudge; Label edges require a custom judge)");
  }
}

}  // namespace

std::string_view endpoint_name(EdgeEndpoint endpoint) { return endpoint == EdgeEndpoint::From ? "from" : "to"; }

// Each alternative has its own lambda, and std::visit does not compile while one is missing, so a
// new kind of error cannot be left without a message.
std::string WorkflowValidationError::to_string() const {
  return std::visit(
      platform::Overloaded{
          [](const EmptyStepId& e) { return "step with empty id (name=" + in_quotes(e.name) + ")"; },
          [](const DuplicateStepId& e) { return "duplicate step id " + in_quotes(e.id); },
          [](const EntryStepNotFound& e) { return "entry_step " + in_quotes(e.entry_step) + " not in steps"; },
          [](const EdgeEndpointNotFound& e) {
            return "edge " + std::string(endpoint_name(e.which)) + " " + in_quotes(e.endpoint) + " not in steps";
          },
          [](const EmptyConditionLabel& e) { return edge_text(e.from, e.to) + " has empty condition label"; },
          [](const InvalidConditionPointer& e) {
            return edge_text(e.from, e.to) + " condition pointer must be empty or start with '/'";
          },
          [](const NonFiniteConditionValue& e) {
            return edge_text(e.from, e.to) + " numeric condition value must be finite";
          },
          [](const OrphanStep& e) { return "step " + in_quotes(e.id) + " has no incoming edge (orphan)"; },
          [](const EmptyPrompt& e) { return "step " + in_quotes(e.id) + " has empty prompt"; },
          [](const EmptyToolName& e) { return "step " + in_quotes(e.id) + " has empty tool name in allowed_tools"; },
          [](const EmptyExecutorName& e) { return "step " + in_quotes(e.id) + " has empty executor_name"; },
          [](const TooManySteps& e) {
            return "too many steps (" + std::to_string(e.count) + ", max " + std::to_string(e.max) + ")";
          },
          [](const TooManyEdges& e) {
            return "too many edges (" + std::to_string(e.count) + ", max " + std::to_string(e.max) + ")";
          },
          [](const PolicyOutOfRange& e) {
            return "step " + in_quotes(e.step_id) + " policy." + std::string(e.field) + " must be between " +
                   std::to_string(e.min) + " and " + std::to_string(e.max);
          },
          [](const PolicyOverMax& e) {
            return "step " + in_quotes(e.step_id) + " policy." + std::string(e.field) + " must be <= " +
                   std::to_string(e.max);
          },
          [](const StepNestedTooDeep& e) { return "step " + in_quotes(e.id) + too_deep_text(); },
          [](const ConditionNestedTooDeep& e) { return edge_text(e.from, e.to) + " condition" + too_deep_text(); },
      },
      value);
}

std::string WorkflowValidationError::debug_string() const {
  using platform::debug_quoted;
  return std::visit(
      platform::Overloaded{
          [](const EmptyStepId& e) { return id_debug("EmptyStepId", "name", e.name); },
          [](const DuplicateStepId& e) { return id_debug("DuplicateStepId", "id", e.id); },
          [](const EntryStepNotFound& e) { return id_debug("EntryStepNotFound", "entry_step", e.entry_step); },
          [](const EdgeEndpointNotFound& e) {
            // Written like the enumerator, capitalised and without quotes, unlike the lower-case
            // word endpoint_name gives for messages.
            return platform::DebugStruct("EdgeEndpointNotFound")
                .field("which", e.which == EdgeEndpoint::From ? "From" : "To")
                .field("endpoint", debug_quoted(e.endpoint))
                .finish();
          },
          [](const EmptyConditionLabel& e) { return edge_debug("EmptyConditionLabel", e.from, e.to); },
          [](const InvalidConditionPointer& e) { return edge_debug("InvalidConditionPointer", e.from, e.to); },
          [](const NonFiniteConditionValue& e) { return edge_debug("NonFiniteConditionValue", e.from, e.to); },
          [](const OrphanStep& e) { return id_debug("OrphanStep", "id", e.id); },
          [](const EmptyPrompt& e) { return id_debug("EmptyPrompt", "id", e.id); },
          [](const EmptyToolName& e) { return id_debug("EmptyToolName", "id", e.id); },
          [](const EmptyExecutorName& e) { return id_debug("EmptyExecutorName", "id", e.id); },
          [](const TooManySteps& e) { return size_debug("TooManySteps", e.count, e.max); },
          [](const TooManyEdges& e) { return size_debug("TooManyEdges", e.count, e.max); },
          [](const PolicyOutOfRange& e) {
            return platform::DebugStruct("PolicyOutOfRange")
                .field("step_id", debug_quoted(e.step_id))
                .field("field", debug_quoted(e.field))
                .field("min", std::to_string(e.min))
                .field("max", std::to_string(e.max))
                .finish();
          },
          [](const PolicyOverMax& e) {
            return platform::DebugStruct("PolicyOverMax")
                .field("step_id", debug_quoted(e.step_id))
                .field("field", debug_quoted(e.field))
                .field("max", std::to_string(e.max))
                .finish();
          },
          [](const StepNestedTooDeep& e) { return id_debug("StepNestedTooDeep", "id", e.id); },
          [](const ConditionNestedTooDeep& e) { return edge_debug("ConditionNestedTooDeep", e.from, e.to); },
      },
      value);
}

std::expected<void, WorkflowValidationError> validate_workflow(const Workflow& workflow) {
  // Runs before the checks whose errors identify a step by its id, which would be blank here; the
  // step's name is reported instead.
  for (const Step& step : workflow.steps) {
    if (step.id().empty()) return std::unexpected(Error::EmptyStepId{step.name()});
  }

  // Holds views into the steps' own ids rather than copies, so the steps must not change while the
  // set is in use.
  std::unordered_set<std::string_view> ids;
  ids.reserve(workflow.steps.size());
  for (const Step& step : workflow.steps) ids.insert(step.id());
  // Fewer distinct ids than steps proves a repeat, and only then is a second walk made to find it.
  // For ids a, b, a, c the sizes are 3 and 4, and the walk reports a when it meets it again.
  if (ids.size() < workflow.steps.size()) {
    std::unordered_set<std::string_view> seen;
    for (const Step& step : workflow.steps) {
      if (!seen.insert(step.id()).second) return std::unexpected(Error::DuplicateStepId{step.id()});
    }
  }

  // Also refuses a definition without steps: the set is empty then, so no entry step can be found
  // in it.
  if (!ids.contains(workflow.entry_step)) return std::unexpected(Error::EntryStepNotFound{workflow.entry_step});

  for (const Edge& edge : workflow.edges) {
    if (!ids.contains(edge.from)) return std::unexpected(Error::EdgeEndpointNotFound{EdgeEndpoint::From, edge.from});
    if (!ids.contains(edge.to)) return std::unexpected(Error::EdgeEndpointNotFound{EdgeEndpoint::To, edge.to});
    if (auto problem = check_condition(edge)) return std::unexpected(std::move(*problem));
    // Each edge is copied into a workflow of its own, which lets the error name the edge at fault;
    // measuring the whole plan would only show that something in it is too deep. It comes after
    // check_condition, so a non-finite number is reported before the edge is written out.
    if (nests_too_deep_for_the_plan(Workflow{{}, {edge}, {}})) return std::unexpected(Error::ConditionNestedTooDeep{edge.from, edge.to});
  }

  // One set of edge targets instead of a scan of the edges per step: the same answer, without a
  // cost of steps times edges before the size limits are reached.
  std::unordered_set<std::string_view> targets;
  for (const Edge& edge : workflow.edges) targets.insert(edge.to);
  // Asks only for some incoming edge, not for a path from the entry step: two steps that point at
  // each other pass even if nothing else leads to them. The entry step is exempt, as the run
  // begins there.
  for (const Step& step : workflow.steps) {
    if (step.id() != workflow.entry_step && !targets.contains(step.id())) {
      return std::unexpected(Error::OrphanStep{step.id()});
    }
  }

  // All checks of one step finish before the next step begins, so a first step that nests too deep
  // is reported ahead of a bad policy in the second.
  for (const Step& step : workflow.steps) {
    if (auto problem = check_policy(step)) return std::unexpected(std::move(*problem));
    if (auto problem = check_own_fields(step)) return std::unexpected(std::move(*problem));
    if (nests_too_deep_for_the_plan(Workflow{{step}, {}, {}})) return std::unexpected(Error::StepNestedTooDeep{step.id()});
  }

  // The limits are inclusive: 1000 steps pass and 1001 fail. With both limits exceeded, the steps
  // are reported.
  if (workflow.steps.size() > kMaxSteps) return std::unexpected(Error::TooManySteps{workflow.steps.size(), kMaxSteps});
  if (workflow.edges.size() > kMaxEdges) return std::unexpected(Error::TooManyEdges{workflow.edges.size(), kMaxEdges});

  warn_mixed_conditions(workflow);
  return {};
}

}  // namespace tessel_runtime::workflow
