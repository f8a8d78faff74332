// A process killed at any moment while it saves leaves a task that reads: every checkpoint it was
// told was saved is listed, their numbers have no gap, and the run state is a whole document. An
// engine killed at any moment of its runs leaves only tasks that restore, or that are not listed,
// restoring them removes the temporary files the kill left behind, and a task it left unfinished
// runs to its end at once: the killed run holds it no more.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/engine_fixture.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tessel_runtime::lifecycle::Checkpoint;
using tessel_runtime::lifecycle::JsonlTaskStore;
using tessel_runtime::lifecycle::TaskId;
using tessel_runtime::workflow::WorkflowState;
namespace workflow = tessel_runtime::workflow;

const TaskId kTask{"task-crash"};
// Large enough that a kill lands inside the write of a line now and then: the kernel gives up a
// write between pages when the writer is killed.
constexpr std::size_t kBlobSize = 1 << 20;

// The child: continues the numbering it finds, reports each checkpoint once its save returned,
// and saves a run state between checkpoints. Never returns.
[[noreturn]] void save_until_killed(const std::filesystem::path& root, int report) {
  JsonlTaskStore store(root);
  auto existing = store.list_checkpoints(kTask);
  if (!existing) ::_exit(2);
  for (std::uint64_t seq = existing->size();; ++seq) {
    Checkpoint checkpoint{seq, platform::UtcDateTime::now(), "step " + std::to_string(seq) + " — 完成",
                          platform::json::Value{{"blob", std::string(kBlobSize, 'x')}}};
    if (!store.save_checkpoint(kTask, checkpoint)) ::_exit(3);
    if (::write(report, &seq, sizeof seq) != sizeof seq) ::_exit(4);
    WorkflowState state = WorkflowState::fresh(std::string(50'000 + seq, 's'));
    if (!store.save_workflow_state(kTask, state)) ::_exit(5);
  }
}

TEST(TaskStoreCrash, KilledWritersLoseNoReportedCheckpointAndLeaveReadableFiles) {
  tessel_runtime_sandbox_os::TestDir dir;
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> pause_us(0, 15'000);
  std::vector<std::uint64_t> reported;
  for (int round = 0; round < 40; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      save_until_killed(dir.path(), pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    // Every other round the kill comes after a first reported save, so some saves are always
    // reported however slow the build makes the child; the others may kill it before any.
    std::uint64_t seq = 0;
    if (round % 2 == 1 && ::read(pipe_ends[0], &seq, sizeof seq) == sizeof seq) reported.push_back(seq);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    while (::read(pipe_ends[0], &seq, sizeof seq) == sizeof seq) reported.push_back(seq);
    ::close(pipe_ends[0]);

    JsonlTaskStore store(dir.path());
    auto listed = store.list_checkpoints(kTask);
    ASSERT_TRUE(listed) << "round " << round << ": " << listed.error().message;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      ASSERT_EQ((*listed)[i].seq, i) << "round " << round;
    }
    if (!reported.empty()) {
      ASSERT_GT(listed->size(), reported.back()) << "round " << round;
    }
    auto state = store.load_workflow_state(kTask);
    ASSERT_TRUE(state) << "round " << round << ": " << state.error().message;
  }
  EXPECT_FALSE(reported.empty());
}

// Where the engine child saves its tasks; set only in the child.
constexpr const char* kEngineRootVariable = "KORVO_CRASH_ENGINE_ROOT";
// The file the engine child makes once it starts running engines.
constexpr const char* kEngineReadyVariable = "KORVO_CRASH_ENGINE_READY";

// The child of the next test, started afresh (not forked from a process that may run threads):
// runs one new task after another, each two executor steps with outputs large enough that their
// saves take a while, until it is killed.
TEST(TaskStoreCrash, EngineChild) {
  const char* root = std::getenv(kEngineRootVariable);
  if (root == nullptr) GTEST_SKIP() << "run by EngineKilledAtAnyMomentLeavesOnlyTasksThatRestore";
  auto store = std::make_shared<JsonlTaskStore>(root);
  if (const char* ready = std::getenv(kEngineReadyVariable)) std::ofstream{ready};
  auto executor = std::make_shared<workflow::testing_support::ScriptedExecutor>([](const auto&) {
    return workflow::executor::ExecutorResult<workflow::StepResult>(
        workflow::executor::executor_result(platform::json::Value{{"blob", std::string(64 << 10, 'b')}}));
  });
  for (;;) {
    auto created = workflow::WorkflowEngine::create(
        workflow::testing_support::workflow_of(
            {workflow::testing_support::executor_step("a"), workflow::testing_support::executor_step("b")},
            {workflow::Edge{"a", "b", std::nullopt}}),
        workflow::testing_support::default_config(),
        std::make_shared<workflow::testing_support::ScriptedJudge>(
            std::vector<workflow::Transition>{workflow::Transition{workflow::Transition::To{"b"}}}));
    if (!created) ::_exit(2);
    auto engine = std::make_shared<workflow::WorkflowEngine>(
        std::move(*created).with_executor("scripted", executor).with_task_store(store));
    if (!engine->run()) ::_exit(3);
  }
}

TEST(TaskStoreCrash, EngineKilledAtAnyMomentLeavesOnlyTasksThatRestore) {
  tessel_runtime_sandbox_os::TestDir dir;
  std::mt19937 random(60);
  std::uniform_int_distribution<int> pause_us(5'000, 60'000);
  // A file beside the tasks, which the listing passes over.
  const auto ready = dir.path() / "ready";
  for (int round = 0; round < 40; ++round) {
    std::filesystem::remove(ready);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(kEngineRootVariable, dir.path().c_str(), 1);
      ::setenv(kEngineReadyVariable, ready.c_str(), 1);
      ::execl("/proc/self/exe", "test_tessel_runtime", "--gtest_filter=TaskStoreCrash.EngineChild",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The pause counts from the child's first engine, not from its start, which a slow build (a
    // sanitizer's) can make longer than any pause.
    for (int i = 0; i < 30'000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
  }

  auto store = std::make_shared<JsonlTaskStore>(dir.path());
  const auto listed = store->list_tasks();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_FALSE(listed->empty());
  for (const auto& summary : *listed) {
    auto restored = workflow::WorkflowEngine::restore(TaskId{summary.task_id}, workflow::testing_support::default_config(),
                                                      store, std::make_shared<workflow::testing_support::ScriptedJudge>());
    ASSERT_TRUE(restored) << summary.task_id << ": " << restored.error().to_string();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / summary.task_id)) {
      EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path() << " outlived the restore";
    }
    if (summary.status == workflow::WorkflowStatus::Succeeded) continue;
    auto engine = std::make_shared<workflow::WorkflowEngine>(std::move(*restored).with_executor(
        "scripted", std::make_shared<workflow::testing_support::ScriptedExecutor>([](const auto&) {
          return workflow::executor::ExecutorResult<workflow::StepResult>(
              workflow::executor::executor_result(platform::json::Value(1)));
        })));
    auto ran = engine->run();
    EXPECT_TRUE(ran) << summary.task_id << ": " << ran.error().to_string();
  }
}

}  // namespace
