#pragma once
// The workflow engine: the object that owns one workflow task. It holds the validated definition,
// its settings, the collaborators that decide and perform the steps (judge, step executors,
// tools, per-step harness customisations, an optional task store) and the live run state (status
// and history, context variables, checkpoints, the current step's token, the pause request).
//
// It is configured while its creator holds it alone (the `with_*` steps consume the engine and
// hand it back), then shared through a std::shared_ptr; from then on its configuration is fixed
// and only the run state changes, each part behind a lock of its own that is never held across a
// step, a judge call, an event send or a task-store call. Everything it reports goes out as
// `WorkflowEvent`s on one broadcast channel.
//
//   auto engine = WorkflowEngine::create(workflow, config, judge);
//   if (!engine) return engine.error();           // the first validation finding
//   auto shared = std::make_shared<WorkflowEngine>(std::move(*engine).with_executor("shell", shell));
//   auto events = shared->subscribe();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/cancellation.hpp"
#include "platform/guarded.hpp"
#include "platform/json/value.hpp"
#include "tessel_agent/plugin.hpp"
#include "tessel_runtime/builder.hpp"
#include "tessel_runtime/lifecycle/task.hpp"
#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/spawn/factories.hpp"
#include "tessel_runtime/workflow/context.hpp"
#include "tessel_runtime/workflow/error.hpp"
#include "tessel_runtime/workflow/executor/step_executor.hpp"
#include "tessel_runtime/workflow/judge.hpp"
#include "tessel_runtime/workflow/model.hpp"
#include "tessel_runtime/workflow/run_state.hpp"
#include "tessel_runtime/workflow/step_record.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_runtime::workflow {

// Applied to the harness builder of LLM steps; callable from any thread, shared between engines.
using BuilderCustomize = std::function<HarnessBuilder(HarnessBuilder)>;
// A fresh plugin for each harness an LLM step builds.
using PluginFactory = std::function<std::unique_ptr<tessel_agent::Plugin>()>;

struct WorkflowEngineConfig {
  // The provider of every LLM step's harness.
  ProviderHandle provider;
  // The model every LLM step's harness builder is made for.
  std::string model;
  // Makes the environments of executor steps, LLM steps and their sub-agents.
  std::shared_ptr<const spawn::EnvFactory> env_factory;
  // Makes the session of every LLM step attempt and of its sub-agents.
  std::shared_ptr<const spawn::SessionFactory> session_factory;
  // Where LLM steps keep their session directories.
  std::filesystem::path session_base_dir;
  // Applied to every LLM step's harness builder; none unless set.
  std::shared_ptr<const BuilderCustomize> customize_builder;
};

// What an LLM step reports while its harness runs.
struct StepProgress {
  struct ToolCallStart {
    std::string tool_use_id;
    std::string tool_name;
  };
  struct ToolCallEnd {
    std::string tool_use_id;
    platform::json::Value arguments;
  };
  struct ToolExecutionStart {
    std::string tool_use_id;
    std::string tool_name;
  };
  struct ToolExecutionEnd {
    std::string tool_use_id;
    bool ok = false;
    std::optional<std::string> error;  // the tool error's message when the execution failed
  };
  struct TurnEnd {
    std::uint32_t turn_index = 0;
  };
  struct MessageEnd {
    std::string message_id;
    tessel_types::AssistantMessageKind kind = tessel_types::AssistantMessageKind::FinalAnswer;
  };
  using Value = std::variant<ToolCallStart, ToolCallEnd, ToolExecutionStart, ToolExecutionEnd, TurnEnd, MessageEnd>;

  Value value;
};

struct WorkflowEvent {
  struct StepStarted {
    std::string step_id;
    std::string step_name;
  };
  // Sent when a step has ended, before the judge is asked.
  struct StepFinished {
    std::string step_id;
    StepResult result;
  };
  struct Paused {
    std::string reason;
  };
  struct Resumed {};
  struct Cancelled {
    std::string reason;
  };
  struct Failed {
    std::string error;
  };
  struct Progress {
    std::string step_id;
    StepProgress progress;
  };
  using Value = std::variant<StepStarted, StepFinished, Paused, Resumed, Cancelled, Failed, Progress>;

