// The run loop over scripted executors and judges: decisions and their limits, the step cache,
// pause requests and cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/engine_fixture.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessel_runtime::workflow;
using namespace tessel_runtime::workflow::testing_support;
using T = Transition;

// Outputs {"step":<id>} and counts its calls.
std::shared_ptr<ScriptedExecutor> echo_executor() {
  // The id becomes the step's output, and a run that succeeds reports its last output as final
  // message. A case can therefore tell from {"step":"a"} or {"step":"b"} which step ended the run.
  return std::make_shared<ScriptedExecutor>([](const executor::ExecutorCtx& ctx) {
    return executor::ExecutorResult<StepResult>(executor::executor_result(json::Value{{"step", ctx.step.id()}}));
  });
}

// Drains the receiver until nothing is waiting, in the order received. The events are consumed, so
// a later call on the same receiver sees just what arrived in between.
std::vector<std::string> event_types(platform::BroadcastReceiver<WorkflowEvent>& events) {
  std::vector<std::string> types;
  while (auto event = events.try_recv()) types.emplace_back(event->type());
  return types;
}

// Folds both ends of a run into one string, so a case table can hold a single expected text. A
// result without a final message reads "succeeded: -", which keeps it apart from an empty message.
std::string outcome_text(const std::expected<tessel_runtime::lifecycle::TaskResult, WorkflowError>& outcome) {
  return outcome ? "succeeded: " + outcome->final_message.value_or("-") : outcome.error().to_string();
}

// One scripted run: the workflow's shape, the judge's answers and what must be left afterwards.
// The limits default to values that the cases not about limits stay within.
struct LoopCase {
  std::string name;
  std::vector<std::string> steps;
  std::vector<std::pair<std::string, std::string>> edges;
  // The judge's answers in order, one for each decision it is asked for. A script that runs out
  // answers with Abort, which ends the run as a success with the last output.
  std::vector<Transition> script;
  std::uint64_t max_retries = 5;
  std::uint64_t max_steps = 500;
  std::string outcome;
  int calls;
  // The expected length of the step history. In this table it equals calls, because a step whose
  // decision is then refused still keeps its record.
  std::size_t records;
  // Whether a "failed" event is expected. It is not implied by a failed outcome: a Fail decision
  // and the step limit publish one, while a refused transition or too many retries end the run
  // with an error and no such event.
  bool failed_event = false;
};
void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class RunLoop : public testing::TestWithParam<LoopCase> {};

// Builds the workflow from plain ids, runs it once to its end, then compares the outcome, the
// executor's calls, the saved history and the published events. A new case needs just a new table
// row.
TEST_P(RunLoop, EndsAsTheDecisionsSay) {
  const LoopCase& c = GetParam();
  std::vector<Step> steps;
  for (const auto& id : c.steps) steps.push_back(executor_step(id));
  std::vector<Edge> edges;
  for (const auto& [from, to] : c.edges) edges.push_back(Edge{from, to, std::nullopt});
  auto executor = echo_executor();
  auto judge = std::make_shared<ScriptedJudge>(c.script);
  auto engine = shared_engine(workflow_of(steps, edges), executor, judge);
  engine->set_max_retries(c.max_retries);
  engine->set_max_steps(c.max_steps);
  // The subscription has to come before run(), because the events are read from this receiver once
  // the run is over.
  auto events = engine->subscribe();
  EXPECT_EQ(outcome_text(engine->run()), c.outcome);
  EXPECT_EQ(executor->calls, c.calls);
  EXPECT_EQ(engine->run_state()->snapshot().step_history.size(), c.records);
  const auto types = event_types(events);
  // Counts and compares with exactly one or none, so a failure announced twice is caught as well
  // as a missing one.
  EXPECT_EQ(std::count(types.begin(), types.end(), "failed"), c.failed_event ? 1 : 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "step_finished"), c.calls);
  // Every step's end is announced before its judge is asked.
  EXPECT_EQ(judge->seen_steps.size(), c.steps.size() == 1 && c.edges.empty() ? 0u : static_cast<std::size_t>(c.calls));
}

