/*
 * Turns the edges of a workflow and the structured output of a finished step into the run's next
 * transition. One pass over the edges returns at the first expression that holds, while
 * unconditional and label edges are only remembered and weighed after the loop. Nothing is kept
 * between calls.
 */
#include "tessel_runtime/workflow/judge.hpp"

#include <optional>
#include <string>

namespace tessel_runtime::workflow {

bool has_expression_edge(const Workflow& workflow) {
  for (const Edge& edge : workflow.edges) {
    if (edge.condition && std::holds_alternative<ConditionExpr>(edge.condition->value)) return true;
  }
  return false;
}

Transition decide_by_edges(std::span<const Edge> edges, const JudgeContext& context) {
  const std::string& step_id = context.step.id();
  // Null when the step gave no structured output; expression edges are still evaluated then, with
  // the null passed on.
  const platform::json::Value* document = context.result.structured ? &*context.result.structured : nullptr;
  const Edge* unconditional = nullptr;
  const std::string* first_label = nullptr;
  bool outgoing = false;
  for (const Edge& edge : edges) {
    if (edge.from != step_id) continue;
    outgoing = true;
    if (!edge.condition) {
      // Met only if no expression edge before the second unconditional one has matched, since a
      // match returns at once.
      if (unconditional != nullptr) return Transition::Fail{"multiple unconditional edges from step '" + step_id + "'"};
      unconditional = &edge;
    } else if (const auto* label = std::get_if<EdgeCondition::Label>(&edge.condition->value)) {
      if (first_label == nullptr) first_label = &label->text;
    } else if (evaluate_condition(std::get<ConditionExpr>(edge.condition->value), document)) {
      return Transition::To{edge.to};
    }
  }
  if (!outgoing) return Transition::Abort{"workflow complete"};
  if (unconditional != nullptr) return Transition::To{unconditional->to};
  // A label edge beside an unconditional one never gets here: the unconditional edge has already
  // been taken.
  if (first_label != nullptr) {
    return Transition::Fail{"edge condition label '" + *first_label + "' from step '" + step_id +
                            "' requires a custom judge"};
  }
  return Transition::Fail{"no edge condition matched for step '" + step_id + "'"};
}

}  // namespace tessel_runtime::workflow