  // "step_started", "step_finished", "paused", "resumed", "cancelled", "failed", "step_progress".
  std::string_view type() const;

  Value value;
};

inline constexpr std::size_t kWorkflowEventCapacity = 64;

// The run's cost over its records (the cost of each result, and what a step that ended without
// one spent), per-model entries merged by name.
tessel_types::CostAggregate aggregate_cost(std::span<const StepRecord> records);
// Adds `more` into `total`, per-model entries merged by name.
void add_cost(tessel_types::CostAggregate& total, const tessel_types::CostAggregate& more);
// The records that carry a result.
std::uint32_t count_executed_turns(std::span<const StepRecord> records);
inline constexpr std::uint64_t kDefaultMaxSteps = 500;
inline constexpr std::uint64_t kDefaultMaxRetries = 5;

using JudgeHandle = std::shared_ptr<StepTransitionJudge>;
using ExecutorHandle = std::shared_ptr<const executor::StepExecutor>;
using TaskStoreHandle = std::shared_ptr<lifecycle::TaskStore>;

class WorkflowEngine : public std::enable_shared_from_this<WorkflowEngine> {
 public:
  // A copy of the run state taken under its lock, numbered in the order the copies were taken.
  struct StateCopy {
    WorkflowState state;
    std::uint64_t number = 0;
  };

  // A fresh task ("task-" and a random UUID), idle at the entry step, without a task store. Fails
  // with the first validation finding.
  static std::expected<WorkflowEngine, WorkflowError> create(Workflow workflow, WorkflowEngineConfig config,
                                                             JudgeHandle judge);
  // Builds an engine around a given state, as it is: no validation, no choice of judge.
  static WorkflowEngine from_parts_with_state(Workflow workflow, WorkflowEngineConfig config, JudgeHandle judge,
                                              TaskStoreHandle task_store, lifecycle::TaskId task_id,
                                              WorkflowState state);
  // The given judge, unless the workflow has an expression edge and the judge is a no-op
  // placeholder: then a judge of the workflow's own edge conditions.
  static JudgeHandle default_declarative_judge(const Workflow& workflow, JudgeHandle judge);

  WorkflowEngine(WorkflowEngine&&) noexcept;
  WorkflowEngine& operator=(WorkflowEngine&&) noexcept;
  ~WorkflowEngine();

  // Configuration while held alone: each step consumes the engine and hands it back.
  // A store the engine has not written to yet gets the definition before anything else of the
  // task, so every task it lists can be restored from it. Given a store over the files of one it
  // had before, the engine knows what it read or wrote there: a stale copy stays stale.
  WorkflowEngine with_task_store(TaskStoreHandle store) &&;
  // Appended without a duplicate check.
  WorkflowEngine with_tool(std::shared_ptr<tessel_types::Tool> tool) &&;
  // Replaces an executor of that name, the built-in "json_transform" included.
  WorkflowEngine with_executor(std::string name, ExecutorHandle executor) &&;
  WorkflowEngine with_step_plugin(std::string step_id, PluginFactory factory) &&;
  WorkflowEngine with_step_builder(std::string step_id, std::shared_ptr<const BuilderCustomize> customize) &&;
  void set_customize_builder(std::shared_ptr<const BuilderCustomize> customize);
  void set_max_steps(std::uint64_t limit) { max_steps_ = limit; }
  void set_max_retries(std::uint64_t limit) { max_retries_ = limit; }

  // A receiver of the events sent from now on; one that falls 64 behind loses the oldest.
  platform::BroadcastReceiver<WorkflowEvent> subscribe() const;
  // Sends to every receiver; never waits, and an event nobody receives is dropped.
  void send(WorkflowEvent event) const;

