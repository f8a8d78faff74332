// The harness state behind its lock: phases with their guard and events, the event broadcast, the
// cost totals and the two waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/panic.hpp"
#include "platform/runtime.hpp"
#include "support.hpp"

namespace harness_test {
namespace {

using namespace std::chrono_literals;
using platform::WaitResult;

TEST(HarnessPhases, EnterAndLeaveSendExactlyTwoPhaseChanges) {
  auto harness = make_harness();
  auto events = harness->subscribe();
  {
    // The phase lasts as long as this guard. Draining inside the block and again after it shows
    // which change belongs to entering and which to leaving.
    auto guard = harness->enter_phase(HarnessPhase::Compacting);
    ASSERT_TRUE(guard);
    EXPECT_EQ(harness->state().phase, HarnessPhase::Compacting);
    EXPECT_EQ(drain_tags(events), (std::vector<std::string>{"phase_change:Idle>Compacting"}));
  }
  EXPECT_EQ(harness->state().phase, HarnessPhase::Idle);
  EXPECT_EQ(drain_tags(events), (std::vector<std::string>{"phase_change:Compacting>Idle"}));
}

TEST(HarnessPhases, EnteringWhileBusyIsRefusedWithoutAnEvent) {
  auto harness = make_harness();
  auto branching = harness->enter_phase(HarnessPhase::Branching);
  ASSERT_TRUE(branching);
  // Subscribed after Branching was entered, so any event found below could only come from the
  // refused attempt.
  auto events = harness->subscribe();
  auto refused = harness->enter_phase(HarnessPhase::Turning);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "harness is not idle (current phase: Branching)");
  EXPECT_TRUE(drain_tags(events).empty());
  EXPECT_EQ(harness->state().phase, HarnessPhase::Branching);
}

TEST(HarnessEvents, SilentSubscriberLosesTheOldestBeyondCapacity) {
  auto harness = make_harness();
  auto events = harness->subscribe();
  // Nothing is read while events 0 to 299 go out. The subscriber holds 256 of them, so the oldest
  // 44, numbers 0 to 43, are lost.
  for (std::size_t n = 0; n < 300; ++n) harness->emit(AgentHarnessEvent::Savepoint{n});
  auto first = events.try_recv();
  // The loss is reported once, as an error in place of an event, before reading can go on.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().error, platform::RecvError::Lagged);
  EXPECT_EQ(first.error().lost, 44u);
  // Then it goes on with the oldest event still held.
  auto next = events.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<AgentHarnessEvent::Savepoint>((*next)->value).entries_flushed, 44u);
}

TEST(HarnessEvents, EverySubscriberSharesOneEvent) {
  auto harness = make_harness();
  auto one = harness->subscribe();
  auto two = harness->subscribe();
  harness->emit(AgentHarnessEvent::Settled{});
  auto a = one.try_recv();
  auto b = two.try_recv();
  ASSERT_TRUE(a && b);
  // Equal pointers: the subscribers get handles to one object, not copies of it.
  EXPECT_EQ(a->get(), b->get());
}

TEST(HarnessEvents, TagsOfTheHarnessOwnEvents) {
  using E = AgentHarnessEvent;
  // The first case wraps an event of the agent itself, whose own tag comes through unchanged; the
  // others are the harness's.
  const std::vector<std::pair<AgentHarnessEvent, std::string_view>> cases = {
      {tessel_types::AgentEvent(tessel_types::AgentEvent::AgentStart{}), "agent_start"},
      {E::PhaseChange{HarnessPhase::Idle, HarnessPhase::Turning}, "phase_change"},
      {E::ModelUpdate{"a", "b"}, "model_update"},
      {E::ThinkingLevelUpdate{}, "thinking_level_update"},
      {E::ToolsUpdate{}, "tools_update"},
      {E::ActiveToolsUpdate{}, "active_tools_update"},
      {E::ResourcesUpdate{}, "resources_update"},
      {E::SessionInfoUpdate{}, "session_info_update"},
      {E::CompactionStart{}, "compaction_start"},
      {E::CompactionEnd{}, "compaction_end"},
      {E::QueueUpdate{}, "queue_update"},
      {E::Savepoint{}, "savepoint"},
      {E::BranchForked{}, "branch_forked"},
      {E::BranchSwitched{}, "branch_switched"},
      {E::BranchDeleted{}, "branch_deleted"},
      {E::BranchSummarized{}, "branch_summarized"},
      {E::HarnessToolCallStart{}, "harness_tool_call_start"},
      {E::HarnessToolCallEnd{}, "harness_tool_call_end"},
      {E::Settled{}, "settled"},
      {E::Aborted{}, "aborted"},
  };
  for (const auto& [event, tag] : cases) EXPECT_EQ(event.tag(), tag);
}

