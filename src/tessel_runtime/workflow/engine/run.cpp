// Running a task: the entry that claims the engine and decides from the saved status how the task
// goes on, the loop that runs steps, asks the judge and applies its decisions, and the control
// operations other threads call meanwhile (pause, resume, cancel, state, checkpoint).

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/fork.hpp"
#include "platform/json/pointer.hpp"
#include "platform/overloaded.hpp"
#include "platform/runtime.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/live.hpp"

namespace tessel_runtime::workflow {

namespace {

using lifecycle::TaskResult;

const StepRecord* newest_with_result(std::span<const StepRecord> history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->result) return &*it;
  }
  return nullptr;
}

TaskResult result_of(std::span<const StepRecord> history) {
  TaskResult result{aggregate_cost(history), count_executed_turns(history), std::nullopt};
  if (!history.empty() && history.back().result) result.final_message = history.back().result->output;
  return result;
}

}  // namespace

void add_cost(tessel_types::CostAggregate& total, const tessel_types::CostAggregate& more) {
  total.total_input_tokens += more.total_input_tokens;
  total.total_output_tokens += more.total_output_tokens;
  total.total_cache_read_tokens += more.total_cache_read_tokens;
  total.total_cache_write_tokens += more.total_cache_write_tokens;
  total.total_reasoning_tokens += more.total_reasoning_tokens;
  total.total_cost += more.total_cost;
  for (const auto& [model, cost] : more.by_model) {
    tessel_types::ModelCost& entry = total.by_model[model];
    entry.input_tokens += cost.input_tokens;
    entry.output_tokens += cost.output_tokens;
    entry.cache_read_tokens += cost.cache_read_tokens;
    entry.cache_write_tokens += cost.cache_write_tokens;
    entry.reasoning_tokens += cost.reasoning_tokens;
    entry.cost += cost.cost;
    entry.call_count += cost.call_count;
  }
}