  // Copies the run state under its lock, numbered for `persist_state`.
  StateCopy copy_state() const;
  // Runs `change` on the run state under its lock and returns the numbered copy made right after.
  template <typename Change>
  StateCopy change_state(Change&& change) const {
    auto guard = state_->lock();
    change(*guard);
    return StateCopy{*guard, number_copy()};
  }
  // Saves the copy, with the live context variables written into it, through the task store when
  // there is one. Saves reach the store in the order their copies were taken: a copy older than
  // the last one written is skipped. Fails with "task store error: {}".
  std::expected<void, WorkflowError> persist_state(const StateCopy& copy) const;

  // Runs the task until it succeeds, fails, pauses or is found cancelled; one run of a task at a
  // time: refused as already running, before anything is done or saved, while this engine runs it
  // or, through its task store, another engine or process does (a change of the task under way is
  // waited for); refused as changed, likewise, when another has saved the task since this engine
  // restored or saved it. Blocks its caller; once
  // `abandon` is cancelled it returns at once, the running attempt's token is cancelled and the
  // loop records nothing more (the next run continues by the newest record), and the task stays
  // held until the loop has stopped. A cancelled run returns a result, a paused one "task paused:
  // {}".
  std::expected<lifecycle::TaskResult, WorkflowError> run(
      const platform::CancellationToken& abandon = platform::CancellationToken()) const;
  // As run(), with the loop on the calling thread, for a caller that is itself a task it can walk
  // away from: `abandon` is seen between the loop's steps and through the attempt tokens, and the
  // engine counts as running until the loop has ended. It spares run()'s hand-over of the loop to
  // a thread of its own and back, which on a machine with idle cores costs more than a short run.
  std::expected<lifecycle::TaskResult, WorkflowError> run_on_this_thread(
      const platform::CancellationToken& abandon) const;
  // Asks the run to pause at the next step boundary (after a To or Retry decision was saved), for
  // the reason given; without one the run pauses for "pause requested".
  void pause(std::optional<std::string> reason = std::nullopt) const;
  // Makes a paused or failed task runnable again (a failed one becomes paused); withdraws a
  // pending pause request. Does not start a run. Refused as a change of the stored task is.
  std::expected<void, WorkflowError> resume() const;
  // Stops the current step and ends the task as cancelled, whatever its status. Refused as a
  // change of the stored task is.
  std::expected<void, WorkflowError> cancel(std::string reason) const;
  WorkflowStatus state() const;
  // Appends a checkpoint numbered from 0, or after the highest number the restored task holds;
  // with a store, the number the store saved it under, after the highest it holds (another
  // engine's checkpoints included), so that no number is saved twice. A checkpoint the store
  // failed to save is dropped, and its number is not given again. A store that does not hold the
  // task yet first gets its definition and state. Refused as a change of the stored task is.
  //
  // A change of the stored task (resume, cancel, checkpoint, and the rewind of restore_from_step)
  // made while no run of this engine holds the task waits for another engine's change under way,
  // and is refused, touching nothing, as already running while another engine runs it, and as
  // changed when another has saved the task since this engine restored or saved it: it never
  // writes over a run this engine did not make.
  std::expected<void, WorkflowError> checkpoint(std::string description, platform::json::Value payload) const;
  std::vector<lifecycle::Checkpoint> checkpoints() const;
  bool is_running() const;

  // Rebuilds an engine from what the store holds for the task: the definition (validated again),
  // the state (a fresh one when none is saved) and the checkpoints (none when they cannot be read).
  // Executors, tools, step settings and limits are those of a new engine.
  static std::expected<std::pair<WorkflowEngine, WorkflowState>, WorkflowError> load_and_build(
      const lifecycle::TaskId& task_id, WorkflowEngineConfig config, TaskStoreHandle store, JudgeHandle judge);
  // The task as it was saved.
  static std::expected<WorkflowEngine, WorkflowError> restore(const lifecycle::TaskId& task_id,
                                                              WorkflowEngineConfig config, TaskStoreHandle store,
                                                              JudgeHandle judge);
  // The task rewound to the newest run of `step_id`, paused there, and saved so at once; refused
  // as a change of the stored task is (while another engine runs it, as already running).
  static std::expected<WorkflowEngine, WorkflowError> restore_from_step(const lifecycle::TaskId& task_id,
                                                                        const std::string& step_id,
                                                                        WorkflowEngineConfig config,
                                                                        TaskStoreHandle store, JudgeHandle judge);

