// Taking a task up again from its task store: as it was saved, or rewound to a step that ran.

#include <algorithm>
#include <span>
#include <utility>

#include "platform/log.hpp"
#include "platform/overloaded.hpp"
#include "tessel_agent/session/jsonl.hpp"
#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/live.hpp"
#include "tessel_runtime/workflow/plan.hpp"

namespace tessel_runtime::workflow {

namespace {

constexpr std::string_view kLogTarget = "tessel_runtime::workflow::engine";

WorkflowError store_error(lifecycle::StoreError error) {
  return WorkflowError(WorkflowError::StoreError{std::move(error)});
}

// Whether the task stays at the record's step after it, so that the step's next run comes next: a
// decision that leads back to the step (a Retry, a Pause, an edge to itself), or one that fails the
// task there (a Fail, a move the workflow refuses), which resume() takes up again at that step.
// Only an Abort (the end) or a move to another step leads on.
bool stays_at_step(const Workflow& workflow, const StepRecord& record) {
  return std::visit(platform::Overloaded{
                        [&](const Transition::To& to) {
                          return to.step_id == record.step_id ||
                                 refused_move(workflow, record.step_id, to.step_id).has_value();
                        },
                        [](const Transition::Abort&) { return false; },
                        [](const auto&) { return true; },
                    },
                    record.transition.value);
}

// How many of `history`'s records a rewind to the step of its record `newest` (the step's newest)
// keeps: every finished run before the run of the step that it starts again, and none of the
// step's cancels there (records without a result, made under the step the task was at). With no
// cancel after it, the step's newest run starts again. Cancels after a run of the step that led on
// (to another step, or the end) came after that run, which starts again. Otherwise they came at or
// before the step's next run (its first, or one after a run that led back to it: a Retry, a Pause,
// an edge to itself, a failure), which never finished and starts again, the runs before it kept.
std::size_t rewind_cut(const Workflow& workflow, std::span<const StepRecord> history, std::size_t newest) {
  const std::string& step_id = history[newest].step_id;
  const auto cancel_of_step = [&](std::size_t at) { return history[at].step_id == step_id && !history[at].result; };
  const auto before_cancels = [&](std::size_t end) {
    while (end > 0 && cancel_of_step(end - 1)) --end;
    return end;
  };
  std::size_t cut = before_cancels(newest + 1);
  const bool cancelled = cut <= newest;
  if (cut > 0 && history[cut - 1].step_id == step_id && !(cancelled && stays_at_step(workflow, history[cut - 1]))) {
    cut = before_cancels(cut - 1);
  }
  return cut;
}

}  // namespace

std::expected<std::pair<WorkflowEngine, WorkflowState>, WorkflowError> WorkflowEngine::load_and_build(
    const lifecycle::TaskId& task_id, WorkflowEngineConfig config, TaskStoreHandle store, JudgeHandle judge) {
  auto definition = store->load_workflow(task_id);
  if (!definition) return std::unexpected(store_error(std::move(definition.error())));
  if (!*definition) return std::unexpected(WorkflowError(WorkflowError::WorkflowNotFound{task_id.value}));
  Workflow workflow = std::move(**definition);
  if (auto valid = validate_workflow(workflow); !valid) return std::unexpected(WorkflowError(std::move(valid.error())));
  judge = default_declarative_judge(workflow, std::move(judge));
  auto loaded = store->load_workflow_state(task_id);
  if (!loaded) return std::unexpected(store_error(std::move(loaded.error())));
  // What the engine has read there, to know at its run whether another engine has saved since.
  WorkflowEngine::Live::StoredState read{*loaded};
  WorkflowState state = *loaded ? std::move(**loaded) : WorkflowState::fresh(workflow.entry_step);
  auto checkpoints = store->list_checkpoints(task_id);
  WorkflowEngine engine = from_parts_with_state(std::move(workflow), std::move(config), std::move(judge), store,
                                                task_id, state);
  // The definition was just read from the store.
  engine.live_->definition_saved = true;
  engine.live_->stored_state = std::move(read);
  // Writers of the task's step sessions killed with the process that ran it left their temporary
  // files behind; the task is taken up again here, so they go now (a living writer keeps its own).
  if (!lifecycle::JsonlTaskStore::directory_name_problem(task_id.value)) {
    tessel_agent::session::remove_stale_session_temporaries(engine.config_.session_base_dir / task_id.value);
  }
  if (checkpoints) {
    engine.live_->checkpoints.with([&](CheckpointLog& log) {
      for (const lifecycle::Checkpoint& saved : *checkpoints) log.next_seq = std::max(log.next_seq, saved.seq + 1);
      log.records = std::move(*checkpoints);
    });
  } else {
    // The task is still worth having; its next checkpoint is numbered from 0.
    KORVO_LOG_WARN(kLogTarget, "restoring without checkpoints: " + checkpoints.error().message,
                   {"task_id", task_id.value});
  }
  return std::pair<WorkflowEngine, WorkflowState>(std::move(engine), std::move(state));
}

std::expected<WorkflowEngine, WorkflowError> WorkflowEngine::restore(const lifecycle::TaskId& task_id,
                                                                     WorkflowEngineConfig config, TaskStoreHandle store,
                                                                     JudgeHandle judge) {
  auto built = load_and_build(task_id, std::move(config), std::move(store), std::move(judge));
  if (!built) return std::unexpected(std::move(built.error()));
  return std::move(built->first);
}

std::expected<WorkflowEngine, WorkflowError> WorkflowEngine::restore_from_step(const lifecycle::TaskId& task_id,
                                                                               const std::string& step_id,
                                                                               WorkflowEngineConfig config,
                                                                               TaskStoreHandle store,
                                                                               JudgeHandle judge) {
  auto built = load_and_build(task_id, std::move(config), std::move(store), std::move(judge));
  if (!built) return std::unexpected(std::move(built.error()));
  auto& [engine, state] = *built;
  bool known = false;
  for (const Step& step : engine.workflow_.steps) known = known || step.id() == step_id;
  if (!known) return std::unexpected(WorkflowError(WorkflowError::CurrentStepNotFound{step_id}));
  auto& history = state.step_history;
  const auto newest =
      std::find_if(history.rbegin(), history.rend(), [&](const StepRecord& r) { return r.step_id == step_id; });
  if (newest == history.rend()) return std::unexpected(WorkflowError(WorkflowError::StepNotInHistory{step_id}));
  const auto newest_at = static_cast<std::size_t>(std::prev(newest.base()) - history.begin());
  history.truncate(rewind_cut(engine.workflow_, history, newest_at));
  // Held while the rewind is saved, and refused under another engine's run or after its save.
  auto hold = engine.hold_for_change();
  if (!hold) return std::unexpected(std::move(hold.error()));
  state.current_step = step_id;
  state.status = WorkflowStatus::Paused;
  state.reason.reset();
  state.result.reset();
  state.error.reset();
  state.ended_at.reset();
  const StateCopy copy = engine.change_state([&](WorkflowState& held) { held = state; });
  if (auto saved = engine.persist_state(copy); !saved) return std::unexpected(std::move(saved.error()));
  return std::move(engine);
}

}  // namespace tessel_runtime::workflow
