#include "tessel_runtime/workflow/engine/engine.hpp"

#include <algorithm>
#include <utility>

#include "platform/json/json.hpp"
#include "tessel_runtime/workflow/engine/live.hpp"
#include "tessel_runtime/workflow/executor/json_transform.hpp"
#include "tessel_runtime/workflow/plan.hpp"

namespace tessel_runtime::workflow {


std::string_view WorkflowEvent::type() const {
  static constexpr std::string_view kNames[] = {"step_started", "step_finished", "paused",       "resumed",
                                                "cancelled",    "failed",        "step_progress"};
  return kNames[value.index()];
}

namespace {

// A cancel's record: no result, and the cancel's Abort.
bool is_cancel_record(const StepRecord& record) {
  return !record.result && std::holds_alternative<Transition::Abort>(record.transition.value);
}

// Whether `stored` is `own` as this engine saved it, compared as the store writes records: the same,
// or a cancel's record saved before the step it cut short had its cost written into it.
bool same_record_as_saved(const StepRecord& stored, const StepRecord& own) {
  if (platform::json::to_text(stored) == platform::json::to_text(own)) return true;
  if (!is_cancel_record(own) || !own.cost || stored.cost) return false;
  StepRecord before_cost = own;
  before_cost.cost.reset();
  return platform::json::to_text(stored) == platform::json::to_text(before_cost);
}

}  // namespace

bool saved_earlier(const StepHistory& stored, const StepHistory& own) {
  // Records go into a history at its end, except the record of a step whose judge answered after a
  // cancel: it is put ahead of the records the cancel made since the step began; and a cancel's record
  // gets the cost of the step it cut short once that step has ended. A history saved before either
  // lacks only that: the record of `own` that it skips carries a result and comes right before the
  // cancel's record it was put ahead of.
  std::size_t next = 0;
  for (const StepRecord& record : stored) {
    if (next < own.size() && own[next].result && is_cancel_record(record) && !same_record_as_saved(record, own[next])) {
      ++next;
    }
    if (next == own.size() || !same_record_as_saved(record, own[next])) return false;
    ++next;
  }
  return true;
}

WorkflowEngine::WorkflowEngine(Workflow workflow, WorkflowEngineConfig config, JudgeHandle judge,
                               TaskStoreHandle task_store, lifecycle::TaskId task_id, WorkflowState state)
    : workflow_(std::move(workflow)),
      config_(std::move(config)),
      judge_(std::move(judge)),
      task_store_(std::move(task_store)),
      task_id_(std::move(task_id)),
      context_(std::make_shared<SharedWorkflowContext>(state.context)),
      live_(std::make_unique<Live>()) {
  for (const Step& step : workflow_.steps) {
    const auto* llm = std::get_if<Step::Llm>(&step.value);
    step_allowed_tools_.insert_or_assign(step.id(), llm ? llm->allowed_tools : std::vector<std::string>{});
  }
  executors_.emplace("json_transform", std::make_shared<executor::JsonTransformExecutor>());
  state_ = std::make_shared<SharedRunState>(std::move(state));
}

WorkflowEngine::WorkflowEngine(WorkflowEngine&&) noexcept = default;
WorkflowEngine& WorkflowEngine::operator=(WorkflowEngine&&) noexcept = default;
WorkflowEngine::~WorkflowEngine() = default;

std::expected<WorkflowEngine, WorkflowError> WorkflowEngine::create(Workflow workflow, WorkflowEngineConfig config,
                                                                    JudgeHandle judge) {
  if (auto valid = validate_workflow(workflow); !valid) return std::unexpected(WorkflowError(std::move(valid.error())));
  judge = default_declarative_judge(workflow, std::move(judge));
  WorkflowState state = WorkflowState::fresh(workflow.entry_step);
  return from_parts_with_state(std::move(workflow), std::move(config), std::move(judge), nullptr,
                               lifecycle::new_task_id(), std::move(state));
}

WorkflowEngine WorkflowEngine::from_parts_with_state(Workflow workflow, WorkflowEngineConfig config,
                                                     JudgeHandle judge, TaskStoreHandle task_store,
                                                     lifecycle::TaskId task_id, WorkflowState state) {
  return WorkflowEngine(std::move(workflow), std::move(config), std::move(judge), std::move(task_store),
                        std::move(task_id), std::move(state));
}

JudgeHandle WorkflowEngine::default_declarative_judge(const Workflow& workflow, JudgeHandle judge) {
  if (!has_expression_edge(workflow) || !judge->is_noop()) return judge;
  return std::make_shared<EdgeConditionJudge>(EdgeConditionJudge::from_workflow(workflow));
}

WorkflowEngine WorkflowEngine::with_task_store(TaskStoreHandle store) && {
  // What the engine read or wrote of its task in a store holds for every store over the same files,
  // and at the store's path once its directory is gone: forgotten when the engine is given that
  // store again (by another path, or after another store), it would take a stale copy for the
  // task's state and save it. Only what it knows is kept: a store it neither read nor wrote in is as
  // new to it as one it never had.
  // The store's files are looked for once a call (each look reads the root's identity).
  auto& known = live_->earlier_stores;
  if (task_store_ && (live_->definition_saved || live_->stored_state)) {
    lifecycle::StoreFiles files = live_->given_files && !task_store_->files_noted() ? std::move(*live_->given_files)
                                                                                   : task_store_->files();
    known.put(files, Live::KnownStore{task_store_, live_->definition_saved.load(), std::move(live_->stored_state)});
  }
  live_->given_files.reset();
  live_->definition_saved = false;
  live_->stored_state.reset();
  if (store && !known.empty()) {
    lifecycle::StoreFiles files = store->files();
    if (auto found = known.take(files)) {
      live_->definition_saved = found->definition_saved;
      live_->stored_state = std::move(found->stored_state);
    }
    live_->given_files = std::move(files);
  }
  task_store_ = std::move(store);
  return std::move(*this);
}

WorkflowEngine WorkflowEngine::with_tool(std::shared_ptr<tessel_types::Tool> tool) && {
  tools_.push_back(std::move(tool));
  return std::move(*this);
}

WorkflowEngine WorkflowEngine::with_executor(std::string name, ExecutorHandle executor) && {
  executors_.insert_or_assign(std::move(name), std::move(executor));
  return std::move(*this);
}

WorkflowEngine WorkflowEngine::with_step_plugin(std::string step_id, PluginFactory factory) && {
  step_plugins_.insert_or_assign(std::move(step_id), std::move(factory));
  return std::move(*this);
}

WorkflowEngine WorkflowEngine::with_step_builder(std::string step_id,
                                                 std::shared_ptr<const BuilderCustomize> customize) && {
  step_builders_.insert_or_assign(std::move(step_id), std::move(customize));
  return std::move(*this);
}

void WorkflowEngine::set_customize_builder(std::shared_ptr<const BuilderCustomize> customize) {
  config_.customize_builder = std::move(customize);
}

platform::BroadcastReceiver<WorkflowEvent> WorkflowEngine::subscribe() const { return live_->events.subscribe(); }

void WorkflowEngine::send(WorkflowEvent event) const { live_->events.send(std::move(event)); }

std::uint64_t WorkflowEngine::number_copy() const { return ++live_->copies_taken; }

WorkflowEngine::StateCopy WorkflowEngine::copy_state() const {
  return change_state([](WorkflowState&) {});
}

std::expected<void, WorkflowError> WorkflowEngine::save_definition() const {
  if (!task_store_) return {};
  std::lock_guard held(live_->save_mutex);
  if (auto confirmed = confirm_held(); !confirmed) return confirmed;
  return save_definition_locked();
}

std::expected<void, WorkflowError> WorkflowEngine::save_definition_locked() const {
  if (auto written = task_store_->save_workflow(task_id_, workflow_); !written) {
    return std::unexpected(WorkflowError(WorkflowError::StoreError{std::move(written.error())}));
  }
  live_->definition_saved = true;
  return {};
}

std::expected<void, WorkflowError> WorkflowEngine::check_store_unchanged() const {
  if (!task_store_) return {};
  // Held while the store is read, so that a save of this engine's own (a cancel from another
  // thread) is either already counted or not yet made.
  std::lock_guard held(live_->save_mutex);
  return check_store_unchanged_locked();
}

std::expected<void, WorkflowError> WorkflowEngine::holds_no_other_run(
    const std::optional<WorkflowState>& stored) const {
  if (!stored) return {};
  const StepHistory own = state_->lock()->step_history;
  if (saved_earlier(stored->step_history, own)) return {};
  return std::unexpected(WorkflowError(WorkflowError::TaskChanged{}));
}

std::expected<void, WorkflowError> WorkflowEngine::check_store_unchanged_locked() const {
  auto stored = task_store_->load_workflow_state(task_id_);
  // Nothing readable to compare: the run goes on and its own saves meet whatever is wrong.
  if (!stored) return {};
  if (!live_->stored_state) return holds_no_other_run(*stored);
  const std::optional<WorkflowState>& known = live_->stored_state->state;
  // A state that is gone went with the task, removed since: the copy would bring it back.
  if (!*stored) {
    if (!known) return {};
    return std::unexpected(WorkflowError(WorkflowError::TaskGone{}));
  }
  // Compared as the store writes them: a state reads back as the same text it was written as.
  if (known && platform::json::to_text(*known) == platform::json::to_text(**stored)) return {};
  return std::unexpected(WorkflowError(WorkflowError::TaskChanged{}));
}

std::expected<WorkflowEngine::SharedRunHold, WorkflowError> WorkflowEngine::hold_task(
    bool for_run, const platform::CancellationToken& stop) const {
  TaskHold& slot = *live_->task_hold;
  std::unique_lock guard(slot.mutex);
  slot.forget_if_forked();
  // Another use is taking the hold, or, for a run, changes of the engine hold it: both for moments.
  // A run does not share the hold of a change, which keeps nothing out once the change ends.
  // One wait, however many holders it meets: behind this engine's own uses, then behind another's.
  const platform::Deadline deadline = platform::deadline_after(lifecycle::kChangeWait);
  const auto waited = platform::wait_until(guard, slot.changed, stop, deadline,
                                           [&] { return (for_run && slot.run) || (!slot.taking && (!for_run || slot.users == 0)); });
  if (waited == platform::WaitResult::Cancelled) return std::unexpected(WorkflowError(WorkflowError::Internal{"run abandoned"}));
  if (for_run && slot.run) return std::unexpected(WorkflowError(WorkflowError::AlreadyRunning{}));
  if (waited == platform::WaitResult::TimedOut) {
    return std::unexpected(WorkflowError(WorkflowError::StoreError{lifecycle::change_wait_ran_out()}));
  }
  const bool joined_run = slot.run;
  if (slot.users == 0 && task_store_) {
    // Taken without the mutex, which the engine's other uses need meanwhile (a store's hold may
    // wait for another engine's change); they wait for `taking` to end.
    slot.taking = true;
    guard.unlock();
    // A task this engine read or wrote in the store and that was removed since is refused as one
    // changed since, with nothing of it made again; only a task new to the store is made.
    // A run keeps the turn through its start: a start refused (a stale copy, a status that does not
    // run) is as short as a change, and other engines' changes wait for it.
    // A run is compared with the store before the store makes anything for it, so that a run
    // refused as changed leaves no trace there either.
    std::optional<WorkflowError> refusal;
    lifecycle::HoldRequest request{for_run ? lifecycle::HoldPurpose::Run : lifecycle::HoldPurpose::Change,
                                   live_->definition_saved.load(), stop, for_run, deadline};
    if (for_run) {
      request.admit = [&] {
        if (auto unchanged = check_store_unchanged(); !unchanged) refusal = std::move(unchanged.error());
        return !refusal;
      };
    }
    auto held = task_store_->hold(task_id_, request);
    guard.lock();
    slot.taking = false;
    slot.changed.notify_all();
    if (!held) {
      if (stop.is_cancelled()) return std::unexpected(WorkflowError(WorkflowError::Internal{"run abandoned"}));
      return std::unexpected(WorkflowError(WorkflowError::StoreError{std::move(held.error())}));
    }
    if (held->gone) return std::unexpected(WorkflowError(WorkflowError::TaskGone{}));
    if (held->refused) return std::unexpected(refusal.value_or(WorkflowError(WorkflowError::TaskChanged{})));
    if (!held->hold) return std::unexpected(WorkflowError(WorkflowError::AlreadyRunning{}));
    slot.hold = std::move(*held->hold);
  }
  ++slot.users;
  if (for_run) slot.run = true;
  return std::make_shared<const HeldTask>(live_->task_hold, for_run, joined_run);
}

std::expected<WorkflowEngine::SharedRunHold, WorkflowError> WorkflowEngine::hold_for_change() const {
  auto hold = hold_task(false, platform::CancellationToken());
  if (!hold) return hold;
  // The engine's run keeps the store as this engine last saved it.
  if ((*hold)->joined_run()) return hold;
  if (auto unchanged = check_store_unchanged(); !unchanged) return std::unexpected(std::move(unchanged.error()));
  return hold;
}

void WorkflowEngine::let_go_of_turn() const {
  TaskHold& slot = *live_->task_hold;
  std::lock_guard guard(slot.mutex);
  if (slot.hold && !slot.ending) slot.hold->turn.reset();
}

void WorkflowEngine::keep_turn_to_the_end() const {
  TaskHold& slot = *live_->task_hold;
  std::unique_lock guard(slot.mutex);
  slot.ending = true;
  // Kept through the start still, or being taken by another use; while a judge decides (or a step
  // builder builds), the run still goes on, and other engines' changes are refused as under it
  // rather than kept waiting for the judge (taken once it has returned).
  if (!slot.hold || slot.hold->turn || slot.taking_turn || slot.awaiting_caller) return;
  slot.taking_turn = true;
  guard.unlock();
  // Without the mutex, which the run's saves need meanwhile; and without waiting, as a stop waits
  // for nothing but the work it stops: one held elsewhere is another engine's change of moments,
  // which finds the run still holding the task, or a process stopped in the middle of one. One that
  // cannot be had leaves the run's end as it was: refusing changes as under a run.
  platform::CancellationToken at_once;
  at_once.cancel();
  auto turn = task_store_->take_turn(task_id_, at_once);
  guard.lock();
  slot.taking_turn = false;
  if (turn && *turn && slot.hold && !slot.hold->turn && !slot.awaiting_caller) slot.hold->turn = std::move(**turn);
}

void WorkflowEngine::awaiting_caller(bool awaiting) const {
  TaskHold& slot = *live_->task_hold;
  std::unique_lock guard(slot.mutex);
  slot.awaiting_caller = awaiting;
  if (awaiting) {
    // A cancel that came before the call took the turn for the run's end.
    if (slot.hold && slot.ending) slot.hold->turn.reset();
    return;
  }
  if (!slot.ending) return;
  guard.unlock();
  keep_turn_to_the_end();
}

std::expected<void, WorkflowError> WorkflowEngine::confirm_held() const {
  TaskHold& slot = *live_->task_hold;
  std::lock_guard guard(slot.mutex);
  if (!slot.hold) return {};
  if (slot.taken_over) return std::unexpected(WorkflowError(WorkflowError::TaskChanged{}));
  auto confirmed = task_store_->confirm_hold(task_id_, *slot.hold);
  if (!confirmed) return std::unexpected(WorkflowError(WorkflowError::StoreError{std::move(confirmed.error())}));
  if (*confirmed == lifecycle::HoldCheck::TakenAgain) {
    // Nothing held the task while its lock files were gone: a run in another process may have
    // held it and ended meanwhile, which its saves tell. Then nothing more is written under this
    // hold.
    if (auto unchanged = check_store_unchanged_locked(); !unchanged) {
      slot.taken_over = true;
      return unchanged;
    }
  }
  return {};
}

bool WorkflowEngine::store_holds_definition() const {
  std::lock_guard held(live_->save_mutex);
  return live_->definition_saved;
}

std::expected<void, WorkflowError> WorkflowEngine::persist_state(const StateCopy& copy) const {
  if (!task_store_) return {};
  WorkflowState saved = copy.state;
  saved.context = context_->with([](const WorkflowContext& live) { return live; });
  std::lock_guard held(live_->save_mutex);
  if (copy.number < live_->last_saved) return {};
  if (auto confirmed = confirm_held(); !confirmed) return confirmed;
  // A task cancelled or resumed before run() saved the definition to this store, whether it
  // never ran or was given this store since, gets it here.
  if (!live_->definition_saved) {
    if (auto written = save_definition_locked(); !written) return written;
  }
  if (auto written = task_store_->save_workflow_state(task_id_, saved); !written) {
    return std::unexpected(WorkflowError(WorkflowError::StoreError{std::move(written.error())}));
  }
  live_->last_saved = copy.number;
  live_->stored_state = Live::StoredState{std::move(saved)};
  return {};
}

}  // namespace tessel_runtime::workflow
