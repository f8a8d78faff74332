/*
 * Checks how cancellation spreads from a token to its copies and descendants, how callbacks are
 * run and removed, and how waits end. Cancelling sets the shared state and runs the registered
 * callbacks on the cancelling thread; other threads that cancel again or drop a running callback's
 * registration wait for it to finish. The threaded tests use atomic flags to bring the threads
 * into the wanted overlap before they check anything. Waits rank their outcomes: cancellation
 * first, then readiness, then the deadline.
 */
#include "platform/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, ClonesShareStateAndChildrenFollowParentsOnly) {
  CancellationToken root;
  CancellationToken clone = root;
  CancellationToken child = root.child_token();
  CancellationToken grandchild = child.child_token();
  CancellationToken sibling = root.child_token();

  // Cancelling in the middle of the tree separates the directions: the grandchild below follows,
  // the root above and the sibling beside do not.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  clone.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

// Both handles on the parent are gone by the time the child is checked, so what it was told must
// not depend on them.
TEST(CancellationToken, ChildOutlivingItsOnlyHandleOnParentIsStillCancelled) {
  CancellationToken child;
  {
    CancellationToken parent;
    child = parent.child_token();
    CancellationToken keep = parent;
    keep.cancel();
  }
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceInOrderAndRegistrationRemovesThem) {
  CancellationToken token;
  std::vector<int> calls;
  auto first = token.on_cancel([&] { calls.push_back(1); });
  auto removed = token.on_cancel([&] { calls.push_back(2); });
  auto third = token.on_cancel([&] { calls.push_back(3); });
  // Removed before the cancel, so 2 never appears, while 1 and 3 keep their registration order.
  // The second cancel adds nothing.
  removed.reset();
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));

  auto late = token.on_cancel([&] { calls.push_back(4); });
  EXPECT_EQ(calls, (std::vector<int>{1, 3, 4})) << "registering on a cancelled token runs at once";
}

TEST(CancellationToken, CallbackMayDropItsOwnRegistration) {
  CancellationToken token;
  // Declared before the callback so that the callback can refer to it. A reset that waited for the
  // running callback would here wait for itself and hang.
  CancelRegistration registration;
  bool ran = false;
  registration = token.on_cancel([&] {
    ran = true;
    registration.reset();
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

TEST(CancellationToken, DroppingRegistrationWaitsForCallbackRunningElsewhere) {
  CancellationToken token;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  // The sleep keeps the callback running long enough for the reset below to arrive in the middle;
  // finished is set last, so seeing it true proves that the reset waited.
  auto registration = token.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  registration.reset();
  EXPECT_TRUE(finished) << "reset returned while the callback was still running";
  canceller.join();
}

// A callback that holds its cancel (as a change of a file under way does) holds every later
// cancel() of the token too, through a child or a copy alike; one made by the callback itself, on
// the thread running it, returns at once.
TEST(CancellationToken, EverySecondCancelReturnsOnceTheFirstHasRunItsCallbacks) {
  CancellationToken token;
  CancellationToken child = token.child_token();
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // Registered on the child but set off through the parent, so the callback is reached by
  // propagation.
  auto registration = child.on_cancel([&] {
    entered = true;
    child.cancel();  // again, from inside: must not wait for itself
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread first([&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  std::vector<std::thread> later;
  std::atomic<int> returned_early{0};
  for (int n = 0; n < 8; ++n) {
    // Even numbers cancel the parent and odd ones the child, four threads each. A thread that gets
    // past its cancel while finished is still false is counted as having returned early.
    later.emplace_back([&, n] {
      if (n % 2 == 0) {
        token.cancel();
      } else {
        child.cancel();
      }
      if (!finished) ++returned_early;
    });
  }
  std::this_thread::sleep_for(20ms);  // a chance for a cancel that does not wait to return
  release = true;
  for (auto& thread : later) thread.join();
  first.join();
  EXPECT_EQ(returned_early, 0);
}

TEST(CancellationToken, WaitReportsTimeoutAndWakesOnCancellation) {
  CancellationToken token;
  // An already due timeout gives the same answer as a short one, TimedOut.
  EXPECT_EQ(token.wait_for(1ms), WaitResult::TimedOut);
  EXPECT_EQ(token.wait_for(0ms), WaitResult::TimedOut);

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(token.wait_until(kNoDeadline), WaitResult::Cancelled);
  canceller.join();
}

TEST(CancellationToken, CancellationWinsOverExpiredDeadlineAndReadiness) {
  CancellationToken token;
  token.cancel();
  EXPECT_EQ(token.wait_until(SteadyClock::now() - 1s), WaitResult::Cancelled);

  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock lock(mutex);
  // Everything holds at once here: cancelled, past the deadline and ready. With the fresh token
  // below only the last two remain, and readiness wins. The lock must be held again on return.
  EXPECT_EQ(wait_until(lock, condition, token, SteadyClock::now() - 1s, [] { return true; }), WaitResult::Cancelled);
  EXPECT_TRUE(lock.owns_lock());
  CancellationToken fresh;
  EXPECT_EQ(wait_until(lock, condition, fresh, SteadyClock::now() - 1s, [] { return true; }), WaitResult::Ready);
}

TEST(CancellationToken, DeadlineAfterSaturates) {
  // Adding the largest duration to the current time would overflow, so the result is capped at
  // kNoDeadline. A negative duration is accepted and gives a deadline already past.
  EXPECT_EQ(deadline_after(SteadyClock::duration::max()), kNoDeadline);
  Deadline past = deadline_after(-5s);
  EXPECT_LE(past, SteadyClock::now());
}

}  // namespace
}  // namespace platform
