// The steering, follow-up and next-turn queues, abort with its token slot, and the sub-agent hook
// slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace harness_test {
namespace {

using tessel_agent::HarnessInner;
using tessel_agent::MessageReceiver;

// Exercises the harness's message queues, its abort token slot and its hook slots without running
// a model. open_queues stands in for a run start: the harness keeps the sending ends and the test
// holds the receivers, whose lifetime plays the part of the run. Steering and follow-up messages
// need such open queues, while next-turn messages are held by the harness itself and are accepted
// between runs. The abort tests put tokens and recording hooks into the slots and check what is
// cancelled, and in what order.
std::string text_of(const tessel_types::AgentMessage& message) {
  // Both std::get and at() throw on a message of another kind or without content, so an unexpected
  // message fails the test.
  const auto& user = std::get<tessel_types::UserMessage>(message.value);
  return std::get<tessel_types::ContentBlock::Text>(user.content.at(0).value).text;
}

// Opens fresh queues as a run start does and hands their receivers to the test.
std::pair<MessageReceiver, MessageReceiver> open_queues(AgentHarness& harness) {
  return harness.inner()->with([](HarnessInner& inner) { return inner.reset_channels(); });
}

TEST(HarnessQueues, BetweenRunsSteeringIsClosedAndNextTurnIsAccepted) {
  auto harness = make_harness();
  auto refused = harness->steer("left");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<tessel_agent::QueueSendError::Closed>(refused.error().value));
  harness->follow_up("dropped");
  EXPECT_FALSE(harness->has_queued_messages());
  harness->next_turn("first");
  // An empty text still counts as a message and keeps its place in the queue.
  harness->next_turn("");
  EXPECT_TRUE(harness->has_queued_messages());
  auto queued = harness->state().next_turn;
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(text_of(queued[0]), "first");
  EXPECT_EQ(text_of(queued[1]), "");
}

TEST(HarnessQueues, AnOpenQueueTakesUpToItsCapacityAndThenRefusesFull) {
  AgentHarnessOptions options("m");
  // The limit holds for each queue on its own: two steering and two follow-up messages fit at the
  // same time.
  options.queue_capacity = 2;
  auto harness = make_harness(std::move(options));
  // The receivers have to stay in scope, since dropping them closes the queues.
  auto [steering, follow_ups] = open_queues(*harness);
  EXPECT_TRUE(harness->steer("a"));
  EXPECT_TRUE(harness->has_queued_messages());
  EXPECT_TRUE(harness->steer("b"));
  auto full = harness->steer("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(std::holds_alternative<tessel_agent::QueueSendError::Full>(full.error().value));
  harness->follow_up("x");
  harness->follow_up("y");
  harness->follow_up("z");  // no room: discarded silently
  // Messages come out in the order sent, and the refused "c" has left no trace behind "b".
  EXPECT_EQ(text_of(*steering.try_recv()), "a");
  EXPECT_EQ(text_of(*steering.try_recv()), "b");
  EXPECT_FALSE(steering.try_recv());
  EXPECT_EQ(follow_ups.size(), 2u);
}

TEST(HarnessQueues, ARunEndDiscardsWhatItsQueuesStillHeld) {
  auto harness = make_harness();
  {
    // The inner scope is the run: at its end both receivers are destroyed, and the unread messages
    // go with them.
    auto [steering, follow_ups] = open_queues(*harness);
    ASSERT_TRUE(harness->steer("never read"));
    harness->follow_up("never read either");
    EXPECT_TRUE(harness->has_queued_messages());
  }
  EXPECT_FALSE(harness->has_queued_messages());
  EXPECT_FALSE(harness->steer("after the run"));
}

TEST(HarnessQueues, AFreshRunDoesNotSeeTheEarlierRunsQueue) {
  auto harness = make_harness();
  auto [old_steering, old_follow_ups] = open_queues(*harness);
  ASSERT_TRUE(harness->steer("for the old run"));
  // Replaces the senders inside the harness while the old receivers are still held, as when a new
  // run starts before the old one has drained its queue.
  auto [steering, follow_ups] = open_queues(*harness);
  EXPECT_FALSE(steering.try_recv());
  // The old run drains what it was sent; then its queue has no sender left.
  EXPECT_EQ(text_of(*old_steering.recv({})), "for the old run");
  // Returns Closed instead of waiting, because the harness dropped the old sender when it opened
  // the second pair.
  EXPECT_EQ(old_steering.recv({}), std::unexpected(platform::RecvError::Closed));
}

TEST(HarnessQueues, ClearingIsRefusedWhileBusyAndEmptiesEverythingWhenIdle) {
  auto harness = make_harness();
  harness->next_turn("queued");
  {
    // Holds the phase at Turning until the scope ends, after which the harness is idle again and
    // can be cleared.
    auto guard = harness->enter_phase(HarnessPhase::Turning);
    // A list of member function pointers, so that one body checks all three methods; this needs
    // them to share one signature.
    for (auto clear : {&AgentHarness::clear_steering_queue, &AgentHarness::clear_follow_up_queue,
                       &AgentHarness::clear_all_queues}) {
      auto refused = ((*harness).*clear)();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), "harness is not idle (current phase: Turning)");
    }
    // The refused calls must not have cleared anything: the next-turn message is still there.
    EXPECT_TRUE(harness->has_queued_messages());
  }
  auto [steering, follow_ups] = open_queues(*harness);
  // Clearing swaps in a closed queue instead of emptying the open one, so later steering is
  // refused even though the receiver is still held. The follow-up queue is untouched and still
  // takes "kept".
  EXPECT_TRUE(harness->clear_steering_queue());
  EXPECT_FALSE(harness->steer("b")) << "the replacing queue is closed";
  harness->follow_up("kept");
  EXPECT_EQ(follow_ups.size(), 1u);
  EXPECT_TRUE(harness->clear_follow_up_queue());
  harness->follow_up("dropped");
  // Still 1: the held receiver keeps what it had been sent, and "dropped" went to the closed
  // replacement.
  EXPECT_EQ(follow_ups.size(), 1u);
  // What remains is the next-turn message from the start of the test, which neither of the single
  // clears touches; clear_all_queues removes it too.
  EXPECT_TRUE(harness->has_queued_messages());
  EXPECT_TRUE(harness->clear_all_queues());
  EXPECT_FALSE(harness->has_queued_messages());
}