namespace {

WorkflowError internal(std::string text) { return WorkflowError(WorkflowError::Internal{std::move(text)}); }

// A step that finished (its model calls made and reported) before the cancel that the loop found
// keeps its record and cost, ahead of what the cancel recorded since the step began (`first_new`
// records were there then).
void record_under_cancel(StepHistory& history, StepRecord record, std::size_t first_new) {
  const std::size_t at = std::min(first_new, history.size());
  std::vector<StepRecord> later(history.begin() + static_cast<std::ptrdiff_t>(at), history.end());
  history.truncate(at);
  history.push_back(std::move(record));
  for (StepRecord& kept : later) history.push_back(std::move(kept));
}

// Clears the running flag when the run ends, however it ends.
class RunningGuard {
 public:
  explicit RunningGuard(std::atomic<std::uint64_t>& flag) : flag_(flag) {}
  ~RunningGuard() { flag_.store(0); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  std::atomic<std::uint64_t>& flag_;
};

// The value of Live::running_in while a run of this process lasts.
std::uint64_t running_here() { return platform::fork_generation() + 1; }

// How run() goes on after its status check.
struct StartupAction {
  enum class Kind { Continue, Finished, Fail, Pause } kind = Kind::Continue;
  TaskResult result;   // Finished
  std::string reason;  // Fail, Pause
};

}  // namespace

std::optional<std::string> refused_move(const Workflow& workflow, const std::string& from, const std::string& to) {
  bool known = false;
  for (const Step& s : workflow.steps) known = known || s.id() == to;
  if (!known) return "InvalidTransition: step '" + to + "' not in workflow";
  bool edge = to == workflow.entry_step;
  for (const Edge& e : workflow.edges) edge = edge || (e.from == from && e.to == to);
  if (!edge) return "InvalidTransition: no edge from '" + from + "' to '" + to + "'";
  return std::nullopt;
}

tessel_types::CostAggregate aggregate_cost(std::span<const StepRecord> records) {
  tessel_types::CostAggregate total;
  for (const StepRecord& record : records) {
    if (record.result) add_cost(total, record.result->cost);
    if (record.cost) add_cost(total, *record.cost);
  }
  return total;
}

std::uint32_t count_executed_turns(std::span<const StepRecord> records) {
  std::uint32_t turns = 0;
  for (const StepRecord& record : records) {
    if (record.result) ++turns;
  }
  return turns;
}

TaskResult WorkflowEngine::cancelled_result(const WorkflowState& state) {
  if (state.result) return *state.result;
  return TaskResult{aggregate_cost(state.step_history), count_executed_turns(state.step_history), std::nullopt};
}

template <class Loop>
WorkflowEngine::RunOutcome WorkflowEngine::claim_run(Loop&& loop, const platform::CancellationToken& abandon) const {
  // A run of a parent process, copied by a fork, runs nothing in the child.
  const std::uint64_t here = running_here();
  std::uint64_t seen = live_->running_in.load();
  do {
    if (seen == here) return std::unexpected(WorkflowError(WorkflowError::AlreadyRunning{}));
  } while (!live_->running_in.compare_exchange_weak(seen, here));
  RunningGuard running(live_->running_in);
  // Before the status is looked at or anything is saved: a refused run touches nothing. The hold
  // compares the store's task with this engine's before it takes the task.
  auto hold = hold_task(true, abandon);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (auto ended = start_run()) return std::move(*ended);
  // The run goes on from here: other engines' changes are refused as under a run.
  let_go_of_turn();
  return loop(std::move(*hold));
}

std::expected<TaskResult, WorkflowError> WorkflowEngine::run(const platform::CancellationToken& abandon) const {
  return claim_run([&](SharedRunHold hold) -> RunOutcome {
    // The loop runs on a task of its own so that an abandoning caller never waits for a step or a
    // judge; the abandon token reaches the running attempt through the step tokens. The loop keeps
    // the task held until it has stopped, after an abandoning caller has gone too.
    const platform::CancellationToken loop_token = abandon.child_token();
    auto loop = platform::spawn([engine = shared_from_this(), loop_token, hold = std::move(hold)] {
      return engine->run_loop(loop_token);
    });
    auto joined = loop.join(abandon);
    if (joined) return std::move(*joined);
    if (joined.error().kind == platform::JoinError::Kind::Cancelled) return std::unexpected(internal("run abandoned"));
    return std::unexpected(internal(joined.error().text()));
  }, abandon);
}

std::expected<TaskResult, WorkflowError> WorkflowEngine::run_on_this_thread(
    const platform::CancellationToken& abandon) const {
  return claim_run([&](const SharedRunHold&) { return run_loop(abandon); }, abandon);
}

std::optional<WorkflowEngine::RunOutcome> WorkflowEngine::start_run() const {
  StartupAction action;
  StateCopy copy;
  {
    auto state = state_->lock();
    switch (state->status) {
      case WorkflowStatus::Idle:
      case WorkflowStatus::Paused:
        state->status = WorkflowStatus::Running;
        state->reason.reset();
        if (!state->started_at) state->started_at = platform::UtcDateTime::now();
        break;
      case WorkflowStatus::Running:
        // Saved while it ran, or its last run() was abandoned: go on by the newest decided step.
        if (const StepRecord* newest = newest_with_result(state->step_history)) {
          std::visit(platform::Overloaded{
                         [&](const Transition::To& to) { state->current_step = to.step_id; },
                         [&](const Transition::Retry&) {},
                         [&](const Transition::Fail& fail) {
                           state->status = WorkflowStatus::Failed;
                           state->error = lifecycle::TaskError(lifecycle::TaskError::Internal{fail.reason});
                           state->ended_at = platform::UtcDateTime::now();
                           action = StartupAction{StartupAction::Kind::Fail, {}, fail.reason};
                         },
                         [&](const Transition::Abort&) {
                           TaskResult result = result_of(state->step_history);
                           result.final_message = newest->result->output;
                           state->status = WorkflowStatus::Succeeded;
                           state->result = result;
                           state->ended_at = platform::UtcDateTime::now();
                           action = StartupAction{StartupAction::Kind::Finished, std::move(result), {}};
                         },
                         // As the loop treats a Pause decision: the task waits for resume and run.
                         [&](const Transition::Pause& pause) {
                           state->status = WorkflowStatus::Paused;
                           state->reason = pause.reason;
                           action = StartupAction{StartupAction::Kind::Pause, {}, pause.reason};
                         },
                     },
                     newest->transition.value);
        }
        break;
      default:
        return std::unexpected(WorkflowError(WorkflowError::InvalidStatus{state->status}));
    }
    copy = StateCopy{*state, number_copy()};
  }
  // The definition first: a state on disk without it would be a task that cannot be restored.
  if (auto saved = save_definition(); !saved) return std::unexpected(std::move(saved.error()));
  if (auto saved = persist_state(copy); !saved) return std::unexpected(std::move(saved.error()));
  switch (action.kind) {
    case StartupAction::Kind::Finished: return action.result;
    case StartupAction::Kind::Fail:
      send(WorkflowEvent{WorkflowEvent::Failed{action.reason}});
      return std::unexpected(WorkflowError(WorkflowError::TaskFailed{action.reason}));
    case StartupAction::Kind::Pause:
      send(WorkflowEvent{WorkflowEvent::Paused{action.reason}});
      return std::unexpected(WorkflowError(WorkflowError::Paused{action.reason}));
    case StartupAction::Kind::Continue: break;
  }
  return std::nullopt;
}

WorkflowEngine::RunOutcome WorkflowEngine::run_loop(const platform::CancellationToken& abandon) const {
  const auto abandoned = [&] { return std::unexpected(internal("run abandoned")); };
  const auto found_cancelled = [&]() -> std::optional<TaskResult> {
    auto state = state_->lock();
    if (state->status != WorkflowStatus::Cancelled) return std::nullopt;
    return cancelled_result(*state);
  };
  for (;;) {
    // An abandon that landed while the previous decision was applied starts nothing more.
    if (abandon.is_cancelled()) return abandoned();
    // A cancel that landed between two steps is seen before the next one starts.
    if (auto cancelled = found_cancelled()) return *cancelled;
    std::string current;
    std::size_t records = 0;
    {
      auto state = state_->lock();
      current = state->current_step;
      records = state->step_history.size();
    }
    const Step* step = nullptr;
    for (const Step& candidate : workflow_.steps) {
      if (candidate.id() == current) {
        step = &candidate;
        break;
      }
    }
    if (step == nullptr) return std::unexpected(WorkflowError(WorkflowError::CurrentStepNotFound{current}));
    if (records >= max_steps_) return fail_task("max_steps (" + std::to_string(max_steps_) + ") exceeded");
    send(WorkflowEvent{WorkflowEvent::StepStarted{step->id(), step->name()}});
    // Fresh for every step; cancelled by cancel(), and by the caller abandoning the run.
    const platform::CancellationToken step_token = abandon.child_token();
    live_->current_step_token.with([&](auto& slot) { slot = step_token; });
    // A cancel that took the previous step's token just before this one was in place.
    if (auto cancelled = found_cancelled()) return *cancelled;

    std::optional<platform::json::Value> cache_key = resolve_cache_key(*step);
    std::optional<StepResult> result;
    if (cache_key) result = find_cached_result(*step, *cache_key);
    if (!result) {
      const platform::UtcDateTime started_at = platform::UtcDateTime::now();
      tessel_types::CostAggregate spent;
      auto outcome = run_step_with_policy(*step, step_token, &spent);
      if (abandon.is_cancelled()) return abandoned();
      if (!outcome) {
        return end_without_result(*step, records, started_at, std::move(spent),
                                  "step '" + step->id() + "' failed: " + outcome.error().to_string());
      }
      result = std::move(*outcome);
    }
    send(WorkflowEvent{WorkflowEvent::StepFinished{step->id(), *result}});
    awaiting_caller(true);
    const Transition transition = decide_transition(*step, *result, abandon);
    awaiting_caller(false);
    if (abandon.is_cancelled()) return abandoned();
    if (auto applied = apply_transition(*step, *result, transition, std::move(cache_key), records); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    if (auto cancelled = found_cancelled()) return *cancelled;
    std::optional<RunOutcome> ended = std::visit(
        platform::Overloaded{
            [&](const Transition::To& to) -> std::optional<RunOutcome> {
              auto moved = change_unless_cancelled([&](WorkflowState& s) { s.current_step = to.step_id; });
              if (!moved) return std::move(moved.error());
              if (auto saved = persist_state(*moved); !saved) return std::unexpected(std::move(saved.error()));
              return pause_if_requested();
            },
            [&](const Transition::Retry&) -> std::optional<RunOutcome> { return pause_if_requested(); },
            [&](const Transition::Fail& fail) -> std::optional<RunOutcome> { return fail_task(fail.reason); },
            [&](const Transition::Abort&) -> std::optional<RunOutcome> {
              TaskResult outcome;
              auto done = change_unless_cancelled([&](WorkflowState& s) {
                outcome = result_of(s.step_history);
                s.status = WorkflowStatus::Succeeded;
                s.result = outcome;
                s.ended_at = platform::UtcDateTime::now();
              });
              if (!done) return std::move(done.error());
              if (auto saved = persist_state(*done); !saved) return std::unexpected(std::move(saved.error()));
              return outcome;
            },
            [&](const Transition::Pause& pause) -> std::optional<RunOutcome> {
              send(WorkflowEvent{WorkflowEvent::Paused{pause.reason}});
              return std::unexpected(WorkflowError(WorkflowError::Paused{pause.reason}));
            },
        },
        transition.value);
    if (ended) return std::move(*ended);
  }
}

WorkflowEngine::RunOutcome WorkflowEngine::end_without_result(const Step& step, std::size_t first_new,
                                                              platform::UtcDateTime started_at,
                                                              tessel_types::CostAggregate spent,
                                                              const std::string& reason) const {
  // What the step spent is kept in the history with the record that ended it: the cancel's, made
  // since the step began, when the run was cancelled, else a record of the failure.
  const bool spent_any = spent != tessel_types::CostAggregate();
  std::optional<TaskResult> cancelled;
  const StateCopy changed = change_state([&](WorkflowState& s) {
    if (s.status == WorkflowStatus::Cancelled) {
      for (std::size_t at = first_new; spent_any && at < s.step_history.size(); ++at) {
        const StepRecord& record = s.step_history[at];
        if (record.step_id == step.id() && !record.result && !record.cost) {
          s.step_history.edit(at).cost = std::move(spent);
          break;
        }
      }
      cancelled = cancelled_result(s);
      return;
    }
    mark_failed(s, reason);
    if (spent_any) {
      s.step_history.push_back(StepRecord{step.id(), started_at, *s.ended_at, std::nullopt, std::nullopt,
                                          Transition{Transition::Fail{reason}}, std::move(spent)});
    }
  });
  if (cancelled) {
    if (spent_any) {
      if (auto saved = persist_state(changed); !saved) return std::unexpected(std::move(saved.error()));
    }
    return *cancelled;
  }
  if (auto saved = persist_state(changed); !saved) return std::unexpected(std::move(saved.error()));
  send(WorkflowEvent{WorkflowEvent::Failed{reason}});
  return std::unexpected(WorkflowError(WorkflowError::TaskFailed{reason}));
}

void WorkflowEngine::mark_failed(WorkflowState& state, const std::string& reason) {
  state.status = WorkflowStatus::Failed;
  state.error = lifecycle::TaskError(lifecycle::TaskError::Internal{reason});
  state.ended_at = platform::UtcDateTime::now();
}

WorkflowEngine::RunOutcome WorkflowEngine::fail_task(const std::string& reason) const {
  // A cancel that won the race keeps its status: the run ends as cancelled, not failed.
  auto failed = change_unless_cancelled([&](WorkflowState& s) { mark_failed(s, reason); });
  if (!failed) return std::move(failed.error());
  if (auto saved = persist_state(*failed); !saved) return std::unexpected(std::move(saved.error()));
  send(WorkflowEvent{WorkflowEvent::Failed{reason}});
  return std::unexpected(WorkflowError(WorkflowError::TaskFailed{reason}));
}

std::optional<WorkflowEngine::RunOutcome> WorkflowEngine::pause_if_requested() const {
  if (!live_->pause_requested.load()) return std::nullopt;
  std::string reason = "pause requested";
  {
    std::lock_guard held(live_->pause_reason_mutex);
    if (live_->pause_reason) reason = *live_->pause_reason;
  }
  // A cancel that landed while the decision was saved leaves the request pending and unused.
  auto paused = change_unless_cancelled([&](WorkflowState& s) {
    s.status = WorkflowStatus::Paused;
    s.reason = reason;
  });
  if (!paused) return std::move(paused.error());
  if (auto saved = persist_state(*paused); !saved) return std::unexpected(std::move(saved.error()));
  live_->pause_requested.exchange(false);
  {
    std::lock_guard held(live_->pause_reason_mutex);
    live_->pause_reason.reset();
  }
  send(WorkflowEvent{WorkflowEvent::Paused{reason}});
  return std::unexpected(WorkflowError(WorkflowError::Paused{reason}));
}

std::optional<platform::json::Value> WorkflowEngine::resolve_cache_key(const Step& step) const {
  const auto& policy = step.policy();
  if (!policy || !policy->cache) return std::nullopt;
  return context_->with([&](const WorkflowContext& context) -> std::optional<platform::json::Value> {
    const platform::json::Value* found = platform::json::resolve_pointer(context.variables, policy->cache->key_pointer);
    if (found == nullptr) return std::nullopt;
    return *found;
  });
}

std::optional<StepResult> WorkflowEngine::find_cached_result(const Step& step, const platform::json::Value& key) const {
  const std::optional<std::uint64_t> ttl = step.policy()->cache->ttl_secs;
  const platform::UtcDateTime now = platform::UtcDateTime::now();
  auto state = state_->lock();
  const auto& history = state->step_history;
  // A Retry of this step asks for a new run, not for the result it just judged.
  if (!history.empty() && history.back().step_id == step.id() &&
      std::holds_alternative<Transition::Retry>(history.back().transition.value)) {
    return std::nullopt;
  }
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->step_id != step.id() || !it->cache_key || !platform::json::same(*it->cache_key, key) || !it->result) {
      continue;
    }
    if (ttl && it->ended_at < now) {
      // Whole seconds, truncated.
      std::int64_t age = now.unix_seconds() - it->ended_at.unix_seconds();
      if (now.subsec_nanos() < it->ended_at.subsec_nanos()) --age;
      if (static_cast<std::uint64_t>(age) > *ttl) continue;
    }
    StepResult reused = *it->result;
    // Its cost was counted when it ran.
    reused.cost = tessel_types::CostAggregate();
    return reused;
  }
  return std::nullopt;
}

