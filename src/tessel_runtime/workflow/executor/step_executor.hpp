#pragma once
// What an executor step calls: a `StepExecutor` does the step's work without a model, given an
// `ExecutorCtx` that the engine builds for one attempt, and returns the step's result or an
// `ExecutorError`. Executors keep no per-run state (their settings are fixed when made), so one
// executor may serve several engines at once.
//
// `execute` blocks until the work is done; an executor that waits passes `ctx.cancel` on (or
// watches it) so that a cancelled attempt ends promptly and leaves nothing running.

#include <expected>
#include <memory>
#include <span>

#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "tessel_runtime/workflow/context.hpp"
#include "tessel_runtime/workflow/executor/executor_error.hpp"
#include "tessel_runtime/workflow/model.hpp"
#include "tessel_runtime/workflow/step_record.hpp"
#include "tessel_types/env.hpp"

namespace tessel_runtime::workflow::executor {

// Lent to the executor for one call.
struct ExecutorCtx {
  // The step being run; an executor step's `config` is what configures the executor.
  const Step& step;
  // The run's step history when the attempt started, oldest first.
  std::span<const StepRecord> history;
  // The environment made for this attempt.
  std::shared_ptr<const tessel_types::ExecutionEnv> env;
  // Cancelled when the attempt is abandoned (cancellation, time-out).
  platform::CancellationToken cancel;
  // The engine's live context variables (not a copy).
  std::shared_ptr<SharedWorkflowContext> context;
  // The result of the history's last record; nullptr when there is none or it has no result.
  const StepResult* prev_result = nullptr;

  // The executor step's config; nullptr for an LLM step or an executor step without one.
  const platform::json::Value* step_config() const;
};

class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  virtual ExecutorResult<StepResult> execute(const ExecutorCtx& ctx) const = 0;
  // True for an executor whose work is a short computation that neither waits nor calls out: the
  // engine then runs a step without a time limit on the run loop's own thread, sparing the step
  // two thread hand-overs, since such a step cannot hold up a cancellation.
  virtual bool completes_at_once() const { return false; }
};

// The member `key` of a config object; nullptr when it has none.
const platform::json::Value* config_member(const platform::json::Value& config, const char* key);

// The result every executor of this system returns: the compact JSON text of `structured` as the
// output, `structured` itself, status not required, no tool calls, an empty cost, and an empty
// session id and no times (the engine fills those in).
StepResult executor_result(platform::json::Value structured);

}  // namespace tessel_runtime::workflow::executor