// With max_retries 5, step a runs once and is retried five times; the sixth Retry exceeds the
// limit, hence 6 calls. With max_retries 1, the script Retry, To b, To a, Retry, Abort passes,
// because running b starts a's count afresh: two retries in all, but one in a row. With max_steps
// 3 the run does a, b, a and fails before a fourth step. OneStepNoEdges succeeds although its
// script says Fail, since a lone step without edges has nothing to decide.
INSTANTIATE_TEST_SUITE_P(
    Decisions, RunLoop,
    testing::Values(
        LoopCase{.name = "OneStepNoEdges", .steps = {"a"}, .edges = {}, .script = {T{T::Fail{"never asked"}}},
                 .outcome = R"(succeeded: {"step":"a"})", .calls = 1, .records = 1},
        LoopCase{.name = "BackToTheEntryWithoutEdge", .steps = {"a", "b"}, .edges = {{"a", "b"}},
                 .script = {T{T::To{"b"}}, T{T::To{"a"}}, T{T::Abort{"done"}}},
                 .outcome = R"(succeeded: {"step":"a"})", .calls = 3, .records = 3},
        LoopCase{.name = "NoEdge", .steps = {"a", "b", "c"}, .edges = {{"a", "b"}, {"b", "c"}},
                 .script = {T{T::To{"c"}}}, .outcome = "task failed: InvalidTransition: no edge from 'a' to 'c'",
                 .calls = 1, .records = 1},
        LoopCase{.name = "UnknownTarget", .steps = {"a", "b"}, .edges = {{"a", "b"}}, .script = {T{T::To{"zz"}}},
                 .outcome = "task failed: InvalidTransition: step 'zz' not in workflow", .calls = 1, .records = 1},
        LoopCase{.name = "FiveRetriesThenTheSixthFails", .steps = {"a", "b"}, .edges = {{"a", "b"}},
                 .script = std::vector<Transition>(6, T{T::Retry{}}),
                 .outcome = "task failed: max_retries (5) exceeded for step 'a'", .calls = 6, .records = 6},
        LoopCase{.name = "NoRetriesAllowed", .steps = {"a", "b"}, .edges = {{"a", "b"}}, .script = {T{T::Retry{}}},
                 .max_retries = 0, .outcome = "task failed: max_retries (0) exceeded for step 'a'", .calls = 1,
                 .records = 1},
        LoopCase{.name = "AnotherStepBreaksTheRetryCount", .steps = {"a", "b"}, .edges = {{"a", "b"}, {"b", "a"}},
                 .script = {T{T::Retry{}}, T{T::To{"b"}}, T{T::To{"a"}}, T{T::Retry{}}, T{T::Abort{"done"}}},
                 .max_retries = 1, .outcome = R"(succeeded: {"step":"a"})", .calls = 5, .records = 5},
        LoopCase{.name = "StepLimit", .steps = {"a", "b"}, .edges = {{"a", "b"}, {"b", "a"}},
                 .script = {T{T::To{"b"}}, T{T::To{"a"}}, T{T::To{"b"}}, T{T::To{"a"}}}, .max_steps = 3,
                 .outcome = "task failed: max_steps (3) exceeded", .calls = 3, .records = 3, .failed_event = true},
        LoopCase{.name = "FailDecision", .steps = {"a", "b"}, .edges = {{"a", "b"}}, .script = {T{T::Fail{"bad"}}},
                 .outcome = "task failed: bad", .calls = 1, .records = 1, .failed_event = true}),
    [](const auto& info) { return info.param.name; });

// The cache key is the context's value at /k, read anew for each execution of the step. Changing k
// between two executions therefore decides whether the second may reuse the first one's result.
Step cached_step(std::string id) {
  return executor_step(std::move(id), "scripted",
                       StepExecutionPolicy{.timeout_ms = {}, .max_attempts = {}, .retry_backoff_ms = {},
                                           .cache = StepCache{"/k", std::nullopt}});
}

