// One step under its policy: attempts, time limits, back-off and cancellation, and what an
// executor step is given and gives back.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/process_group.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/engine_fixture.hpp"
#include "tessel_runtime/workflow/executor/shell_executor.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessel_runtime::workflow;
using namespace tessel_runtime::workflow::testing_support;

// How the scripted executor behaves on every call.
enum class Behaviour { Fails, Sleeps2s, WaitsForCancel };

// One call of run_step_with_policy that must fail: the step's policy, how the executor acts, and
// the exact error, number of calls and token state expected.
struct AttemptCase {
  std::string name;
  std::optional<StepExecutionPolicy> policy;
  Behaviour behaviour;
  // The name the step asks for, not the one registered. A name other than "scripted" finds no
  // executor.
  std::string executor_name = "scripted";
  bool cancel_after_first_call = false;
  bool unvalidated = false;  // a setting validation refuses
  // Null selects the default configuration; otherwise this factory supplies the environment for
  // the attempt.
  std::shared_ptr<const tessel_runtime::spawn::EnvFactory> env_factory = nullptr;
  std::string error;
  int calls;
  // True requires the token of the executor's last call to be cancelled at the end. False leaves
  // the token unchecked, as in the cases where the executor is not called at all.
  bool token_cancelled = false;
};
void PrintTo(const AttemptCase& c, std::ostream* out) { *out << c.name; }

// A setting left out stays unset in the policy, which differs from zero: policy(0) asks for zero
// attempts, while policy(std::nullopt, 100) sets a time limit and says nothing about attempts.
StepExecutionPolicy policy(std::optional<std::uint32_t> attempts, std::optional<std::uint64_t> timeout_ms = {},
                           std::optional<std::uint64_t> backoff_ms = {}) {
  return StepExecutionPolicy{.timeout_ms = timeout_ms, .max_attempts = attempts, .retry_backoff_ms = backoff_ms,
                             .cache = {}};
}

class StepAttempts : public testing::TestWithParam<AttemptCase> {};

// Calls the step runner directly, without the run loop or a judge, so the error is the runner's
// own and lacks the "task failed" prefix.
TEST_P(StepAttempts, EndAsThePolicySays) {
  const AttemptCase& c = GetParam();
  std::atomic<bool> first_call = false;
  auto executor = std::make_shared<ScriptedExecutor>([&](const executor::ExecutorCtx& ctx) {
    first_call = true;
    switch (c.behaviour) {
      case Behaviour::Fails: return fail_with("boom");
      // Waits on the token and does not simply sleep, so a time limit of 100 ms can wake it long
      // before the 2 seconds are over.
      case Behaviour::Sleeps2s: ctx.cancel.wait_for(2s); return fail_with("slept");
      case Behaviour::WaitsForCancel: ctx.cancel.wait_for(30s); return fail_with("woken");
    }
    return fail_with("unreachable");
  });
  WorkflowEngineConfig config = c.env_factory ? config_with(c.env_factory) : default_config();
  Workflow workflow = workflow_of({executor_step("a", c.executor_name, c.policy)});
  // The ordinary path would refuse a policy of zero attempts, so that case needs an engine built
  // without validation to reach the runner.
  auto engine = c.unvalidated ? unvalidated_engine(workflow, executor, config)
                              : shared_engine(workflow, executor, std::make_shared<ScriptedJudge>(), config);
  // Stands for the cancellation of the whole step; the executor's own token is examined separately
  // through last_token().
  platform::CancellationToken step_token;
  std::thread canceller;
  if (c.cancel_after_first_call) {
    canceller = std::thread([&] {
      while (!first_call) std::this_thread::sleep_for(1ms);
      // Gives a failing executor time to return and the runner time to enter its back-off. An
      // executor that waits for cancellation is blocked by then, so the same delay serves both
      // cases.
      std::this_thread::sleep_for(20ms);
      step_token.cancel();
    });
  }
  auto outcome = engine->run_step_with_policy(engine->workflow().steps[0], step_token);
  // Joined before the assertions, because a failed ASSERT returns from the test and would destroy
  // a joinable thread.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), c.error);
  EXPECT_EQ(executor->calls, c.calls);
  if (c.token_cancelled) {
    EXPECT_TRUE(executor->last_token().is_cancelled());
  }
}