Transition WorkflowEngine::decide_transition(const Step& step, const StepResult& result,
                                             const platform::CancellationToken& abandon) const {
  if (workflow_.edges.empty() && workflow_.steps.size() == 1) return Transition{Transition::Abort{"free task complete"}};
  // A copy shares the records: it costs the same however long the run has been.
  const StepHistory history = state_->lock()->step_history;
  const platform::json::Value variables = context_->with([](const WorkflowContext& c) { return c.variables; });
  return judge_->decide(JudgeContext{step, result, history, variables, abandon, &workflow_});
}

std::expected<void, WorkflowError> WorkflowEngine::apply_transition(const Step& step, const StepResult& result,
                                                                    const Transition& transition,
                                                                    std::optional<platform::json::Value> cache_key,
                                                                    std::size_t first_new) const {
  std::optional<std::string> failure;
  bool save = true;
  StateCopy copy;
  {
    auto state = state_->lock();
    const platform::UtcDateTime now = platform::UtcDateTime::now();
    StepRecord record{step.id(), result.started_at.value_or(now), result.ended_at.value_or(now),
                      result,    std::move(cache_key),            transition};
    if (state->status == WorkflowStatus::Cancelled) {
      // The decision came too late to apply, but the step ran.
      record_under_cancel(state->step_history, std::move(record), first_new);
    } else {
      state->step_history.push_back(std::move(record));
      std::visit(platform::Overloaded{
                     [&](const Transition::To& to) { failure = refused_move(workflow_, step.id(), to.step_id); },
                     [&](const Transition::Retry&) {
                       std::uint64_t retries = 0;
                       for (auto it = state->step_history.rbegin(); it != state->step_history.rend(); ++it) {
                         if (it->step_id != step.id() ||
                             !std::holds_alternative<Transition::Retry>(it->transition.value)) {
                           break;
                         }
                         ++retries;
                       }
                       if (retries > max_retries_) {
                         failure = "max_retries (" + std::to_string(max_retries_) + ") exceeded for step '" +
                                   step.id() + "'";
                       }
                     },
                     [&](const Transition::Fail&) { save = false; },
                     [&](const Transition::Abort&) {},
                     [&](const Transition::Pause& pause) {
                       state->status = WorkflowStatus::Paused;
                       state->reason = pause.reason;
                     },
                 },
                 transition.value);
      if (failure) {
        state->status = WorkflowStatus::Failed;
        state->error = lifecycle::TaskError(lifecycle::TaskError::Internal{*failure});
        state->ended_at = now;
      }
    }
    copy = StateCopy{*state, number_copy()};
  }
  if (!save) return {};
  if (auto saved = persist_state(copy); !saved) return saved;
  if (failure) return std::unexpected(WorkflowError(WorkflowError::TaskFailed{*failure}));
  return {};
}