// Step a executes twice in every case, and the call count shows whether the second time came from
// the cache. Step b is not reached; without it and its edge the workflow would be a lone step,
// which ends without asking the judge, so the script would go unused.
TEST(StepCacheUse, ReusesAnEqualKeyOnceButRunsAgainAfterRetryAndForAnotherNumberKind) {
  struct Case {
    const char* name;
    std::vector<Transition> script;
    bool switch_to_float;  // the executor sets k to 1.0 on its first call
    // Expected executor calls, not step executions: the history holds two records in each case,
    // and a reused result gets its record too.
    int calls;
  };
  for (const Case& c : {Case{"reused", {T{T::To{"a"}}, T{T::Abort{"done"}}}, false, 1},
                        Case{"retry_runs_again", {T{T::Retry{}}, T{T::Abort{"done"}}}, false, 2},
                        Case{"one_and_one_point_zero_differ", {T{T::To{"a"}}, T{T::Abort{"done"}}}, true, 2}}) {
    auto executor = std::make_shared<ScriptedExecutor>([&](const executor::ExecutorCtx& ctx) {
      StepResult result = executor::executor_result(json::Value(1));
      // Gives each real call a recognisable cost, so the total shows how many results were paid
      // for: 7 when the second is reused, 14 when the executor runs twice.
      result.cost.total_input_tokens = 7;
      // This changes k while a is running. The key of that execution was taken before the executor
      // started, so the result is stored under 1; the next lookup uses 1.0, misses and calls the
      // executor again. A key read after the call would be 1.0 both times and give a hit.
      if (c.switch_to_float) ctx.context->with([](WorkflowContext& v) { (void)v.set("k", json::Value(1.0)); });
      return executor::ExecutorResult<StepResult>(result);
    });
    auto engine = shared_engine(workflow_of({cached_step("a"), executor_step("b")}, {Edge{"a", "b", std::nullopt}}),
                                executor, std::make_shared<ScriptedJudge>(c.script));
    // The key must be in the context before the run starts, because a's first execution already
    // looks it up.
    engine->context()->with([](WorkflowContext& v) { (void)v.set("k", json::Value(1)); });
    auto outcome = engine->run();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
    EXPECT_EQ(executor->calls, c.calls) << c.name;
    const auto history = engine->run_state()->snapshot().step_history;
    ASSERT_EQ(history.size(), 2u) << c.name;
    EXPECT_EQ(history[0].cache_key, json::Value(1)) << c.name;
    // A reused result is counted once.
    EXPECT_EQ(outcome->cost.total_input_tokens, 7u * static_cast<unsigned>(c.calls)) << c.name;
  }
}

// One pause request made while step a is running, followed by the decision under test. The state
// and events are those after the first run(); next_run tells whether the request was used up or is
// still waiting.
struct PauseRequestCase {
  std::string name;
  std::optional<std::string> reason;  // what step a's first run asks pause() for
  std::vector<Transition> script;     // the judge's answers, the first one for that run of a
  std::string outcome;
  WorkflowStatus status;
  // Where the task stands after the first run. After a To it is already the target, b, so the next
  // run starts there; after the other decisions it is still a.
  std::string current_step;
  std::vector<std::string> events;
  std::string next_run;  // a second run(), without resume
};
void PrintTo(const PauseRequestCase& c, std::ostream* out) { *out << c.name; }

class PauseRequest : public testing::TestWithParam<PauseRequestCase> {};

// Only a saved To or Retry consumes the request; after any other decision it stays pending.
TEST_P(PauseRequest, TakesEffectOnlyAfterAToOrRetryIsSaved) {
  const PauseRequestCase& c = GetParam();
  // Declared before the executor and filled in after it, since the executor's lambda needs the
  // engine and the engine needs the executor. The lambda holds it by reference, so the two do not
  // own each other.
  std::shared_ptr<WorkflowEngine> engine;
  // Lets just a's first run ask for the pause. In the Retry and PauseDecision cases a runs again
  // in the second run(), and a new request there would change what next_run shows.
  std::atomic<bool> asked = false;
  auto executor = std::make_shared<ScriptedExecutor>([&](const executor::ExecutorCtx& ctx) {
    // The request arrives while the step is still executing, so it is pending before the judge is
    // asked about that step.
    if (ctx.step.id() == "a" && !asked.exchange(true)) engine->pause(c.reason);
    return executor::ExecutorResult<StepResult>(executor::executor_result(json::Value{{"step", ctx.step.id()}}));
  });
  engine = shared_engine(workflow_of({executor_step("a"), executor_step("b")}, {Edge{"a", "b", std::nullopt}}),
                         executor, std::make_shared<ScriptedJudge>(c.script));
  auto events = engine->subscribe();
  EXPECT_EQ(outcome_text(engine->run()), c.outcome);
  // Taken before the second run() below, which moves the state on.
  const WorkflowState state = engine->run_state()->snapshot();
  EXPECT_EQ(state.status, c.status);
  EXPECT_EQ(state.current_step, c.current_step);
  // The events have to be drained here too, before the second run() publishes its own.
  EXPECT_EQ(event_types(events), c.events);
  EXPECT_EQ(outcome_text(engine->run()), c.next_run);
}

// Shared by the cases that end paused: the step still finishes and is announced before the pause,
// and no second step starts.
const std::vector<std::string> kPausedEvents{"step_started", "step_finished", "paused"};

