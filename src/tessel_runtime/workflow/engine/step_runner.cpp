// One step for the run loop: its attempts under the step's policy, each attempt's work on a
// runtime task raced against the attempt's token and time limit, and executor steps.

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/datetime.hpp"
#include "platform/json/nesting.hpp"
#include "platform/runtime.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/live.hpp"

namespace tessel_runtime::workflow {

namespace {

using StepOutcome = std::expected<StepResult, WorkflowError>;

// What an executor step's attempt needs, without the engine: an attempt that lost its race (to a
// cancel or its time limit) runs on after the run that started it has returned, and the engine must
// be its caller's alone by then, to configure again.
struct ExecutorStepParts {
  ExecutorHandle executor;  // none when no executor has the step's executor name
  std::shared_ptr<const spawn::EnvFactory> env_factory;
  RunStateHandle state;
  std::shared_ptr<SharedWorkflowContext> context;
};

ExecutorStepParts executor_parts(const WorkflowEngine& engine, const Step& step) {
  ExecutorStepParts parts{nullptr, engine.config().env_factory, engine.run_state(), engine.context()};
  if (const auto* executor_step = std::get_if<Step::Executor>(&step.value)) {
    const auto found = engine.executors().find(executor_step->executor_name);
    if (found != engine.executors().end()) parts.executor = found->second;
  }
  return parts;
}

StepOutcome execute_step(const Step& step, const ExecutorStepParts& parts,
                         const platform::CancellationToken& attempt_token) {
  const auto* executor_step = std::get_if<Step::Executor>(&step.value);
  if (executor_step == nullptr) {
    return std::unexpected(WorkflowError(WorkflowError::Internal{"run_executor_step called with non-executor step"}));
  }
  if (!parts.executor) return std::unexpected(WorkflowError(WorkflowError::ExecutorNotFound{executor_step->executor_name}));
  const platform::UtcDateTime started_at = platform::UtcDateTime::now();
  auto env = parts.env_factory->create(process_working_dir());
  if (!env) return std::unexpected(WorkflowError(WorkflowError::Factory{std::move(env.error())}));
  const StepHistory history = parts.state->lock()->step_history;
  const StepResult* prev_result = nullptr;
  if (!history.empty() && history.back().result) prev_result = &*history.back().result;
  const executor::ExecutorCtx ctx{step, history, std::move(*env), attempt_token, parts.context, prev_result};
  auto executed = parts.executor->execute(ctx);
  if (!executed) {
    return std::unexpected(WorkflowError(WorkflowError::StepFailed{step.id(), std::move(executed.error())}));
  }
  StepResult result = std::move(*executed);
  if (!result.started_at) result.started_at = started_at;
  if (!result.ended_at) result.ended_at = platform::UtcDateTime::now();
  if (result.session_id.empty()) result.session_id = "executor:" + step.id();
  return result;
}

// Recorded, such a value would make the saved run state unreadable, and the task with it.
StepOutcome refuse_too_deep(StepOutcome outcome) {
  if (outcome && outcome->structured &&
      platform::json::nests_deeper_than(*outcome->structured, StepResult::kMaxStructuredNesting)) {
    return std::unexpected(WorkflowError(WorkflowError::Internal{
        "structured output nests arrays and objects more than " + std::to_string(StepResult::kMaxStructuredNesting) +
        " levels deep; the saved run state could not be read back"}));
  }
  return outcome;
}

}  // namespace

std::filesystem::path process_working_dir() {
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  return error ? std::filesystem::path(".") : current;
}

StepOutcome WorkflowEngine::run_step_with_policy(const Step& step, const platform::CancellationToken& step_token,
                                                 tessel_types::CostAggregate* spent) const {
  tessel_types::CostAggregate spent_before;  // by the failed attempts
  const auto failed = [&](StepOutcome outcome) {
    if (spent != nullptr) *spent = spent_before;
    return outcome;
  };
  const auto& policy = step.policy();
  std::uint32_t attempts = 1;
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::milliseconds backoff{0};
  if (policy) {
    if (policy->max_attempts) attempts = std::max<std::uint32_t>(*policy->max_attempts, 1);
    if (policy->timeout_ms) limit = std::chrono::milliseconds(*policy->timeout_ms);
    if (policy->retry_backoff_ms) backoff = std::chrono::milliseconds(*policy->retry_backoff_ms);
  }
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (step_token.is_cancelled()) return failed(std::unexpected(WorkflowError(WorkflowError::StepAborted{step.id()})));
    const platform::CancellationToken attempt_token = step_token.child_token();
    tessel_types::CostAggregate attempt_spent;
    StepOutcome outcome = run_step_attempt(step, attempt_token, limit, attempt, &attempt_spent);
    if (outcome) {
      // The step's cost is what all its attempts spent.
      add_cost(outcome->cost, spent_before);
      if (spent != nullptr) *spent = outcome->cost;
      return outcome;
    }
    add_cost(spent_before, attempt_spent);
    // Whatever failed, work still holding this token (a shell command, an agent run) stops.
    attempt_token.cancel();
    if (step_token.is_cancelled()) return failed(std::move(outcome));
    if (attempt == attempts) {
      if (attempts == 1) return failed(std::move(outcome));
      return failed(std::unexpected(
          WorkflowError(WorkflowError::StepExhausted{step.id(), attempts, std::move(outcome.error())})));
    }
    if (backoff.count() > 0 && step_token.wait_for(backoff) == platform::WaitResult::Cancelled) {
      return failed(std::unexpected(WorkflowError(WorkflowError::StepAborted{step.id()})));
    }
  }
}