void WorkflowEngine::pause(std::optional<std::string> reason) const {
  live_->pause_requested.exchange(true);
  std::lock_guard held(live_->pause_reason_mutex);
  live_->pause_reason = std::move(reason);
}

std::expected<void, WorkflowError> WorkflowEngine::resume() const {
  // Saved, a stale copy would be what the store holds and the next run would take it up again.
  auto hold = hold_for_change();
  if (!hold) return std::unexpected(std::move(hold.error()));
  StateCopy copy;
  {
    auto state = state_->lock();
    if (state->status == WorkflowStatus::Failed) {
      state->status = WorkflowStatus::Paused;
      state->error.reset();
      state->result.reset();
      state->ended_at.reset();
    } else if (state->status != WorkflowStatus::Paused) {
      return std::unexpected(WorkflowError(WorkflowError::InvalidStatus{state->status}));
    }
    live_->pause_requested.exchange(false);
    {
      std::lock_guard held(live_->pause_reason_mutex);
      live_->pause_reason.reset();
    }
    state->reason.reset();
    copy = StateCopy{*state, number_copy()};
  }
  if (auto saved = persist_state(copy); !saved) return saved;
  send(WorkflowEvent{WorkflowEvent::Resumed{}});
  return {};
}

std::expected<void, WorkflowError> WorkflowEngine::cancel(std::string reason) const {
  // Saved over another engine's run, a stale copy would be the record of it.
  auto hold = hold_for_change();
  if (!hold) return std::unexpected(std::move(hold.error()));
  // The status changes before the step's token fires, so a step that fails because of this
  // cancel always finds the run cancelled and never records it as failed.
  auto cancelled = change_state([&](WorkflowState& s) {
    const platform::UtcDateTime now = platform::UtcDateTime::now();
    // Every cancel has its record, whatever the newest record is: one of the current step that ran
    // (to its end, or judged Retry or Pause) says nothing of this cancel. A step that finishes
    // under the cancel is put ahead of this record by the run loop.
    s.step_history.push_back(StepRecord{s.current_step, now, now, std::nullopt, std::nullopt,
                                        Transition{Transition::Abort{"cancelled: " + reason}}});
    s.status = WorkflowStatus::Cancelled;
    s.reason = reason;
    s.ended_at = now;
  });
  // The token stays in its slot: a cancel meanwhile cancels it too, which returns only once the
  // first has stopped the step (a change of a file under way ended), as every caller expects.
  auto token = live_->current_step_token.with([](const auto& slot) { return slot; });
  if (token) token->cancel();
  // The run ends with this cancel, once stopped: from then until it has let go, other engines'
  // changes wait. What the cancel saves needs no more than the run's hold.
  if ((*hold)->joined_run()) keep_turn_to_the_end();
  if (auto saved = persist_state(cancelled); !saved) return saved;
  send(WorkflowEvent{WorkflowEvent::Cancelled{std::move(reason)}});
  return {};
}