// The "failed after N attempts" wrapper appears with two or more attempts; with one, or with zero
// counted as one, the plain error is returned. Time limits apply per attempt: with policy(2, 100)
// both attempts get 100 ms. An unregistered executor uses up its attempts without a call. A
// cancellation during the 30,000 ms back-off ends the step at once as "aborted", not as the
// earlier failure. NoPolicy shows that the attempt's token is cancelled after an ordinary failure
// too.
INSTANTIATE_TEST_SUITE_P(
    Policies, StepAttempts,
    testing::Values(
        AttemptCase{.name = "NoPolicy", .policy = {}, .behaviour = Behaviour::Fails,
                    .error = "step 'a' failed: boom", .calls = 1, .token_cancelled = true},
        AttemptCase{.name = "ThreeAttempts", .policy = policy(3), .behaviour = Behaviour::Fails,
                    .error = "step 'a' failed after 3 attempts: step 'a' failed: boom", .calls = 3},
        AttemptCase{.name = "ZeroAttemptsCountAsOne", .policy = policy(0), .behaviour = Behaviour::Fails,
                    .unvalidated = true, .error = "step 'a' failed: boom", .calls = 1},
        AttemptCase{.name = "TimeOut", .policy = policy(std::nullopt, 100), .behaviour = Behaviour::Sleeps2s,
                    .error = "step 'a' timed out after 100 ms", .calls = 1, .token_cancelled = true},
        AttemptCase{.name = "TimeOutThenAFullSecondAttempt", .policy = policy(2, 100),
                    .behaviour = Behaviour::Sleeps2s,
                    .error = "step 'a' failed after 2 attempts: step 'a' timed out after 100 ms", .calls = 2,
                    .token_cancelled = true},
        AttemptCase{.name = "CancelInTheBackOff", .policy = policy(3, std::nullopt, 30'000),
                    .behaviour = Behaviour::Fails, .cancel_after_first_call = true, .error = "step 'a' aborted",
                    .calls = 1},
        AttemptCase{.name = "CancelDuringAnAttempt", .policy = policy(3), .behaviour = Behaviour::WaitsForCancel,
                    .cancel_after_first_call = true, .error = "step 'a' aborted", .calls = 1,
                    .token_cancelled = true},
        AttemptCase{.name = "UnknownExecutor", .policy = policy(2), .behaviour = Behaviour::Fails,
                    .executor_name = "nope",
                    .error = "step 'a' failed after 2 attempts: executor 'nope' not registered", .calls = 0},
        AttemptCase{.name = "EnvFactoryFails", .policy = {}, .behaviour = Behaviour::Fails,
                    .env_factory = std::make_shared<FixedEnvFactory>(std::string("no env today")),
                    .error = "factory error: internal: no env today", .calls = 0}),
    [](const auto& info) { return info.param.name; });

// The policy grants three attempts, so zero calls shows that the token is checked before the first
// one and not just between attempts.
TEST(StepAttempt, AStepTokenCancelledBeforehandRunsNothing) {
  auto executor = std::make_shared<ScriptedExecutor>([](const auto&) { return fail_with("ran"); });
  auto engine = shared_engine(workflow_of({executor_step("a", "scripted", policy(3))}), executor);
  platform::CancellationToken step_token;
  step_token.cancel();
  EXPECT_EQ(engine->run_step_with_policy(engine->workflow().steps[0], step_token).error().to_string(),
            "step 'a' aborted");
  EXPECT_EQ(executor->calls, 0);
}

TEST(ExecutorStep, CompletesTheResultAndLendsTheRunsHistory) {
  std::vector<std::size_t> history_sizes;
  // These pointers are lent for the duration of a call, so afterwards they are compared with null
  // at most; the values are copied in the next vector while the call is running.
  std::vector<const StepResult*> previous;
  std::vector<StepResult> previous_copies;
  auto executor = std::make_shared<ScriptedExecutor>([&](const executor::ExecutorCtx& ctx) {
    history_sizes.push_back(ctx.history.size());
    previous.push_back(ctx.prev_result);
    if (ctx.prev_result) previous_copies.push_back(*ctx.prev_result);
    return executor::ExecutorResult<StepResult>(executor::executor_result(json::Value{{"n", 1}}));
  });
  auto engine = shared_engine(workflow_of({executor_step("a")}), executor);
  const Step& step = engine->workflow().steps[0];

  const auto before = platform::UtcDateTime::now();
  // Called directly, the runner fills in what the executor left empty, namely the session id, the
  // output text and the times, but adds nothing to the history. That is why the second call below
  // sees exactly the one record pushed by hand.
  auto first = engine->run_step_with_policy(step, {});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->session_id, "executor:a");
  EXPECT_EQ(first->output, R"({"n":1})");
  ASSERT_TRUE(first->started_at && first->ended_at);
  EXPECT_LE(before, *first->started_at);
  EXPECT_LE(*first->started_at, *first->ended_at);
  EXPECT_EQ(previous.at(0), nullptr);
  EXPECT_EQ(history_sizes.at(0), 0u);

  StepResult earlier;
  earlier.output = "earlier";
  earlier.session_id = "s-1";
  // Plays the part of the run loop, which is what normally records a finished step. The next call
  // must receive this record's result as its previous result.
  engine->change_state([&](WorkflowState& s) {
    s.step_history.push_back(StepRecord{"a", *first->started_at, *first->ended_at, earlier, std::nullopt,
                                        Transition{Transition::Retry{}}});
  });
  ASSERT_TRUE(engine->run_step_with_policy(step, {}));
  EXPECT_EQ(history_sizes.at(1), 1u);
  ASSERT_EQ(previous_copies.size(), 1u);
  EXPECT_EQ(previous_copies[0], earlier);
}