  // One step under its policy: attempts, time limit, back-off; `step_token` cancels it. The
  // result's cost includes what the failed attempts before it spent; `spent`, when given, is set
  // to what all attempts spent, whatever the outcome.
  std::expected<StepResult, WorkflowError> run_step_with_policy(const Step& step,
                                                                const platform::CancellationToken& step_token,
                                                                tessel_types::CostAggregate* spent = nullptr) const;
  // One attempt, its work on a runtime task raced against the attempt token and the time limit
  // (cancellation first). A loser's token is cancelled; an executor's work is then abandoned, not
  // awaited, while an LLM step's is awaited, as it ends at once and must leave nothing running (a
  // child, a write of its session) once its caller has gone on. A step without a time limit
  // whose executor completes at once runs on the calling thread. `spent`, when given, is set to
  // what the attempt's model calls cost, when its work has ended.
  std::expected<StepResult, WorkflowError> run_step_attempt(const Step& step,
                                                            const platform::CancellationToken& attempt_token,
                                                            std::optional<std::chrono::milliseconds> limit,
                                                            std::uint32_t attempt,
                                                            tessel_types::CostAggregate* spent = nullptr) const;
  // Dispatches by step kind; blocks until the step's work is done. `spent` as for run_llm_step.
  std::expected<StepResult, WorkflowError> run_step(const Step& step, const platform::CancellationToken& attempt_token,
                                                    std::uint32_t attempt,
                                                    tessel_types::CostAggregate* spent = nullptr) const;
  std::expected<StepResult, WorkflowError> run_executor_step(const Step& step,
                                                             const platform::CancellationToken& attempt_token) const;
  // Whether the step is done by a registered executor that completes at once.
  bool completes_at_once(const Step& step) const;
  // One attempt of an LLM step: a fresh harness over a new session in
  // "{session_base_dir}/{task id}/{step id}-{n}" (n: the step's recorded runs plus `attempt`),
  // prompted with the step's prompt behind the context block; its progress goes out as
  // "step_progress" events while it runs. `attempt_token` aborts the run. The output is the run's
  // last final answer, else all its text, as the harness recorded them. `spent`, when given, is
  // set to what the attempt's model calls cost (its sub-agents' included), however it ended.
  std::expected<StepResult, WorkflowError> run_llm_step(const Step& step,
                                                        const platform::CancellationToken& attempt_token,
                                                        std::uint32_t attempt,
                                                        tessel_types::CostAggregate* spent = nullptr) const;

  const Workflow& workflow() const { return workflow_; }
  const WorkflowEngineConfig& config() const { return config_; }
  const JudgeHandle& judge() const { return judge_; }
  const std::unordered_map<std::string, ExecutorHandle>& executors() const { return executors_; }
  const std::unordered_map<std::string, PluginFactory>& step_plugins() const { return step_plugins_; }
  const std::unordered_map<std::string, std::shared_ptr<const BuilderCustomize>>& step_builders() const {
    return step_builders_;
  }
  const std::unordered_map<std::string, std::vector<std::string>>& step_allowed_tools() const {
    return step_allowed_tools_;
  }
  const tessel_types::ToolList& tools() const { return tools_; }
  const TaskStoreHandle& task_store() const { return task_store_; }
  const lifecycle::TaskId& task_id() const { return task_id_; }
  std::uint64_t max_steps() const { return max_steps_; }
  std::uint64_t max_retries() const { return max_retries_; }