TEST(HarnessQueues, FollowUpHandleFeedsTheHarnessButDoesNotKeepItAlive) {
  // Stores the follow-up handle and leaves the other duties of the hook empty.
  struct Spawner final : tessel_agent::AsyncSpawnHookHandle {
    void borrow_completion_rx() override {}
    void release_completion_rx() override {}
    void set_follow_up_handle(tessel_agent::FollowUpHandle given) override { handle.emplace(std::move(given)); }
    std::optional<tessel_types::AgentMessage> drain_completions() override { return std::nullopt; }
    std::optional<tessel_agent::FollowUpHandle> handle;
  };
  auto spawner = std::make_shared<Spawner>();
  auto harness = make_harness();
  // Setting the hook hands over the handle at once, before any queue is open. The handle still
  // reaches the queue opened afterwards, so it is not tied to the one that existed when it was
  // made.
  harness->set_async_spawn_hook(spawner);
  ASSERT_TRUE(spawner->handle);
  auto [steering, follow_ups] = open_queues(*harness);
  spawner->handle->follow_up_message(tessel_agent::user_text_message("result"));
  EXPECT_EQ(text_of(*follow_ups.try_recv()), "result");

  std::weak_ptr<AgentHarness> gone = harness;
  // Drops the test's one strong reference. The spawner and its handle are still alive, so the
  // harness can expire only if neither of them owns it.
  harness.reset();
  EXPECT_TRUE(gone.expired());
  spawner->handle->follow_up_message(tessel_agent::user_text_message("late"));  // discarded
}

// Records the order in which abort reaches the hooks and the token.
struct AbortLog {
  std::vector<std::string> calls;
};

// Logs both of its calls, so that an unexpected on_idle would show up in the compared list. It
// borrows the log, which therefore has to outlive the harness holding the hook.
struct Watcher final : tessel_agent::IdleWatcherHook {
  explicit Watcher(AbortLog& log) : log(log) {}
  void on_idle() override { log.calls.push_back("on_idle"); }
  void cancel() override { log.calls.push_back("watcher.cancel"); }
  AbortLog& log;
};

struct Cascade final : tessel_agent::AbortCascadeHook {
  explicit Cascade(AbortLog& log) : log(log) {}
  void cancel_all_subagents() override { log.calls.push_back("cancel_all_subagents"); }
  AbortLog& log;
};

TEST(HarnessAbort, CancelsWatcherThenSubagentsThenTheTokenOnce) {
  // Declared before the harness, and so destroyed after it and the hooks that refer to it.
  AbortLog log;
  auto harness = make_harness();
  harness->set_idle_watcher(std::make_shared<Watcher>(log));
  harness->set_abort_cascade_hook(std::make_shared<Cascade>(log));
  platform::CancellationToken run_token;
  auto registration = run_token.on_cancel([&] { log.calls.push_back("token"); });
  harness->set_abort_token(run_token);

  harness->abort();
  EXPECT_TRUE(run_token.is_cancelled());
  // The first abort took the token out of its slot, so this one reaches the two hooks again but
  // adds no second "token".
  harness->abort();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"watcher.cancel", "cancel_all_subagents", "token",
                                                 "watcher.cancel", "cancel_all_subagents"}));
  EXPECT_FALSE(harness->inner()->with([](const HarnessInner& inner) { return inner.abort_token.has_value(); }));
}

TEST(HarnessAbort, ReplacingTheTokenDoesNotCancelTheEarlierOne) {
  auto harness = make_harness();
  platform::CancellationToken first;
  harness->set_abort_token(first);
  // Emptying the slot just lets go of the token. The abort that follows finds nothing to cancel,
  // and first stays live for whoever else holds it.
  harness->set_abort_token(std::nullopt);
  harness->abort();
  EXPECT_FALSE(first.is_cancelled());
}

TEST(HarnessAbort, TokenGuardPutsTheEarlierTokenBackEvenAfterAnAbort) {
  auto harness = make_harness();
  platform::CancellationToken step_token;
  harness->set_abort_token(step_token);
  platform::CancellationToken compaction_token;
  {
    // Puts the compaction token in the slot for this scope and remembers the step token. The abort
    // inside cancels the token in the slot and empties it, yet the guard's end must still restore
    // the earlier one.
    tessel_agent::AbortTokenGuard guard(*harness, compaction_token);
    harness->abort();
    EXPECT_TRUE(compaction_token.is_cancelled());
  }
  EXPECT_FALSE(step_token.is_cancelled());
  auto slot = harness->inner()->with([](const HarnessInner& inner) { return inner.abort_token; });
  ASSERT_TRUE(slot);
  // Compares identity: another token that is also not cancelled would not pass.
  EXPECT_TRUE(slot->same_as(step_token));
}

}  // namespace
}  // namespace harness_test