TEST(CompactionStats, DebugText) {
  EXPECT_EQ((tessel_agent::CompactionStats{183617, 40210, 12}).debug_string(),
            "CompactionStats { tokens_before: 183617, tokens_after: 40210, compressed_entries: 12 }");
}

TEST(HarnessUsage, ResetZeroesTheSharedTotalsInPlace) {
  AgentHarnessOptions options("m");
  // Copied before the options are moved away, this handle reaches the same totals as the harness.
  auto cost = options.cost;
  auto harness = make_harness(std::move(options));
  tessel_types::TokenUsage usage{.input_tokens = 1'000'000};
  cost->with([&](auto& totals) { totals.add(usage, "p/m", tessel_types::TokenPrice{.input_per_mtok = 3.0}); });
  // 1,000,000 input tokens at 3.0 per million cost 3.0.
  EXPECT_EQ(harness->usage().total_cost, 3.0);
  EXPECT_EQ(harness->usage().by_model.size(), 1u);
  // The totals must be cleared where they are: a fresh object in their place would leave the
  // handle above adding to one that the harness no longer reads.
  harness->reset_usage();
  EXPECT_EQ(harness->usage(), tessel_types::CostAggregate{});
  // The cost hook's handle still reaches the harness's totals.
  cost->with([&](auto& totals) { totals.add(usage, "p/m", std::nullopt); });
  // Tokens count even where no price is known.
  EXPECT_EQ(harness->usage().total_input_tokens, 1'000'000u);
}

TEST(HarnessWaits, WaitForIdleReturnsAtOnceWhenIdleAndElseWhenTheGuardGoes) {
  auto harness = make_harness();
  EXPECT_EQ(harness->wait_for_idle(), WaitResult::Ready);

  // Held in an optional so that reset() can end the phase at a chosen moment rather than at the
  // end of the scope.
  auto guard = std::make_optional(*harness->enter_phase(HarnessPhase::Turning));
  EXPECT_EQ(harness->wait_for_idle({}, platform::deadline_after(20ms)), WaitResult::TimedOut);
  auto waiter = platform::spawn([harness] { return harness->wait_for_idle(); });
  // Gives the waiter time to enter its wait; one that returned although the harness was busy would
  // be finished by now.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  guard.reset();
  EXPECT_EQ(waiter.join(), WaitResult::Ready);
}

// Sends `event` every few milliseconds until stopped, so that a wait that subscribes at any moment
// still receives one.
class Repeater {
 public:
  Repeater(std::shared_ptr<AgentHarness> harness, AgentHarnessEvent event)
      : task_(platform::spawn([harness, event](const platform::CancellationToken& token) {
          // Sends first and waits after, so that one event goes out even if the stop comes at
          // once. The wait times out every 2 ms until the token is cancelled.
          do harness->emit(event);
          while (token.wait_for(2ms) == WaitResult::TimedOut);
        })) {}
  // Joining after the abort makes sure that no event is sent once the object is gone.
  ~Repeater() {
    task_.abort();
    (void)task_.join();
  }

 private:
  platform::JoinHandle<void> task_;
};

TEST(HarnessWaits, WaitForSettledIgnoresOtherEventsWhileBusy) {
  auto harness = make_harness();
  EXPECT_EQ(harness->wait_for_settled(), WaitResult::Ready);
  auto guard = harness->enter_phase(HarnessPhase::Turning);
  // Many savepoints arrive within the 30 ms, so a wait that ended on just any event would return
  // Ready instead of timing out.
  Repeater savepoints(harness, AgentHarnessEvent::Savepoint{1});
  EXPECT_EQ(harness->wait_for_settled({}, platform::deadline_after(30ms)), WaitResult::TimedOut);
}

