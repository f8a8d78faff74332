// Entering a run and controlling it: refusals, how a task saved while running goes on, resume,
// cancel records, checkpoints, abandoning a run, and restoring a task from its store.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <span>
#include <thread>

#include "platform/log.hpp"
#include "support/process_group.hpp"
#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/engine_fixture.hpp"
#include "tessel_runtime/workflow/executor/shell_executor.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessel_runtime::workflow;
using namespace tessel_runtime::workflow::testing_support;
using tessel_runtime::lifecycle::JsonlTaskStore;
using tessel_runtime::lifecycle::TaskId;
using T = Transition;

std::shared_ptr<ScriptedExecutor> echo_executor() {
  return std::make_shared<ScriptedExecutor>([](const executor::ExecutorCtx& ctx) {
    return executor::ExecutorResult<StepResult>(executor::executor_result(json::Value{{"step", ctx.step.id()}}));
  });
}

Workflow abc() {
  return workflow_of({executor_step("a"), executor_step("b"), executor_step("c")},
                     {Edge{"a", "b", std::nullopt}, Edge{"b", "c", std::nullopt}});
}

StepRecord record(std::string step, Transition transition, bool with_result = true) {
  std::optional<StepResult> result;
  if (with_result) result = executor::executor_result(json::Value{{"step", step}});
  return StepRecord{step, platform::UtcDateTime::from_unix(1), platform::UtcDateTime::from_unix(2), result,
                    std::nullopt, std::move(transition)};
}

std::string text(const std::expected<tessel_runtime::lifecycle::TaskResult, WorkflowError>& outcome) {
  return outcome ? "succeeded: " + outcome->final_message.value_or("-") : outcome.error().to_string();
}

TEST(RunEntry, RefusesASecondRunAndAFinishedTask) {
  std::shared_ptr<WorkflowEngine> engine;
  std::string concurrent;
  auto executor = std::make_shared<ScriptedExecutor>([&](const executor::ExecutorCtx&) {
    concurrent = text(engine->run());
    return executor::ExecutorResult<StepResult>(executor::executor_result(json::Value(1)));
  });
  engine = shared_engine(workflow_of({executor_step("a")}), executor);
  EXPECT_EQ(engine->resume().error().to_string(), "run: task is not Idle/Paused/Running (status=Idle)");
  EXPECT_EQ(text(engine->run()), "succeeded: 1");
  EXPECT_EQ(concurrent, "run: task is already running (concurrent run() detected)");
  EXPECT_EQ(text(engine->run()), "run: task is not Idle/Paused/Running (status=Succeeded)");
  EXPECT_FALSE(engine->is_running());
}

TEST(RunEntry, AStoreFailureAtStartLeavesTheEngineFreeForTheNextRun) {
  tessel_runtime_sandbox_os::TestDir dir;
  auto engine = std::make_shared<WorkflowEngine>(
      WorkflowEngine::create(workflow_of({executor_step("a")}), default_config(), std::make_shared<ScriptedJudge>())
          .value()
          .with_executor("scripted", echo_executor())
          .with_task_store(std::make_shared<HookedStore>(
              dir.path(), [failed = false](const WorkflowState&) mutable -> HookedStore::R {
                if (std::exchange(failed, true)) return {};
                return std::unexpected(tessel_runtime::lifecycle::StoreError{"disk full"});
              })));
  EXPECT_EQ(text(engine->run()), "task store error: disk full");
  EXPECT_EQ(text(engine->run()), R"(succeeded: {"step":"a"})");
  JsonlTaskStore store(dir.path());
  EXPECT_EQ(store.load_workflow(engine->task_id()).value(), engine->workflow());
  EXPECT_EQ(store.load_workflow_state(engine->task_id()).value()->status, WorkflowStatus::Succeeded);
}

