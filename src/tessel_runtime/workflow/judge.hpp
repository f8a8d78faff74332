#pragma once
// Judges decide where a run goes after each executed step. `EdgeConditionJudge` routes by the
// workflow's edges alone: from the finished step, the first expression edge whose condition holds
// for the step's structured output wins; else its single unconditional edge; no outgoing edge ends
// the run (Abort "workflow complete"); everything else fails the run with a reason. Label edges
// mean something only to a judge the user supplies.

#include <memory>
#include <span>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "tessel_runtime/workflow/model.hpp"
#include "tessel_runtime/workflow/step_record.hpp"
#include "tessel_runtime/workflow/transition.hpp"

namespace tessel_runtime::workflow {

// The borrowed inputs of one decision; everything stays valid until `decide` returns.
struct JudgeContext {
  const Step& step;             // the step that has just run
  const StepResult& result;     // its result
  // The run's records so far, oldest first, as they were under the run-state lock; the judged
  // step's own record is not in it yet.
  std::span<const StepRecord> history;
  // The context variables (a JSON object), copied under the context lock.
  const platform::json::Value& variables;
  // Cancelled when the run is abandoned: a judge that waits (for Python) stops waiting, and its
  // answer, which nobody reads any more, may be anything.
  platform::CancellationToken abandon{};
  // The workflow of the engine that asks, for a judge shared by several engines that routes by
  // each one's own edges; null where the asker has none.
  const Workflow* workflow = nullptr;
};

// Whether an edge of the workflow has a condition expression (a label does not count).
bool has_expression_edge(const Workflow& workflow);

// The decision of the edges alone, as EdgeConditionJudge makes it.
Transition decide_by_edges(std::span<const Edge> edges, const JudgeContext& context);

// Held through shared handles and called from several threads at once.
class StepTransitionJudge {
 public:
  virtual ~StepTransitionJudge() = default;
  // May block (a judge written in Python waits for the interpreter). There is no failure channel:
  // a judge that cannot decide answers with a Fail transition.
  virtual Transition decide(const JudgeContext& context) = 0;
  // True only for a placeholder that decides nothing, which the engine replaces by an
  // EdgeConditionJudge when the workflow has an expression edge.
  virtual bool is_noop() const { return false; }
};

class EdgeConditionJudge final : public StepTransitionJudge {
 public:
  explicit EdgeConditionJudge(std::vector<Edge> edges) : edges_(std::move(edges)) {}
  // A judge over its own deep copy of the workflow's edges.
  static EdgeConditionJudge from_workflow(const Workflow& workflow) { return EdgeConditionJudge(workflow.edges); }

  // Reads only the step and its result; never blocks.
  Transition decide_sync(const JudgeContext& context) const { return decide_by_edges(edges_, context); }
  Transition decide(const JudgeContext& context) override { return decide_sync(context); }

  const std::vector<Edge>& edges() const { return edges_; }

 private:
  const std::vector<Edge> edges_;
};

}  // namespace tessel_runtime::workflow