TEST(HarnessWaits, WaitForSettledEndsOnSettledOrAborted) {
  auto harness = make_harness();
  for (const AgentHarnessEvent& end :
       {AgentHarnessEvent(AgentHarnessEvent::Settled{}), AgentHarnessEvent(AgentHarnessEvent::Aborted{})}) {
    // Declared before the repeater and so destroyed after it: the sending has stopped by the time
    // the phase returns to Idle.
    auto guard = harness->enter_phase(HarnessPhase::Turning);
    Repeater ends(harness, end);
    EXPECT_EQ(harness->wait_for_settled(), WaitResult::Ready) << end.tag();
    // Still Turning, so it was the event that ended the wait and not a return to Idle.
    EXPECT_EQ(harness->state().phase, HarnessPhase::Turning);
  }
}

TEST(HarnessWaits, WaitForSettledEndsWhenTheRunReturnsToIdleWithoutSettling) {
  auto harness = make_harness();
  auto guard = std::make_optional(*harness->enter_phase(HarnessPhase::Turning));
  // The task holds the guard by reference, so it must be joined before the guard goes out of
  // scope.
  auto leave = platform::spawn([&guard] {
    std::this_thread::sleep_for(20ms);
    guard.reset();
  });
  // No Settled or Aborted is ever sent here; a wait that listened for those two alone would hang.
  EXPECT_EQ(harness->wait_for_settled(), WaitResult::Ready);
  (void)leave.join();
}

TEST(HarnessLock, ABrokenLockStopsEveryOperationButThePhaseAndTokenGuards) {
  auto harness = make_harness();
  // The panic reaches the caller and also leaves the lock broken for good: the calls below panic
  // although their own work is sound.
  EXPECT_THROW(harness->inner()->with([](tessel_agent::HarnessInner&) { platform::panic("inside"); }),
               platform::Panic);
  EXPECT_THROW(harness->state(), platform::Panic);
  EXPECT_THROW(harness->steer("x"), platform::Panic);
  EXPECT_THROW(harness->abort(), platform::Panic);
  EXPECT_THROW(harness->usage(), platform::Panic);
  {
    // The guards do their work in destructors, where a C++ exception would by default end the
    // program, so entering and leaving must work even with the lock broken.
    auto guard = harness->enter_phase(HarnessPhase::Turning);
    ASSERT_TRUE(guard);
    tessel_agent::AbortTokenGuard token(*harness, platform::CancellationToken());
  }
  // Ready shows that the guard did bring the phase back to Idle, and that this wait does not need
  // the broken lock.
  EXPECT_EQ(harness->wait_for_idle(), WaitResult::Ready);
}

TEST(HarnessPhases, PhaseChangesFollowOneAnotherUnderContention) {
  auto harness = make_harness();
  auto events = harness->subscribe();
  std::atomic<bool> done = false;
  // Each change must start where the one before it ended; one sent out of order would also have
  // been published out of order, leaving the watched phase Idle while an operation runs.
  auto reader = platform::spawn([&] {
    int broken = 0;
    bool have_last = false;
    HarnessPhase last = HarnessPhase::Idle;
    for (;;) {
      auto received = events.recv({}, platform::deadline_after(50ms));
      if (!received) {
        if (received.error().error == platform::RecvError::Lagged) {
          // After a loss the last change seen is no longer the one just before the next, so the
          // comparison starts afresh.
          have_last = false;
          continue;
        }
        // Looked at only after 50 ms without an event, so that changes still queued when the
        // contenders finish are checked too.
        if (done) return broken;
        continue;
      }
      const auto& change = std::get<AgentHarnessEvent::PhaseChange>((*received)->value);
      // Idle>Turning followed by Idle>Branching would count as broken: the second starts at Idle
      // where the first ended at Turning.
      if (have_last && change.from != last) ++broken;
      have_last = true;
      last = change.to;
    }
  });
  auto contend = [harness](HarnessPhase phase) {
    return platform::spawn([harness, phase] {
      for (int round = 0; round < 20000; ++round) {
        // Often refused because the other task is in its phase, which sends nothing. When granted,
        // the guard goes at the end of the round, so each success sends a pair of changes.
        auto guard = harness->enter_phase(phase);
      }
    });
  };
  auto one = contend(HarnessPhase::Branching);
  auto two = contend(HarnessPhase::Turning);
  ASSERT_TRUE(one.join() && two.join());
  // Set only once both contenders have ended, so no further change can follow.
  done = true;
  EXPECT_EQ(reader.join().value(), 0);
  EXPECT_EQ(harness->wait_for_idle({}, platform::deadline_after(1s)), WaitResult::Ready);
}

}  // namespace
}  // namespace harness_test