// Two engines over one stored task, each through a store of its own: while the first runs it, the
// second's run is refused as a second run of the first would be, and does nothing: no step, no
// save, no change of its state.
TEST(RunEntry, ATaskRunningInAnotherEngineIsRefusedBeforeAnything) {
  tessel_runtime_sandbox_os::TestDir dir;
  std::shared_ptr<WorkflowEngine> first;
  std::shared_ptr<WorkflowEngine> second;
  auto second_executor = echo_executor();
  int second_saves = 0;
  std::string refused;
  auto executor = std::make_shared<ScriptedExecutor>([&](const executor::ExecutorCtx& ctx) {
    if (ctx.step.id() == "b") {
      auto store = std::make_shared<HookedStore>(dir.path(), [&](const WorkflowState&) -> HookedStore::R {
        ++second_saves;
        return {};
      });
      second = std::make_shared<WorkflowEngine>(
          WorkflowEngine::restore(first->task_id(), default_config(), store, std::make_shared<ScriptedJudge>())
              .value()
              .with_executor("scripted", second_executor));
      refused = text(second->run());
    }
    return executor::ExecutorResult<StepResult>(executor::executor_result(json::Value{{"step", ctx.step.id()}}));
  });
  first = std::make_shared<WorkflowEngine>(
      WorkflowEngine::create(abc(), default_config(), std::make_shared<ScriptedJudge>(std::vector<Transition>{T{T::To{"b"}}, T{T::To{"c"}}}))
          .value()
          .with_executor("scripted", executor)
          .with_task_store(std::make_shared<JsonlTaskStore>(dir.path())));
  EXPECT_EQ(text(first->run()), R"(succeeded: {"step":"c"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(refused, "run: task is already running (concurrent run() detected)");
  EXPECT_EQ(second_executor->calls, 0);
  EXPECT_EQ(second_saves, 0);
  EXPECT_EQ(second->state(), WorkflowStatus::Running);
  EXPECT_EQ(second->run_state()->snapshot().step_history.size(), 1u);
  EXPECT_FALSE(second->is_running());
  EXPECT_EQ(executor->calls, 3);
}

// A save that failed mid-run leaves the engine ahead of its store, which still holds what the engine
// wrote there last: that is no change by another engine, and the next run goes on from the step
// the engine had decided, without running the one before again.
TEST(RunEntry, AnEngineWhoseSaveFailedRunsOn) {
  tessel_runtime_sandbox_os::TestDir dir;
  int saves = 0;
  auto executor = echo_executor();
  auto engine = std::make_shared<WorkflowEngine>(
      WorkflowEngine::create(abc(), default_config(),
                             std::make_shared<ScriptedJudge>(std::vector<Transition>{T{T::To{"b"}}, T{T::To{"c"}}}))
          .value()
          .with_executor("scripted", executor)
          .with_task_store(std::make_shared<HookedStore>(dir.path(), [&](const WorkflowState&) -> HookedStore::R {
            if (++saves == 2) return std::unexpected(tessel_runtime::lifecycle::StoreError{"disk full"});
            return {};
          })));
  EXPECT_EQ(text(engine->run()), "task store error: disk full");
  EXPECT_EQ(text(engine->run()), R"(succeeded: {"step":"c"})");
  EXPECT_EQ(executor->calls, 3);
}

// A store that cannot hold the task (its root is a file) refuses the run with its error before the
// status changes.
TEST(RunEntry, AStoreThatCannotHoldTheTaskRefusesTheRunWithItsError) {
  tessel_runtime_sandbox_os::TestDir dir;
  std::ofstream(dir.path() / "root") << "x";
  auto engine = std::make_shared<WorkflowEngine>(
      WorkflowEngine::create(abc(), default_config(), std::make_shared<ScriptedJudge>())
          .value()
          .with_executor("scripted", echo_executor())
          .with_task_store(std::make_shared<JsonlTaskStore>(dir.path() / "root")));
  EXPECT_EQ(text(engine->run()), "task store error: Not a directory (os error 20)");
  EXPECT_EQ(engine->state(), WorkflowStatus::Idle);
  EXPECT_FALSE(engine->is_running());
}

// Whatever saves a task's state first, a run or a cancel before any run, finds its definition
// already saved beside it, so a task that is listed can be restored; a definition that cannot be
// saved leaves no state behind, so the task is not listed at all.
TEST(RunEntry, SavesTheDefinitionBeforeAnyState) {
  for (const bool cancel_first : {false, true}) {
    tessel_runtime_sandbox_os::TestDir dir;
    JsonlTaskStore reader(dir.path());
    std::shared_ptr<WorkflowEngine> engine;
    int states = 0;
    int without_definition = 0;
    auto store = std::make_shared<HookedStore>(dir.path(), [&](const WorkflowState&) -> HookedStore::R {
      ++states;
      if (!reader.load_workflow(engine->task_id()).value()) ++without_definition;
      return {};
    });
    engine = std::make_shared<WorkflowEngine>(
        WorkflowEngine::create(abc(), default_config(), std::make_shared<ScriptedJudge>())
            .value()
            .with_executor("scripted", echo_executor())
            .with_task_store(store));
    if (cancel_first) {
      ASSERT_TRUE(engine->cancel("bye"));
    } else {
      ASSERT_TRUE(engine->run());
    }
    EXPECT_GT(states, 0);
    EXPECT_EQ(without_definition, 0) << (cancel_first ? "cancel" : "run");
    EXPECT_TRUE(WorkflowEngine::restore(engine->task_id(), default_config(), store, std::make_shared<ScriptedJudge>()));
  }

  tessel_runtime_sandbox_os::TestDir dir;
  auto store = std::make_shared<JsonlTaskStore>(dir.path());
  auto engine = std::make_shared<WorkflowEngine>(
      WorkflowEngine::create(abc(), default_config(), std::make_shared<ScriptedJudge>()).value().with_task_store(store));
  // No file can be renamed over a directory.
  std::filesystem::create_directories(dir.path() / engine->task_id().value / "plan.json");
  const std::string refused = text(engine->run());
  EXPECT_TRUE(refused.starts_with("task store error: ")) << refused;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / engine->task_id().value / "workflow.json"));
  EXPECT_TRUE(store->list_tasks().value().empty());
}