  // The run state behind its lock, shared with the tool gate of LLM steps.
  const RunStateHandle& run_state() const { return state_; }
  // The live context variables, which steps, executors and Python read and write.
  const std::shared_ptr<SharedWorkflowContext>& context() const { return context_; }

 private:
  // The parts a run changes, each behind its own lock or atomic; kept together so that the
  // engine moves while it is being configured.
  struct Live;

  WorkflowEngine(Workflow workflow, WorkflowEngineConfig config, JudgeHandle judge, TaskStoreHandle task_store,
                 lifecycle::TaskId task_id, WorkflowState state);

  // The next copy number; called with the state lock held, so numbers follow the copies' order.
  std::uint64_t number_copy() const;
  // Saves the workflow definition through the task store when there is one; "task store error: {}".
  std::expected<void, WorkflowError> save_definition() const;
  // The same, with the save mutex already held.
  std::expected<void, WorkflowError> save_definition_locked() const;
  // Whether the store the engine writes to holds the definition.
  bool store_holds_definition() const;

  using RunOutcome = std::expected<lifecycle::TaskResult, WorkflowError>;
  // One use of the engine's hold of its task.
  class HeldTask;
  using SharedRunHold = std::shared_ptr<const HeldTask>;
  // Takes the running flag and then the task store's hold of the task for the run (or refuses:
  // already running), starts it, and calls `loop` with the hold (it returns the loop's outcome)
  // unless the run ended at its start; gives the flag back. `abandon` ends the wait for a change
  // under way.
  template <class Loop>
  RunOutcome claim_run(Loop&& loop, const platform::CancellationToken& abandon) const;
  // A use of the engine's hold of its task, taken from the task store when no run or change of
  // the engine holds it (nothing is held without a store): "already running" while a run holds it
  // there, or, `for_run`, while a run of this engine does; "task store error: {}" when it cannot be
  // taken. A change shares the hold with the engine's run or other changes; a run waits for the
  // engine's changes to end (as the store has it wait for other engines' changes), until `stop` is
  // cancelled. A run's hold is refused as check_store_unchanged refuses, before the store makes
  // anything for the run.
  std::expected<SharedRunHold, WorkflowError> hold_task(bool for_run, const platform::CancellationToken& stop) const;
  // The hold for a change of the stored task, refused as changed when no run of the engine held
  // the task already and check_store_unchanged finds it changed.
  std::expected<SharedRunHold, WorkflowError> hold_for_change() const;
  // Once the run has started: lets go of the lock of the task's turn that its hold kept through the
  // start, unless a cancel has ended the run meanwhile.
  void let_go_of_turn() const;
  // With a use of the hold that joined the engine's run, which a cancel ends: the hold keeps the
  // lock of the task's turn from now until it goes, so that other engines' changes wait for the
  // run's end rather than being refused as under a run that no longer goes on. Taken only when it
  // can be at once, and not while the run waits for its caller's code (see awaiting_caller).
  void keep_turn_to_the_end() const;
  // Around the run's calls of code of its caller's that a cancel does not stop (its judge, a step
  // builder), which the run waits for: the hold keeps no lock of the task's turn during the call,
  // and takes it back once the call has returned when a cancel has ended the run meanwhile.
  void awaiting_caller(bool awaiting) const;
  // With the task held and the save mutex held, before each write to the store: fails when the
  // task's files the hold was taken over are gone, so that a write never brings back a task that
  // was removed, and when another runner held the task while its lock files were gone (it holds
  // them now, or it saved the task since this engine did: changed).
  std::expected<void, WorkflowError> confirm_held() const;
  // With the task held, before a run or a change: refuses when the store's state of the task is
  // not what this engine last read or wrote there (none, when the task was removed since), as
  // another engine has moved the task on since and this one's copy is stale; in a store where it
  // has read and written nothing of the task yet, as holds_no_other_run finds. A store whose state
  // cannot be read has nothing to compare.
  std::expected<void, WorkflowError> check_store_unchanged() const;
  // The same, with the save mutex already held.
  std::expected<void, WorkflowError> check_store_unchanged_locked() const;
  // For a store where the engine has read and written nothing of its task yet (a copy of a store,
  // or one that another engine saved the task to first): refuses as changed when the store's state
  // of the task holds a step record that this engine's history does not hold, as another engine has
  // run steps there that this one would run again over that run. A state whose history is this
  // engine's as it saved it earlier (see saved_earlier; a copy taken while a judge decided after a
  // cancel too) is one it may go on from.
  std::expected<void, WorkflowError> holds_no_other_run(const std::optional<WorkflowState>& stored) const;
  // What a run does before the loop: the status check, the saves of the definition and the state.
  // The run's outcome when it ends there, none when the loop is next.
  std::optional<RunOutcome> start_run() const;
  RunOutcome run_loop(const platform::CancellationToken& abandon) const;
  // None when no pause is requested; otherwise the run's end: "task paused: {}", a save's error,
  // or the cancelled result when a cancel got there first.
  std::optional<RunOutcome> pause_if_requested() const;
  RunOutcome fail_task(const std::string& reason) const;
  // Ends the run after `step` (begun when the history held `first_new` records) failed with
  // `reason` or was cancelled: as cancelled when the run was, else as failed; what the step spent
  // goes onto the cancel's record of the step, or onto a record of the failure.
  RunOutcome end_without_result(const Step& step, std::size_t first_new, platform::UtcDateTime started_at,
                                tessel_types::CostAggregate spent, const std::string& reason) const;
  // Sets the status failed, with the reason as the error, and the end time.
  static void mark_failed(WorkflowState& state, const std::string& reason);
  std::optional<platform::json::Value> resolve_cache_key(const Step& step) const;
  std::optional<StepResult> find_cached_result(const Step& step, const platform::json::Value& key) const;
  // The judge's decision; `abandon` lets a judge that waits give up when the run is abandoned.
  Transition decide_transition(const Step& step, const StepResult& result,
                               const platform::CancellationToken& abandon) const;
  // Records the step and applies the decision. When the task was found cancelled, the step is
  // recorded ahead of what the cancel recorded since `first_new` records were there, and the
  // decision is not applied.
  std::expected<void, WorkflowError> apply_transition(const Step& step, const StepResult& result,
                                                      const Transition& transition,
                                                      std::optional<platform::json::Value> cache_key,
                                                      std::size_t first_new) const;
  // What a run found cancelled returns; called with the state lock held.
  static lifecycle::TaskResult cancelled_result(const WorkflowState& state);
  // Like change_state, unless the task is cancelled: then nothing changes and the cancelled result
  // comes back. The loop changes the state after a decision only through here, so a cancel that
  // lands while the loop saves is never undone by its next write (a pause, the end of the run).
  template <typename Change>
  std::expected<StateCopy, lifecycle::TaskResult> change_unless_cancelled(Change&& change) const {
    auto guard = state_->lock();
    if (guard->status == WorkflowStatus::Cancelled) return std::unexpected(cancelled_result(*guard));
    change(*guard);
    return StateCopy{*guard, number_copy()};
  }

  Workflow workflow_;
  WorkflowEngineConfig config_;
  JudgeHandle judge_;
  std::unordered_map<std::string, PluginFactory> step_plugins_;
  std::unordered_map<std::string, std::shared_ptr<const BuilderCustomize>> step_builders_;
  std::unordered_map<std::string, ExecutorHandle> executors_;
  std::unordered_map<std::string, std::vector<std::string>> step_allowed_tools_;
  tessel_types::ToolList tools_;
  TaskStoreHandle task_store_;
  lifecycle::TaskId task_id_;
  RunStateHandle state_;
  std::shared_ptr<SharedWorkflowContext> context_;
  std::unique_ptr<Live> live_;
  std::uint64_t max_steps_ = kDefaultMaxSteps;
  std::uint64_t max_retries_ = kDefaultMaxRetries;
};

}  // namespace tessel_runtime::workflow