// In the To cases the task pauses at b, so the second run executes b and the exhausted script
// aborts with b's output. Without a reason the text falls back to "pause requested". After Abort
// or Fail the task has ended, so the pending request has no effect and a further run() is refused
// with the status in its message.
INSTANTIATE_TEST_SUITE_P(
    Decisions, PauseRequest,
    testing::Values(
        PauseRequestCase{"To", "hold", {T{T::To{"b"}}}, "task paused: hold", WorkflowStatus::Paused, "b", kPausedEvents,
                         R"(succeeded: {"step":"b"})"},
        PauseRequestCase{"ToWithoutReason", std::nullopt, {T{T::To{"b"}}}, "task paused: pause requested",
                         WorkflowStatus::Paused, "b", kPausedEvents, R"(succeeded: {"step":"b"})"},
        // The same step again; its second decision moves on to b, which the script's end aborts.
        PauseRequestCase{"Retry", "hold", {T{T::Retry{}}, T{T::To{"b"}}}, "task paused: hold", WorkflowStatus::Paused, "a",
                         kPausedEvents, R"(succeeded: {"step":"b"})"},
        PauseRequestCase{"Abort", "hold", {T{T::Abort{"done"}}}, R"(succeeded: {"step":"a"})",
                         WorkflowStatus::Succeeded, "a", {"step_started", "step_finished"},
                         "run: task is not Idle/Paused/Running (status=Succeeded)"},
        PauseRequestCase{"Fail", "hold", {T{T::Fail{"bad"}}}, "task failed: bad", WorkflowStatus::Failed, "a",
                         {"step_started", "step_finished", "failed"},
                         "run: task is not Idle/Paused/Running (status=Failed)"},
        // The decision's own pause leaves the request for the next run, which pauses after its To.
        PauseRequestCase{"PauseDecision", "hold", {T{T::Pause{"wait"}}, T{T::To{"b"}}}, "task paused: wait", WorkflowStatus::Paused,
                         "a", kPausedEvents, "task paused: hold"}),
    [](const auto& info) { return info.param.name; });

// A Pause decision does not move the task on, so after resume() step a is executed a second time.
// The script is used up by then, and its closing Abort ends the run with a's output, which gives 2
// calls.
TEST(PauseDecision, RerunsTheStepAfterResume) {
  auto executor = echo_executor();
  auto engine = shared_engine(workflow_of({executor_step("a"), executor_step("b")}, {Edge{"a", "b", std::nullopt}}),
                              executor,
                              std::make_shared<ScriptedJudge>(std::vector<Transition>{T{T::Pause{"wait"}}}));
  EXPECT_EQ(outcome_text(engine->run()), "task paused: wait");
  EXPECT_EQ(engine->state(), WorkflowStatus::Paused);
  ASSERT_TRUE(engine->resume());
  EXPECT_EQ(outcome_text(engine->run()), R"(succeeded: {"step":"a"})");
  EXPECT_EQ(executor->calls, 2);
}

// The executor reports a failure after it is woken, yet the run must return a result and not that
// error: a cancelled task outranks the failure of the step it interrupted.
TEST(CancelDuringAStep, EndsTheRunWithAResult) {
  std::shared_ptr<WorkflowEngine> engine;
  auto executor = std::make_shared<ScriptedExecutor>([&](const executor::ExecutorCtx& ctx) {
    // The thread is detached, so it takes its own copy of the shared pointer; the engine then
    // stays alive until cancel() returns, even if the test has already finished.
    std::thread([engine] { (void)engine->cancel("bye"); }).detach();
    // Returns as soon as the cancellation reaches the step's token. The 30 seconds merely bound
    // the wait, so a lost cancellation fails the test and does not hang it.
    ctx.cancel.wait_for(30s);
    return fail_with("stopped");
  });
  engine = shared_engine(workflow_of({executor_step("a"), executor_step("b")}, {Edge{"a", "b", std::nullopt}}),
                         executor);
  auto outcome = engine->run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // A cancelled run has no final message, which sets its result apart from that of a run ended by
  // Abort.
  EXPECT_FALSE(outcome->final_message);
  EXPECT_EQ(engine->state(), WorkflowStatus::Cancelled);
}