struct SavedRunningCase {
  std::string name;
  std::vector<StepRecord> history;
  std::string outcome;
  WorkflowStatus status;
  int calls;
};
void PrintTo(const SavedRunningCase& c, std::ostream* out) { *out << c.name; }

class SavedRunning : public testing::TestWithParam<SavedRunningCase> {};

TEST_P(SavedRunning, GoesOnByTheNewestDecidedRecord) {
  const SavedRunningCase& c = GetParam();
  WorkflowState state = WorkflowState::fresh("a");
  state.status = WorkflowStatus::Running;
  state.step_history = c.history;
  auto executor = echo_executor();
  auto engine = std::make_shared<WorkflowEngine>(
      WorkflowEngine::from_parts_with_state(abc(), default_config(),
                                            std::make_shared<ScriptedJudge>(std::vector<Transition>{T{T::Abort{"x"}}}),
                                            nullptr, {"task-r"}, state)
          .with_executor("scripted", executor));
  EXPECT_EQ(text(engine->run()), c.outcome);
  EXPECT_EQ(engine->state(), c.status);
  EXPECT_EQ(executor->calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SavedRunning,
    testing::Values(
        SavedRunningCase{"To", {record("a", T{T::To{"b"}})}, R"(succeeded: {"step":"b"})", WorkflowStatus::Succeeded, 1},
        SavedRunningCase{"Retry", {record("a", T{T::Retry{}})}, R"(succeeded: {"step":"a"})",
                         WorkflowStatus::Succeeded, 1},
        SavedRunningCase{"Fail", {record("a", T{T::Fail{"why"}})}, "task failed: why", WorkflowStatus::Failed, 0},
        SavedRunningCase{"Abort",
                         {record("a", T{T::To{"b"}}), record("b", T{T::Abort{"done"}}),
                          record("b", T{T::Abort{"cancelled: x"}}, false)},
                         R"(succeeded: {"step":"b"})", WorkflowStatus::Succeeded, 0},
        SavedRunningCase{"Pause", {record("a", T{T::Pause{"hold"}})}, "task paused: hold", WorkflowStatus::Paused, 0},
        SavedRunningCase{"NoDecidedRecord", {record("a", T{T::Abort{"cancelled: x"}}, false)},
                         R"(succeeded: {"step":"a"})", WorkflowStatus::Succeeded, 1}),
    [](const auto& info) { return info.param.name; });

TEST(Resume, ReopensAFailedTaskAsPaused) {
  auto engine = shared_engine(abc(), std::make_shared<ScriptedExecutor>([](const auto&) { return fail_with("boom"); }));
  EXPECT_EQ(text(engine->run()), "task failed: step 'a' failed: step 'a' failed: boom");
  ASSERT_TRUE(engine->resume());
  const WorkflowState state = engine->run_state()->snapshot();
  EXPECT_EQ(state.status, WorkflowStatus::Paused);
  EXPECT_FALSE(state.error || state.result || state.reason || state.ended_at);
  EXPECT_EQ(state.step_history.size(), 0u);
}

// Each cancel has a record of its own, also one that comes after the run ended, whose step's
// record is the newest.
TEST(Cancel, RecordsItselfEveryTime) {
  auto idle = shared_engine(abc(), echo_executor());
  ASSERT_TRUE(idle->cancel("bye"));
  ASSERT_TRUE(idle->cancel("bye"));
  const auto history = idle->run_state()->snapshot().step_history;
  ASSERT_EQ(history.size(), 2u);
  for (const StepRecord& r : history) {
    EXPECT_EQ(r.step_id, "a");
    EXPECT_EQ(r.transition, T{T::Abort{"cancelled: bye"}});
    EXPECT_FALSE(r.result);
  }
  EXPECT_EQ(idle->state(), WorkflowStatus::Cancelled);

  auto done = shared_engine(workflow_of({executor_step("a")}), echo_executor());
  ASSERT_TRUE(done->run());
  ASSERT_TRUE(done->cancel("late"));
  const WorkflowState state = done->run_state()->snapshot();
  ASSERT_EQ(state.step_history.size(), 2u);
  EXPECT_TRUE(state.step_history[0].result);
  EXPECT_EQ(state.step_history[1].transition, T{T::Abort{"cancelled: late"}});
  EXPECT_FALSE(state.step_history[1].result);
  EXPECT_TRUE(state.result);
  EXPECT_EQ(state.status, WorkflowStatus::Cancelled);
}

// A task saved in a store the engine has not read or written yet (a copy of its store): the
// engine goes on there when the stored history is its own as it saved it earlier, also before a
// late step record was put ahead of a cancel's record or a cost was written into that record;
// another engine's records, or a history that lacks any other record of the engine's, are refused.
struct StoreNewToEngineCase {
  const char* name;
  std::vector<StepRecord> stored;
  std::vector<StepRecord> own;
  bool goes_on;
};

void PrintTo(const StoreNewToEngineCase& c, std::ostream* out) { *out << c.name; }

StepRecord cancel_record(const char* reason, std::optional<std::uint64_t> spent_tokens = std::nullopt) {
  StepRecord cancel = record("a", T{T::Abort{std::string("cancelled: ") + reason}}, false);
  if (spent_tokens) {
    cancel.cost = tessel_types::CostAggregate();
    cancel.cost->total_input_tokens = *spent_tokens;
  }
  return cancel;
}

StepRecord record_at(const char* step, std::int64_t second) {
  StepRecord ran = record(step, T{T::To{"b"}});
  ran.ended_at = platform::UtcDateTime::from_unix(second);
  return ran;
}

class StoreNewToEngine : public testing::TestWithParam<StoreNewToEngineCase> {};

TEST_P(StoreNewToEngine, GoesOnOnlyFromItsOwnHistory) {
  tessel_runtime_sandbox_os::TestDir dir;
  auto store = std::make_shared<JsonlTaskStore>(dir.path());
  const TaskId id{"task-copied"};
  WorkflowState stored = WorkflowState::fresh("a");
  for (const StepRecord& r : GetParam().stored) stored.step_history.push_back(r);
  ASSERT_TRUE(store->save_workflow(id, abc()));
  ASSERT_TRUE(store->save_workflow_state(id, stored));
  WorkflowState own = WorkflowState::fresh("a");
  for (const StepRecord& r : GetParam().own) own.step_history.push_back(r);
  auto engine = std::make_shared<WorkflowEngine>(WorkflowEngine::from_parts_with_state(
      abc(), default_config(), std::make_shared<ScriptedJudge>(), store, id, own));
  auto checkpoint = engine->checkpoint("here", json::Value(1));
  if (GetParam().goes_on) {
    EXPECT_TRUE(checkpoint) << checkpoint.error().to_string();
  } else {
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().to_string(),
              "run: task was changed by another engine since this one restored or saved it; restore it again");
    EXPECT_EQ(store->load_workflow_state(id).value().value(), stored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, StoreNewToEngine,
    testing::Values(
        StoreNewToEngineCase{"a_beginning", {record_at("a", 2)}, {record_at("a", 2), record_at("b", 3)}, true},
        StoreNewToEngineCase{"the_same", {record_at("a", 2), cancel_record("x")}, {record_at("a", 2), cancel_record("x")}, true},
        StoreNewToEngineCase{"before_a_late_record", {cancel_record("x")}, {record_at("a", 2), cancel_record("x")}, true},
        StoreNewToEngineCase{"before_a_late_record_and_a_second_cancel",
                             {record_at("a", 2), cancel_record("x")},
                             {record_at("a", 2), record_at("b", 3), cancel_record("x"), cancel_record("y")}, true},
        StoreNewToEngineCase{"before_the_cancel_got_its_cost", {cancel_record("x")}, {cancel_record("x", 7)}, true},
        StoreNewToEngineCase{"another_engines_cancel", {cancel_record("other")}, {record_at("a", 2), cancel_record("x")}, false},
        StoreNewToEngineCase{"another_engines_step", {record_at("a", 5), cancel_record("x")},
                             {record_at("a", 2), cancel_record("x")}, false},
        StoreNewToEngineCase{"another_engines_step_after_its_own", {record_at("a", 2), record_at("b", 5)},
                             {record_at("a", 2)}, false},
        StoreNewToEngineCase{"a_step_record_missing_elsewhere", {record_at("b", 3)}, {record_at("a", 2), record_at("b", 3)}, false},
        StoreNewToEngineCase{"a_second_late_record", {cancel_record("x")},
                             {record_at("a", 2), record_at("b", 3), cancel_record("x")}, false},
        StoreNewToEngineCase{"a_cost_the_engine_never_had", {cancel_record("x", 7)}, {cancel_record("x")}, false},
        StoreNewToEngineCase{"another_cost", {cancel_record("x", 7)}, {cancel_record("x", 8)}, false}),
    [](const testing::TestParamInfo<StoreNewToEngineCase>& info) { return std::string(info.param.name); });

TEST(Checkpoints, AreNumberedFromZeroInMemoryAndOnDisk) {
  tessel_runtime_sandbox_os::TestDir dir;
  auto store = std::make_shared<JsonlTaskStore>(dir.path());
  auto engine = std::make_shared<WorkflowEngine>(
      WorkflowEngine::create(abc(), default_config(), std::make_shared<ScriptedJudge>()).value().with_task_store(store));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->checkpoint("cp", json::Value(i)));
  for (const auto& list : {engine->checkpoints(), store->list_checkpoints(engine->task_id()).value()}) {
    ASSERT_EQ(list.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(list[i].seq, i);
  }
}

// The shell writes its process group and waits on a sleeping child.
TEST(Abandon, ReturnsAtOnceStopsTheAttemptAndRecordsNothing) {
  tessel_runtime_sandbox_os::TestDir dir;
  const auto group_file = dir.path() / "group";
  auto engine = sleeping_shell_engine(dir.path(), std::nullopt);
  platform::CancellationToken abandon;
  std::thread caller([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(group_file); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    abandon.cancel();
  });
  auto outcome = engine->run(abandon);
  caller.join();
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(engine->is_running());
  EXPECT_EQ(engine->state(), WorkflowStatus::Running);
  pid_t group = 0;
  std::ifstream(group_file) >> group;
  ASSERT_GT(group, 1);
  EXPECT_TRUE(::testing_support::process_group_ends(group));
  EXPECT_TRUE(engine->run_state()->snapshot().step_history.empty()) << "nothing recorded after the abandon";
}

// Abandoned while b, the step a's To named, waits for its token; the next run() runs b again,
// not a.
TEST(Abandon, TheNextRunContinuesByTheNewestRecord) {
  std::promise<void> b_started;
  std::atomic<int> b_runs = 0;
  auto executor = std::make_shared<ScriptedExecutor>([&](const executor::ExecutorCtx& ctx) {
    if (ctx.step.id() == "b" && b_runs++ == 0) {
      b_started.set_value();
      ctx.cancel.wait_for(30s);
      return fail_with("stopped");
    }
    return executor::ExecutorResult<StepResult>(executor::executor_result(json::Value{{"step", ctx.step.id()}}));
  });
  auto judge = std::make_shared<ScriptedJudge>(std::vector<Transition>{T{T::To{"b"}}});
  auto engine = shared_engine(abc(), executor, judge);
  platform::CancellationToken abandon;
  std::thread caller([&] {
    b_started.get_future().wait();
    abandon.cancel();
  });
  EXPECT_EQ(text(engine->run(abandon)), "run abandoned");
  caller.join();
  EXPECT_EQ(engine->state(), WorkflowStatus::Running);
  EXPECT_EQ(engine->run_state()->snapshot().step_history.size(), 1u);

  // The abandoned loop keeps the task until b has seen its token and returned; a run() before
  // that is refused as already running, so the next run comes once it has let go.
  std::string next = text(engine->run());
  for (int i = 0; i < 1000 && next == "run: task is already running (concurrent run() detected)"; ++i) {
    std::this_thread::sleep_for(10ms);
    next = text(engine->run());
  }
  EXPECT_EQ(next, R"(succeeded: {"step":"b"})");
  EXPECT_EQ(judge->seen_steps, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b_runs, 2);
  EXPECT_EQ(executor->calls, 3);
}

class Restore : public testing::Test {
 protected:
  tessel_runtime_sandbox_os::TestDir dir;
  std::shared_ptr<JsonlTaskStore> store = std::make_shared<JsonlTaskStore>(dir.path());
  const TaskId id{"task-saved"};

  std::expected<WorkflowEngine, WorkflowError> restore() {
    return WorkflowEngine::restore(id, default_config(), store, std::make_shared<ScriptedJudge>());
  }
  std::expected<WorkflowEngine, WorkflowError> from(const std::string& step) {
    return WorkflowEngine::restore_from_step(id, step, default_config(), store, std::make_shared<ScriptedJudge>());
  }
};

TEST_F(Restore, NeedsTheDefinitionAndStartsIdleWithoutAState) {
  EXPECT_EQ(restore().error().to_string(), "restore: workflow not found in store for task task-saved");
  ASSERT_TRUE(store->save_workflow(id, abc()));
  auto engine = restore().value();
  EXPECT_EQ(engine.run_state()->snapshot(), WorkflowState::fresh("a"));
  EXPECT_EQ(engine.task_id(), id);
  EXPECT_EQ(engine.task_store(), store);
}

TEST_F(Restore, RewindsToTheNewestRunOfAStepAndSavesAtOnce) {
  ASSERT_TRUE(store->save_workflow(id, abc()));
  WorkflowState state = WorkflowState::fresh("a");
  state.status = WorkflowStatus::Failed;
  state.error = tessel_runtime::lifecycle::TaskError(tessel_runtime::lifecycle::TaskError::Internal{"x"});
  state.ended_at = platform::UtcDateTime::from_unix(9);
  for (const char* step : {"a", "b", "c", "b", "c"}) state.step_history.push_back(record(step, T{T::Retry{}}));
  state.step_history.edit(4).step_id = "d";
  ASSERT_TRUE(store->save_workflow_state(id, state));

  EXPECT_EQ(from("zz").error().to_string(), "run: current_step 'zz' not in workflow");
  auto engine = from("b").value();
  const WorkflowState rewound = engine.run_state()->snapshot();
  std::vector<std::string> ids;
  for (const auto& r : rewound.step_history) ids.push_back(r.step_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rewound.status, WorkflowStatus::Paused);
  EXPECT_EQ(rewound.current_step, "b");
  EXPECT_FALSE(rewound.error || rewound.ended_at);
  EXPECT_EQ(store->load_workflow_state(id).value().value(), rewound);

  WorkflowState fresh = WorkflowState::fresh("a");
  ASSERT_TRUE(store->save_workflow_state(id, fresh));
  EXPECT_EQ(from("c").error().to_string(), "restore_from_step: step 'c' not in step_history (never executed)");
}

TEST_F(Restore, KeepsTheRunsBeforeTheOneItStartsAgainAndNoCancel) {
  ASSERT_TRUE(store->save_workflow(id, abc()));
  const auto ran = [](const char* step) { return record(step, T{T::To{"c"}}); };
  const auto to_b = [](const char* step) { return record(step, T{T::To{"b"}}); };
  const auto retried = [](const char* step) { return record(step, T{T::Retry{}}); };
  const auto paused = [](const char* step) { return record(step, T{T::Pause{"p"}}); };
  const auto cancel = [](const char* step) { return record(step, T{T::Abort{"cancelled: x"}}, false); };
  const auto failed = [](const char* step) { return record(step, T{T::Fail{"f"}}); };
  const auto ended = [](const char* step) { return record(step, T{T::Abort{"done"}}); };
  const auto moved = [](const char* step, const char* to) { return record(step, T{T::To{to}}); };
  // Each history, the steps left in it by a rewind, and the step rewound to.
  struct Case {
    std::vector<StepRecord> history;
    std::vector<std::string> left;
    std::string step = "b";
  };
  const std::vector<Case> cases = {
      {{ran("a"), ran("b"), cancel("b")}, {"a"}},                       // cancelled after b's run (or its end)
      {{ran("a"), ran("b"), cancel("b"), cancel("b")}, {"a"}},          // and cancelled once more
      {{ran("a"), cancel("b")}, {"a"}},                                 // b's run cut short by the cancel
      {{ran("b"), ran("c"), cancel("b")}, {"b", "c"}},                  // b's second run cut short
      {{to_b("a"), to_b("b"), to_b("b"), cancel("b")}, {"a", "b", "b"}},  // b's third run on its loop cut short
      {{to_b("a"), retried("b"), cancel("b")}, {"a", "b"}},             // b's run after a Retry cut short
      {{to_b("a"), paused("b"), cancel("b"), cancel("b")}, {"a", "b"}},  // cancelled twice at b after a Pause
      {{cancel("b"), cancel("b")}, {}},                                 // cancelled twice before any run
      {{ran("a"), to_b("b")}, {"a"}},                                   // no cancel: b's newest run
      {{ran("a"), cancel("b"), ran("b"), ran("c")}, {"a"}},             // a cancel's record kept before b's run
      {{to_b("a"), failed("b"), cancel("b")}, {"a", "b"}},              // b's run after a Fail (resumed) cut short
      {{to_b("a"), moved("b", "zz"), cancel("b")}, {"a", "b"}},         // and after a move to no step
      {{to_b("a"), moved("b", "c"), moved("c", "b"), cancel("c")}, {"a", "b", "c"}, "c"},  // a move on no edge
      {{to_b("a"), ended("b"), cancel("b")}, {"a"}},                    // cancelled after the task ended
      {{to_b("a"), failed("b")}, {"a"}},                                // no cancel after a Fail: b's newest run
  };
  for (const auto& [history, left, step] : cases) {
    WorkflowState state = WorkflowState::fresh("a");
    state.status = WorkflowStatus::Cancelled;
    for (const StepRecord& r : history) state.step_history.push_back(r);
    ASSERT_TRUE(store->save_workflow_state(id, state));
    const WorkflowState rewound = from(step).value().run_state()->snapshot();
    const std::span<const StepRecord> kept = rewound.step_history;
    std::vector<std::string> ids;
    for (const auto& r : kept) ids.push_back(r.step_id);
    EXPECT_EQ(ids, left);
    // Kept as they were: the records before the cut.
    EXPECT_TRUE(std::ranges::equal(kept, std::span<const StepRecord>(history).first(kept.size())));
  }
}

// An executor that completes at once, which the run calls on its own thread.
class AtOnceExecutor final : public executor::StepExecutor {
 public:
  explicit AtOnceExecutor(std::function<executor::ExecutorResult<StepResult>()> answer) : answer_(std::move(answer)) {}
  executor::ExecutorResult<StepResult> execute(const executor::ExecutorCtx&) const override { return answer_(); }
  bool completes_at_once() const override { return true; }

 private:
  std::function<executor::ExecutorResult<StepResult>()> answer_;
};

// Decides at random among every kind of decision, moves the workflow refuses included.
class RandomJudge final : public StepTransitionJudge {
 public:
  explicit RandomJudge(std::mt19937& random) : random_(random) {}
  Transition decide(const JudgeContext&) override {
    switch (std::uniform_int_distribution<int>(0, 7)(random_)) {
      case 0: return T{T::To{"a"}};
      case 1: return T{T::To{"b"}};
      case 2: return T{T::To{"c"}};
      case 3: return T{T::To{"zz"}};
      case 4: return T{T::Retry{}};
      case 5: return T{T::Pause{"p"}};
      case 6: return T{T::Fail{"f"}};
      default: return T{T::Abort{"done"}};
    }
  }

 private:
  std::mt19937& random_;
};

// Histories made by real runs, cancels (inside a step, or while no run runs), resumes and rewinds
// in random order: each rewind to a step that ran keeps exactly the finished runs before the run
// it starts again. The test knows which run that is from what it did: a cancel inside a run cuts
// that run short; one while the task waits at the step (idle, paused or failed) comes before its
// next run; one after the task ended (succeeded) comes after its newest run, which starts again.
TEST_F(Restore, KeepsTheRunsBeforeTheOneItStartsAgainInGeneratedHistories) {
  // Edges a -> a, a -> b, b -> b, b -> c; c -> b and a -> c are moves the workflow refuses, and "zz"
  // names no step.
  const Workflow looping = workflow_of({executor_step("a"), executor_step("b"), executor_step("c")},
                                       {Edge{"a", "a", std::nullopt}, Edge{"a", "b", std::nullopt},
                                        Edge{"b", "b", std::nullopt}, Edge{"b", "c", std::nullopt}});
  // What the test knows of each record: a finished run, a cancel before or during a run of its
  // step (which a rewind starts again), or a cancel after the task's end.
  enum class Known { Finished, BeforeItsRun, AfterTheEnd };
  const auto describe = [](std::span<const StepRecord> history) {
    std::string text;
    for (const StepRecord& r : history) {
      text += r.step_id + (r.result ? ":" : ":cancel ") + json::to_text(r.transition) + " ";
    }
    return text;
  };
  int rewinds = 0;
  for (unsigned seed = 1; seed <= 100; ++seed) {
    std::mt19937 random(seed);
    std::shared_ptr<WorkflowEngine> engine;
    int cancel_in_run = 0;  // the run of a step that cancels the task, counted down; 0: none
    int outputs = 0;
    // Done on the run's thread, so that a cancel it makes has been saved when run() returns.
    auto executor = std::make_shared<AtOnceExecutor>([&] {
      if (cancel_in_run > 0 && --cancel_in_run == 0) {
        EXPECT_TRUE(engine->cancel("inside"));
        return fail_with("cut short");
      }
      return executor::ExecutorResult<StepResult>(executor::executor_result(json::Value(++outputs)));
    });
    const auto judge = std::make_shared<RandomJudge>(random);
    engine = std::make_shared<WorkflowEngine>(WorkflowEngine::create(looping, default_config(), judge)
                                                  .value()
                                                  .with_executor("scripted", executor)
                                                  .with_task_store(store));
    std::vector<Known> known;
    bool failed_test = false;
    for (int action = 0; action < 14 && !failed_test; ++action) {
      const WorkflowState before = engine->run_state()->snapshot();
      const std::size_t old_size = before.step_history.size();
      const int pick = std::uniform_int_distribution<int>(0, 4)(random);
      Known cancel_meaning = Known::BeforeItsRun;
      if (pick <= 1) {
        cancel_in_run = pick == 1 ? std::uniform_int_distribution<int>(1, 3)(random) : 0;
        // On this thread: the run has let go of the task when it returns, for a rewind right after.
        (void)engine->run_on_this_thread(platform::CancellationToken());
        cancel_in_run = 0;
      } else if (pick == 2) {
        (void)engine->resume();
      } else if (pick == 3) {
        if (before.status == WorkflowStatus::Succeeded) cancel_meaning = Known::AfterTheEnd;
        if (before.status == WorkflowStatus::Cancelled) cancel_meaning = known.back();
        ASSERT_TRUE(engine->cancel("outside"));
      } else if (old_size > 0) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, old_size - 1)(random);
        const std::string step = before.step_history[at].step_id;
        const auto& history = before.step_history;
        std::size_t newest = old_size - 1;
        while (history[newest].step_id != step) --newest;
        const auto cancel_of_step = [&](std::size_t i) { return history[i].step_id == step && !history[i].result; };
        std::size_t cut = newest;
        if (cancel_of_step(newest)) {
          while (cut > 0 && cancel_of_step(cut - 1)) --cut;
          if (known[cut] == Known::AfterTheEnd) {
            --cut;
            while (history[cut].step_id != step) --cut;
          }
        }
        while (cut > 0 && cancel_of_step(cut - 1)) --cut;
        auto rewound = WorkflowEngine::restore_from_step(engine->task_id(), step, default_config(), store, judge);
        ASSERT_TRUE(rewound) << "seed " << seed << ": " << rewound.error().to_string();
        const std::span<const StepRecord> kept = rewound->run_state()->snapshot().step_history;
        ++rewinds;
        if (!std::ranges::equal(kept, std::span<const StepRecord>(history).first(cut))) {
          ADD_FAILURE() << "seed " << seed << ": a rewind to " << step << " of " << describe(history) << "kept "
                        << kept.size() << " records, where the runs before the one it starts again are " << cut;
          failed_test = true;
        }
        known.resize(kept.size());
        engine = std::make_shared<WorkflowEngine>(std::move(*rewound).with_executor("scripted", executor));
        continue;
      }
      const WorkflowState after = engine->run_state()->snapshot();
      for (std::size_t i = old_size; i < after.step_history.size(); ++i) {
        known.push_back(after.step_history[i].result ? Known::Finished : cancel_meaning);
      }
    }
  }
  EXPECT_GT(rewinds, 100);
}