// The whole result is compared, so the runner may fill gaps but must not replace a value that the
// executor has set.
TEST(ExecutorStep, KeepsTheTimesAndSessionTheExecutorSet) {
  StepResult own = executor::executor_result(json::Value(true));
  own.session_id = "mine";
  own.started_at = platform::UtcDateTime::from_unix(10);
  own.ended_at = platform::UtcDateTime::from_unix(20);
  auto executor = std::make_shared<ScriptedExecutor>([&](const auto&) { return executor::ExecutorResult<StepResult>(own); });
  auto engine = shared_engine(workflow_of({executor_step("a")}), executor);
  EXPECT_EQ(engine->run_step_with_policy(engine->workflow().steps[0], {}).value(), own);
}

// Neither an executor nor a matching step in the workflow is needed: the kind of step is checked
// before anything is looked up.
TEST(ExecutorStep, AnLlmStepGivenToItIsAnInternalError) {
  auto engine = shared_engine(workflow_of({executor_step("a")}), nullptr);
  const Step llm{Step::Llm{.id = "l", .name = "L", .prompt = "p", .allowed_tools = {}, .structured = {}, .policy = {}}};
  EXPECT_EQ(engine->run_executor_step(llm, {}).error().to_string(), "run_executor_step called with non-executor step");
}

// The shell writes its process group and waits on a sleeping child; the time-out must leave no
// process of that group behind.
TEST(ExecutorStep, ATimedOutShellStepLeavesNoProcess) {
  tessel_runtime_sandbox_os::TestDir dir;
  const auto group_file = dir.path() / "group";
  // The 200 ms limit has to leave the shell enough time to write its group id before the attempt
  // is stopped.
  auto engine = sleeping_shell_engine(dir.path(), policy(std::nullopt, 200));
  auto outcome = engine->run_step_with_policy(engine->workflow().steps[0], {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "step 'a' timed out after 200 ms");
  // Stays 0 when the file could not be opened, so the assertion below reports a command that never
  // started and the group check does not run on a meaningless id.
  pid_t group = 0;
  std::ifstream(group_file) >> group;
  ASSERT_GT(group, 1) << "the command never started";
  EXPECT_TRUE(::testing_support::process_group_ends(group)) << "a process of the command's group is still alive";
}

}  // namespace
