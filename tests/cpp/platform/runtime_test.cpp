#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/mpsc.hpp"
#include "support/case_names.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnRunsWorkAndJoinReturnsItsResult) {
  auto answer = spawn([] { return std::string("forty-two"); });
  EXPECT_EQ(answer.join(), "forty-two");
  EXPECT_TRUE(answer.is_finished());
  EXPECT_EQ(answer.join().error().kind, JoinError::Kind::Lost) << "the result was taken";

  std::atomic<bool> ran{false};
  auto nothing = spawn_blocking([&] { ran = true; });
  EXPECT_TRUE(nothing.join().has_value());
  EXPECT_TRUE(ran);
}

struct Failure {
  std::function<void()> raise;
  std::string text;
};

class RuntimePanic : public ::testing::TestWithParam<Failure> {};

TEST_P(RuntimePanic, JoinReportsTheNativeFailureWithItsText) {
  auto failing = spawn(GetParam().raise);
  auto joined = failing.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(joined.error().text(), "task panicked: " + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, RuntimePanic,
    ::testing::Values(Failure{[] { panic("queue_capacity must be > 0"); }, "queue_capacity must be > 0"},
                      Failure{[] { throw std::out_of_range("index 3"); }, "index 3"},
                      Failure{[] { throw std::string("owned text"); }, "owned text"},
                      Failure{[] { throw "static text"; }, "static text"},
                      Failure{[] { throw 7; }, "unknown panic (non-string panic payload)"}),
    korvo_testing::label_by(&Failure::text));

TEST(Runtime, AbortAndParentCancellationReachTheTaskToken) {
  auto waiting = spawn([](const CancellationToken& token) { return token.wait_until(kNoDeadline); });
  EXPECT_EQ(waiting.join(CancellationToken(), deadline_after(5ms)).error().kind, JoinError::Kind::TimedOut);
  EXPECT_FALSE(waiting.is_finished()) << "a timed-out join leaves the task running";
  waiting.abort();
  EXPECT_EQ(waiting.join(), WaitResult::Cancelled);

  CancellationToken parent;
  auto child = spawn([](const CancellationToken& token) { return token.wait_until(kNoDeadline); }, parent);
  EXPECT_FALSE(child.token().same_as(parent));
  parent.cancel();
  EXPECT_EQ(child.join(), WaitResult::Cancelled);

  CancellationToken stop_waiting;
  stop_waiting.cancel();
  auto unaffected = spawn([](const CancellationToken& token) { return token.wait_for(1ms); });
  EXPECT_EQ(unaffected.join(stop_waiting).error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(unaffected.join(), WaitResult::TimedOut) << "cancelling a join does not cancel the task";
}

TEST(Runtime, DroppingTheHandleDetachesTheTask) {
  auto [done, done_receiver] = oneshot_channel<int>();
  std::latch release(1);
  {
    auto handle = spawn([&release, done = std::move(done)]() mutable {
      release.wait();
      done.send(5);
    });
  }
  release.count_down();
  EXPECT_EQ(done_receiver.recv(CancellationToken()), 5);
}

TEST(Runtime, WorkIsDestroyedBeforeJoinReturns) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  auto handle = spawn([owned = std::move(owned)] { return *owned; });
  EXPECT_EQ(handle.join(), 1);
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, TasksThatWaitForEachOtherAllGetThreads) {
  constexpr int kTasks = 64;
  // The later rounds find the threads of the earlier ones idle: each task must wake one of its own.
  for (int round = 0; round < 3; ++round) {
    std::latch all_started(kTasks);
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn([&] { all_started.arrive_and_wait(); }));
    for (auto& handle : handles) EXPECT_TRUE(handle.join().has_value());
  }
}

// A job submitted just as the only idle thread's keep-alive runs out must still get a thread: the
// ending thread may not be picked on its way out. The submits sweep across that moment.
TEST(Runtime, JobSubmittedAsAnIdleThreadEndsGetsAThread) {
  constexpr auto kKeepAlive = 1ms;
  detail::set_keep_alive(kKeepAlive);
  struct Restore {
    ~Restore() { detail::set_keep_alive(10s); }
  } restore;
  for (int round = 0; round < 2000; ++round) {
    ASSERT_TRUE(spawn_blocking([] {}).join().has_value());
    // The thread goes idle just after the join returns.
    std::this_thread::sleep_for(kKeepAlive + std::chrono::microseconds(round % 41 * 5 - 100));
    auto job = spawn_blocking([] {});
    ASSERT_TRUE(job.join(CancellationToken(), deadline_after(5s)).has_value())
        << "round " << round << ": the job went to a thread that was ending";
  }
}

// A child forked right after work, while the parent's threads wait idle, runs work of its own:
// its pools name no thread of the parent. (The thread sanitizer cannot start threads in a child
// of a threaded process, so it skips this.)
TEST(Runtime, ChildForkedAfterWorkRunsWork) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "threads cannot be started in a forked child under the thread sanitizer";
#endif
  ASSERT_EQ(spawn([] { return 1; }).join(), 1);
  ASSERT_EQ(spawn_blocking([] { return 2; }).join(), 2);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a hang ends the child rather than the test
    const bool ran = spawn([] { return 1; }).join(CancellationToken(), deadline_after(5s)) == 1 &&
                     spawn_blocking([] { return 2; }).join(CancellationToken(), deadline_after(5s)) == 2;
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's work never ran: status " << status;
}

TEST(Runtime, RuntimeThreadsAreToldApart) {
  EXPECT_FALSE(is_runtime_thread());
  EXPECT_EQ(spawn([] { return is_runtime_thread(); }).join(), true);
  EXPECT_EQ(spawn_blocking([] { return is_runtime_thread(); }).join(), false);
  {
    RuntimeThreadScope driving;
    EXPECT_TRUE(is_runtime_thread());
  }
  EXPECT_FALSE(is_runtime_thread());
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A thread can be ended from inside by the system (the Python interpreter ends threads that try
// to run Python after it has shut down); the pool must survive that and the joiner must not hang.
TEST(Runtime, TaskWhoseThreadIsEndedReportsLostResult) {
  auto ended = spawn_blocking([] { pthread_exit(nullptr); });
  EXPECT_EQ(ended.join().error().kind, JoinError::Kind::Lost);
  EXPECT_EQ(spawn_blocking([] { return 3; }).join(), 3);
}

}  // namespace
}  // namespace platform