WorkflowStatus WorkflowEngine::state() const { return state_->lock()->status; }

bool WorkflowEngine::is_running() const { return live_->running_in.load() == running_here(); }

std::expected<void, WorkflowError> WorkflowEngine::checkpoint(std::string description,
                                                              platform::json::Value payload) const {
  auto hold = hold_for_change();
  if (!hold) return std::unexpected(std::move(hold.error()));
  // Checkpoints alone in a store would be a task it neither lists nor restores.
  if (task_store_ && !store_holds_definition()) {
    if (auto saved = persist_state(copy_state()); !saved) return saved;
  }
  lifecycle::Checkpoint record{0, platform::UtcDateTime::now(), std::move(description), std::move(payload)};
  const auto keep = [&](CheckpointLog& log) {
    log.next_seq = std::max(log.next_seq, record.seq + 1);
    log.records.push_back(record);
  };
  if (!task_store_) {
    live_->checkpoints.with([&](CheckpointLog& log) {
      record.seq = log.next_seq;
      keep(log);
    });
    return {};
  }
  // The number is the store's to give: after the highest it holds, which another engine's
  // checkpoints may have raised. One that failed to save is kept neither here (a restored task
  // would not have it) nor given again (it may have reached the file all the same).
  std::lock_guard held(live_->save_mutex);
  record.seq = live_->checkpoints.with([](CheckpointLog& log) { return log.next_seq++; });
  if (auto confirmed = confirm_held(); !confirmed) return confirmed;
  auto saved = task_store_->save_checkpoint(task_id_, record);
  if (!saved) return std::unexpected(WorkflowError(WorkflowError::StoreError{std::move(saved.error())}));
  record.seq = *saved;
  live_->checkpoints.with(keep);
  return {};
}

std::vector<lifecycle::Checkpoint> WorkflowEngine::checkpoints() const {
  return live_->checkpoints.with([](const CheckpointLog& log) { return log.records; });
}

}  // namespace tessel_runtime::workflow