StepOutcome WorkflowEngine::run_step_attempt(const Step& step, const platform::CancellationToken& attempt_token,
                                             std::optional<std::chrono::milliseconds> limit, std::uint32_t attempt,
                                             tessel_types::CostAggregate* spent) const {
  if (!limit && completes_at_once(step)) {
    // Cancellation first, as the race below would find it when both are ready.
    if (attempt_token.is_cancelled()) return std::unexpected(WorkflowError(WorkflowError::StepAborted{step.id()}));
    StepOutcome outcome = run_step(step, attempt_token, attempt, spent);
    if (attempt_token.is_cancelled()) return std::unexpected(WorkflowError(WorkflowError::StepAborted{step.id()}));
    return outcome;
  }
  using Attempted = std::pair<StepOutcome, tessel_types::CostAggregate>;
  // An executor attempt that loses the race is abandoned, not waited for (a Python executor cannot
  // be stopped), so its task holds only what the step needs. An LLM attempt is waited for below,
  // and its task may hold the engine.
  auto work = std::holds_alternative<Step::Executor>(step.value)
                  ? platform::spawn([parts = executor_parts(*this, step), step = Step(step), attempt_token] {
                      return Attempted(refuse_too_deep(execute_step(step, parts, attempt_token)), {});
                    })
                  : platform::spawn([engine = shared_from_this(), step = Step(step), attempt_token, attempt] {
                      tessel_types::CostAggregate attempt_spent;
                      StepOutcome outcome = engine->run_step(step, attempt_token, attempt, &attempt_spent);
                      return Attempted(std::move(outcome), std::move(attempt_spent));
                    });
  const platform::Deadline deadline = limit ? platform::deadline_after(*limit) : platform::kNoDeadline;
  auto joined = work.join(attempt_token, deadline);
  const bool lost_race = !joined && (joined.error().kind == platform::JoinError::Kind::TimedOut ||
                                     joined.error().kind == platform::JoinError::Kind::Cancelled);
  if (lost_race && std::holds_alternative<Step::Llm>(step.value)) {
    // An LLM attempt ends at once when its token is cancelled (its run is aborted, its hooks and
    // tools are not waited for, its children are ended), and only its end makes sure that nothing
    // of it runs on: no child starts or asks the model, no session is written.
    attempt_token.cancel();
    auto ended = work.join();
    if (ended && spent != nullptr) *spent = std::move(ended->second);
  }
  if (joined) {
    if (spent != nullptr) *spent = std::move(joined->second);
    return std::move(joined->first);
  }
  switch (joined.error().kind) {
    case platform::JoinError::Kind::Cancelled:
      return std::unexpected(WorkflowError(WorkflowError::StepAborted{step.id()}));
    case platform::JoinError::Kind::TimedOut:
      attempt_token.cancel();
      return std::unexpected(
          WorkflowError(WorkflowError::StepTimeout{step.id(), static_cast<std::uint64_t>(limit->count())}));
    default:
      return std::unexpected(WorkflowError(WorkflowError::Internal{joined.error().text()}));
  }
}

bool WorkflowEngine::completes_at_once(const Step& step) const {
  const auto* executor_step = std::get_if<Step::Executor>(&step.value);
  if (executor_step == nullptr) return false;
  const auto found = executors_.find(executor_step->executor_name);
  return found != executors_.end() && found->second->completes_at_once();
}

StepOutcome WorkflowEngine::run_step(const Step& step, const platform::CancellationToken& attempt_token,
                                     std::uint32_t attempt, tessel_types::CostAggregate* spent) const {
  return refuse_too_deep(std::holds_alternative<Step::Executor>(step.value)
                             ? run_executor_step(step, attempt_token)
                             : run_llm_step(step, attempt_token, attempt, spent));
}

StepOutcome WorkflowEngine::run_executor_step(const Step& step, const platform::CancellationToken& attempt_token) const {
  return execute_step(step, executor_parts(*this, step), attempt_token);
}

}  // namespace tessel_runtime::workflow