// Cancelled once step a is decided: at the judge's decision (a, which ran, keeps its record and
// the cancel's follows it), while the state that has moved on to b is being saved, also with a
// pause requested before the run (the pause that would follow that save must not undo the
// cancel), or while a's Retry decision is being saved (the cancel has its record after a's,
// although a is the step the task is at). Either way nothing runs after a, the run ends with a
// result, and the task stays cancelled.
TEST(CancelBetweenSteps, TheNextStepNeverStarts) {
  struct Case {
    const char* name;
    bool at_the_judge;
    std::vector<std::string> records;  // the history's step ids; the last one is the cancel's own
    // Counts executed steps, not history records: a ran once, so it is 1 although the history has
    // two entries.
    std::uint32_t turns;
    bool pause_pending = false;
    bool retry = false;  // a is judged Retry, not To b
  };
  for (const Case& c : {Case{"at_the_judge", true, {"a", "a"}, 1}, Case{"while_moving_on", false, {"a", "b"}, 1},
                        Case{"while_moving_on_with_a_pause_pending", false, {"a", "b"}, 1, true},
                        Case{"while_retrying", false, {"a", "a"}, 1, false, true}}) {
    tessel_runtime_sandbox_os::TestDir dir;
    std::shared_ptr<WorkflowEngine> engine;
    // Started from the store's hook in the cases that cancel during a save. It must be joined
    // before it goes out of scope, since destroying a joinable std::thread terminates the program.
    std::thread canceller;
    auto judge = std::make_shared<ScriptedJudge>(std::vector<Transition>{c.retry ? T{T::Retry{}} : T{T::To{"b"}}});
    // Here cancel() runs inside the decision itself, so the To b that the judge then returns must
    // not be followed.
    if (c.at_the_judge) judge->on_decide = [&](const JudgeContext&) { EXPECT_TRUE(engine->cancel("bye")); };
    // The hook sees the state of each save before that save completes, which is how the test
    // places the cancel in the middle of one.
    auto store = std::make_shared<HookedStore>(dir.path(), [&](const WorkflowState& s) -> HookedStore::R {
      // Recognises the save that carries a's decision. A To b shows in current_step, but a Retry
      // leaves current_step at a, so there the first history record is the sign.
      const bool decided = c.retry ? !s.step_history.empty() : s.current_step == "b";
      // Fires once per case: after the thread has been started, joinable() is true. The status
      // check leaves out saves of a task that is no longer Running, such as the cancelled one.
      if (!c.at_the_judge && s.status == WorkflowStatus::Running && decided && !canceller.joinable()) {
        // cancel() saves too, after this save returns: wait only for its status.
        canceller = std::thread([&] { EXPECT_TRUE(engine->cancel("bye")); });
        while (engine->state() != WorkflowStatus::Cancelled) std::this_thread::yield();
      }
      return {};
    });
    auto executor = echo_executor();
    auto built = WorkflowEngine::create(workflow_of({executor_step("a"), executor_step("b")}, {Edge{"a", "b", std::nullopt}}),
                                        default_config(), judge);
    ASSERT_TRUE(built);
    // The hooks reach the engine through the variable assigned here, so the assignment has to
    // precede run().
    engine = std::make_shared<WorkflowEngine>(std::move(*built).with_executor("scripted", executor).with_task_store(store));
    auto events = engine->subscribe();
    if (c.pause_pending) engine->pause("hold");
    auto outcome = engine->run();
    // cancel() still has its own save to do after the status changes. Joining first makes sure
    // that the history and the stored state read below are final.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
    EXPECT_EQ(outcome->turns, c.turns) << c.name;
    EXPECT_FALSE(outcome->final_message) << c.name;
    EXPECT_EQ(executor->calls, 1) << c.name;
    // Neither "paused" nor "failed" may appear: a pending pause is dropped in favour of the
    // cancel, and b never announces a start.
    EXPECT_EQ(event_types(events), (std::vector<std::string>{"step_started", "step_finished", "cancelled"})) << c.name;
    const WorkflowState state = engine->run_state()->snapshot();
    std::vector<std::string> records;
    for (const StepRecord& r : state.step_history) records.push_back(r.step_id);
    EXPECT_EQ(records, c.records) << c.name;
    // The cancel leaves a record of its own, with an Abort that carries the reason given to
    // cancel().
    EXPECT_EQ(state.step_history.back().transition, T{T::Abort{"cancelled: bye"}}) << c.name;
    // The stored state must equal the one in memory, so the save that was in progress during the
    // cancel has not ended up as the last word.
    EXPECT_EQ(store->load_workflow_state(engine->task_id()).value().value(), state) << c.name;
    EXPECT_EQ(state.status, WorkflowStatus::Cancelled) << c.name;
    EXPECT_EQ(engine->resume().error().to_string(), "run: task is not Idle/Paused/Running (status=Cancelled)")
        << c.name;
  }
}

}  // namespace