TEST_F(Restore, ResetsSettingsAndContinuesTheCheckpointsAfterATornTail) {
  ASSERT_TRUE(store->save_workflow(id, abc()));
  {
    auto engine = restore().value().with_executor("scripted", echo_executor());
    engine.set_max_steps(3);
    ASSERT_TRUE(engine.checkpoint("one", json::Value(1)));
    ASSERT_TRUE(engine.checkpoint("two", json::Value(2)));
  }
  std::ofstream(dir.path() / id.value / "checkpoints.jsonl", std::ios::app) << R"({"seq":2,"sav)";
  auto engine = restore().value();
  EXPECT_EQ(engine.max_steps(), 500u);
  EXPECT_EQ(engine.max_retries(), 5u);
  EXPECT_EQ(engine.executors().size(), 1u);
  ASSERT_TRUE(engine.checkpoint("three", json::Value(3)));
  const auto listed = store->list_checkpoints(id).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].seq, 2u);
  EXPECT_EQ(listed[2].description, "three");
}

// A checkpoint whose save failed is dropped and its number is not given again; a restored task
// numbers its next checkpoint after the highest saved one, not after how many there are.
TEST_F(Restore, NeverNumbersTwoCheckpointsAlike) {
  ASSERT_TRUE(store->save_workflow(id, abc()));
  const auto file = dir.path() / id.value / "checkpoints.jsonl";
  const auto aside = dir.path() / id.value / "aside";
  const auto seqs = [](const std::vector<tessel_runtime::lifecycle::Checkpoint>& list) {
    std::vector<std::uint64_t> numbers;
    for (const auto& checkpoint : list) numbers.push_back(checkpoint.seq);
    return numbers;
  };
  {
    auto engine = restore().value();
    ASSERT_TRUE(engine.checkpoint("zero", json::Value(0)));
    std::filesystem::rename(file, aside);
    std::filesystem::create_directory(file);
    EXPECT_TRUE(engine.checkpoint("lost", json::Value(1)).error().to_string().starts_with("task store error: "));
    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);
    ASSERT_TRUE(engine.checkpoint("two", json::Value(2)));
    EXPECT_EQ(seqs(engine.checkpoints()), (std::vector<std::uint64_t>{0, 2}));
  }
  auto engine = restore().value();
  ASSERT_TRUE(engine.checkpoint("three", json::Value(3)));
  EXPECT_EQ(seqs(engine.checkpoints()), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(seqs(store->list_checkpoints(id).value()), (std::vector<std::uint64_t>{0, 2, 3}));
}

TEST_F(Restore, GoesOnWithoutCheckpointsItCannotReadAndSaysSo) {
  ASSERT_TRUE(store->save_workflow(id, abc()));
  std::ofstream(dir.path() / id.value / "checkpoints.jsonl") << "not json\n";
  platform::log::Capture capture;
  auto engine = restore().value();
  EXPECT_TRUE(engine.checkpoints().empty());
  bool warned = false;
  for (const auto& r : capture.records()) warned = warned || r.level == platform::log::Level::Warn;
  EXPECT_TRUE(warned);
}

}  // namespace
