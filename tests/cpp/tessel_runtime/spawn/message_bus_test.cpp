/*
 * Tests the message bus that links sub-agents with their parent: its table of agents, sends,
 * waits, the bounded event channel and shutdown. When a child's run ends, its status is set and
 * its completion goes to a matching waiter, or onto the channel if there is none; in_flight stays
 * up while a full channel holds the completion back. Tests therefore poll in_flight before they
 * conclude what the channel holds. Runs and waits proceed concurrently with the test body, so a
 * test polls waiter_count or a status row to fix the order of steps it depends on.
 */
#include "tessel_runtime/spawn/message_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus_support.hpp"
#include "support/case_names.hpp"
#include "platform/panic.hpp"
#include "tessel_agent/harness/core.hpp"
#include "tessel_loop/scripted_provider.hpp"

namespace spawn_test {
namespace {

using namespace std::chrono_literals;
using tessel_runtime::spawn::message_bus_pair;
using tessel_types::AgentError;

// Registers the parent under the name "Main", which the tests use as sender, addressee and waiter.
std::shared_ptr<MessageBus> bus_with_main() {
  auto bus = message_bus_pair();
  bus->register_agent("Main", AgentEntry::parent());
  return bus;
}

// The rows of query_status as "id=status".
std::vector<std::string> rows(const MessageBus& bus, std::optional<std::string> id = std::nullopt) {
  // The suffix keeps apart two stages of an ended child: "c=done" while its completion still waits
  // for a place, and "c=done (handed on)" once a waiter or the channel has it.
  std::vector<std::string> out;
  for (const auto& row : bus.query_status(id)) {
    out.push_back(row.agent_id + "=" + std::string(row.status.text()) + (row.handed_on ? " (handed on)" : ""));
  }
  return out;
}

std::string send_error(MessageBus& bus, const std::string& to) {
  auto sent = bus.send("Main", to, "hi");
  return sent ? "ok" : sent.error();
}

// Leaves no free slot, so the next event is refused or has to wait. The numbered texts let a test
// see that the oldest, "message:filler:0", comes out first.
void fill_channel(MessageBus& bus) {
  for (std::size_t i = 0; i < MessageBus::kEventCapacity; ++i) {
    ASSERT_TRUE(bus.try_resend_event(SubAgentEvent::Message{"filler", std::to_string(i)}));
  }
}

// Asking for an unknown id gives an empty list and not an error.
TEST(MessageBusTable, OnlyMainRegisteredIsOneRunningRow) {
  auto bus = bus_with_main();
  EXPECT_EQ(rows(*bus), std::vector<std::string>{"Main=running"});
  EXPECT_EQ(rows(*bus, "ghost"), std::vector<std::string>{});
}

TEST(MessageBusSend, RefusalsNameTheAddresseeAndWhy) {
  struct Case {
    std::optional<AgentStatus> status;  // none: not registered
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Agent 'c' not found"},
      {AgentStatus::Done{}, "Agent 'c' has completed"},
      {AgentStatus::Failed{tessel_types::AgentError::Internal{"x"}}, "Agent 'c' has failed"},
      {AgentStatus::Aborted{}, "Agent 'c' is aborted"},
      {AgentStatus::Running{}, "Agent 'c' harness detached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto bus = bus_with_main();
    // The harness is null in each registered case, yet only the running agent is reported as
    // detached. The status is thus what decides the refusal for an agent that has ended.
    if (c.status) bus->register_agent("c", AgentEntry{.status = *c.status, .harness = nullptr, .is_parent = false});
    EXPECT_EQ(send_error(*bus, "c"), c.expected);
  }
}

TEST(MessageBusSend, SteersARunningChildUntilItsQueueIsFullAndRefusesAChildWithoutARun) {
  auto provider = std::make_shared<tessel_loop::testing::ScriptedProvider>();
  provider->push(tessel_loop::testing::Reply{.hang = true});
  tessel_agent::AgentHarnessOptions options("child-model");
  // With room for one message, the first send during the run fits and the second finds the queue
  // full.
  options.queue_capacity = 1;
  auto harness = tessel_agent::AgentHarness::new_in_memory(provider, std::make_shared<tessel_types::UnsupportedEnv>(),
                                                           std::move(options));
  auto bus = bus_with_main();
  bus->register_agent("c", AgentEntry{.status = AgentStatus::Running{}, .harness = harness, .is_parent = false});

  EXPECT_EQ(send_error(*bus, "c"), "Agent 'c': channel closed");  // no run holds the queue

  auto run = platform::spawn([harness] { return harness->prompt("work"); });
  // Sending must wait until the run has reached its provider. The scripted hang then keeps the run
  // inside that call, so it cannot empty the queue between the two sends.
  ASSERT_TRUE(provider->called.wait_for(1));
  EXPECT_EQ(send_error(*bus, "c"), "ok");
  EXPECT_EQ(send_error(*bus, "c"), "Agent 'c': channel full");
  // Ends the hanging prompt; without it the join below would not return.
  harness->abort();
  EXPECT_TRUE(run.join());
}

TEST(MessageBusSend, ToMainWithNobodyWaitingGoesOnTheChannel) {
  auto bus = bus_with_main();
  EXPECT_EQ(send_error(*bus, "Main"), "ok");
  auto guard = bus->take_event_rx();
  ASSERT_TRUE(guard);
  EXPECT_EQ(describe(guard->try_recv()), "message:Main:hi");
}

TEST(MessageBusRouting, MainWaitingForAChildTakesItsCompletionAndTheChannelStaysEmpty) {
  auto bus = bus_with_main();
  ManualChild child(bus, "c");
  auto waiting = platform::spawn([bus] { return bus->wait("Main", "c", std::nullopt, {}); });
  // The waiter has to be registered before the child finishes, or the completion would find nobody
  // and go onto the channel.
  ASSERT_TRUE(eventually([&] { return bus->waiter_count("Main") == 1; }));
  child.finish("out");
  EXPECT_EQ(describe(*waiting.join()), "completed:c:out");
  // Once in_flight is zero the bus is done with the completion, so an empty channel now means that
  // no second copy was sent.
  ASSERT_TRUE(eventually([&] { return bus->in_flight == 0; }));
  EXPECT_FALSE(bus->take_event_rx()->try_recv());
  EXPECT_EQ(rows(*bus, "c"), std::vector<std::string>{"c=done (handed on)"});
}

// A wait without an id takes one event from whoever sends first and then ends, so the next event
// needs a new wait. The events go in turn to the first wait, the second wait and, with nobody
// waiting, the channel.
TEST(MessageBusRouting, MainWaitingForAnyoneTakesTheFirstCompletionOrMessageOnce) {
  auto bus = bus_with_main();
  ManualChild first(bus, "c1");
  ManualChild second(bus, "c2");

  auto waiting = platform::spawn([bus] { return bus->wait("Main", std::nullopt, std::nullopt, {}); });
  ASSERT_TRUE(eventually([&] { return bus->waiter_count("Main") == 1; }));
  second.finish("two");
  EXPECT_EQ(describe(*waiting.join()), "completed:c2:two");

  waiting = platform::spawn([bus] { return bus->wait("Main", std::nullopt, std::nullopt, {}); });
  ASSERT_TRUE(eventually([&] { return bus->waiter_count("Main") == 1; }));
  ASSERT_TRUE(bus->send("c1", "Main", "note"));
  EXPECT_EQ(describe(*waiting.join()), "message:c1:note");

  first.finish("one");  // nobody waits: the channel
  ASSERT_TRUE(eventually([&] { return bus->in_flight == 0; }));
  auto guard = bus->take_event_rx();
  EXPECT_EQ(describe(guard->try_recv()), "completed:c1:one");
  EXPECT_FALSE(guard->try_recv());  // c2's completion was handed on once only
}

// Two waits match the same completion: Main's wait for "c" and one registered under "c" itself.
// The latter gets it, and Main's goes on until its token is cancelled and returns nothing, so the
// event is not duplicated.
TEST(MessageBusRouting, AWaiterUnderTheChildsOwnIdComesFirst) {
  auto bus = bus_with_main();
  ManualChild child(bus, "c");
  platform::CancellationToken stop_main;
  auto main_waiting = platform::spawn([bus, stop_main] { return bus->wait("Main", "c", std::nullopt, stop_main); });
  auto own_waiting = platform::spawn([bus] { return bus->wait("c", std::nullopt, std::nullopt, {}); });
  ASSERT_TRUE(eventually([&] { return bus->waiter_count("Main") == 1 && bus->waiter_count("c") == 1; }));
  child.finish("out");
  EXPECT_EQ(describe(*own_waiting.join()), "completed:c:out");
  stop_main.cancel();
  EXPECT_EQ(describe(*main_waiting.join()), "nothing");
}

TEST(MessageBusRouting, OfTwoWaitsForOneChildTheEarlierWinsAndTheOtherWaitsOn) {
  auto bus = bus_with_main();
  ManualChild child(bus, "c");
  platform::CancellationToken stop_later;
  auto earlier = platform::spawn([bus] { return bus->wait("Main", "c", std::nullopt, {}); });
  // Polling for a count of 1 and later of 2 fixes which wait registered first, since starting the
  // tasks in order would not.
  ASSERT_TRUE(eventually([&] { return bus->waiter_count("Main") == 1; }));
  auto later = platform::spawn([bus, stop_later] { return bus->wait("Main", "c", std::nullopt, stop_later); });
  ASSERT_TRUE(eventually([&] { return bus->waiter_count("Main") == 2; }));
  child.finish("out");
  EXPECT_EQ(describe(*earlier.join()), "completed:c:out");
  EXPECT_FALSE(later.is_finished());
  // The winner has been removed from the table while the other wait is still registered.
  EXPECT_EQ(bus->waiter_count("Main"), 1u);
  stop_later.cancel();
  EXPECT_EQ(describe(*later.join()), "nothing");
  EXPECT_EQ(bus->waiter_count("Main"), 0u);
}

TEST(MessageBusWait, ATimedOutWaitLeavesNoWaiterAndADroppedOneLetsTheCompletionReachTheChannel) {
  auto bus = bus_with_main();
  // No child "c" exists yet; the wait does not fail for that but runs into its 50 ms limit.
  EXPECT_EQ(describe(bus->wait("Main", "c", 50ms, {})), "nothing");
  EXPECT_EQ(bus->waiter_count("Main"), 0u);

  ManualChild child(bus, "c");
  platform::CancellationToken cancelled;
  // Cancelled before the wait begins, so the wait returns although it has no time limit. If it
  // left its waiter behind, the completion below would go to that waiter and not to the channel.
  cancelled.cancel();
  EXPECT_EQ(describe(bus->wait("Main", "c", std::nullopt, cancelled)), "nothing");
  child.finish("out");
  auto guard = bus->take_event_rx();
  EXPECT_EQ(describe(guard->recv({}, platform::deadline_after(20s))), "completed:c:out");
}

// Both waits: `wait`, and `wait_for_reply` (which sleeps until something arrives on the bus).
class MessageBusWaitRaces : public ::testing::TestWithParam<bool> {};

// Each round lets one completion race the end of one wait. Whichever wins, the completion must
// turn up once: from the wait or on the channel, not lost and not in both.
TEST_P(MessageBusWaitRaces, CompletionsRacingTimeOutsAndCancellationsArriveExactlyOnce) {
  const bool for_reply = GetParam();
  auto bus = bus_with_main();
  auto guard = bus->take_event_rx();
  // A fixed seed repeats the same choices and delays in each run of the test; how the threads
  // interleave still varies.
  std::mt19937 random(7);
  int by_wait = 0;
  int by_channel = 0;
  for (int round = 0; round < 1000; ++round) {
    const std::string id = "c" + std::to_string(round);
    ManualChild child(bus, id);
    platform::CancellationToken token;
    // About half the rounds end the wait by its token and the others by its time limit, after 0 to
    // 299 microseconds. The child's output equals its id, so an event left over from another round
    // would be noticed.
    const bool cancel = random() % 2 == 0;
    const auto timeout = std::chrono::microseconds(random() % 300);
    auto waiting = platform::spawn([bus, id, token, cancel, timeout, for_reply]() -> std::optional<SubAgentEvent> {
      const auto limit = cancel ? std::nullopt : std::optional<std::chrono::nanoseconds>(timeout);
      if (!for_reply) return bus->wait("Main", id, limit, token);
      // With no queue passed, the wait can only get what is handed to it directly, as the test
      // itself holds the channel's receiver.
      auto got = bus->wait_for_reply("Main", id, limit, token, nullptr);
      EXPECT_LE(got.events.size(), 1u);
      if (got.events.empty()) return std::nullopt;
      return std::move(got.events.front());
    });
    if (cancel) {
      std::thread canceller([token, delay = timeout] {
        std::this_thread::sleep_for(delay);
        token.cancel();
      });
      child.finish(id);
      canceller.join();
    } else {
      child.finish(id);
    }
    int seen = 0;
    // Two layers are checked: whether the task gave a result, and whether the wait inside it got
    // an event.
    if (auto got = waiting.join(); got && *got) {
      EXPECT_EQ(describe(**got), "completed:" + id + ":" + id);
      ++seen;
      ++by_wait;
    }
    // The channel may be read only after the completion has been routed; reading earlier could
    // miss it and count zero. The loop below reads until empty, so that a duplicate is counted as
    // well.
    ASSERT_TRUE(eventually([&] { return bus->in_flight == 0; }));
    while (auto event = guard->try_recv()) {
      EXPECT_EQ(describe(*event), "completed:" + id + ":" + id);
      ++seen;
      ++by_channel;
    }
    ASSERT_EQ(seen, 1) << id;
  }
  // Only the sum is checked, because timing decides how the rounds split between the two ways.
  EXPECT_EQ(by_wait + by_channel, 1000);
}

INSTANTIATE_TEST_SUITE_P(Waits, MessageBusWaitRaces, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WaitForReply" : "Wait"); });

// The child's status changes to done before its completion has a place, so the row and in_flight
// disagree for as long as the channel is full. Taking one filler frees one slot, and then the
// completion moves in, in_flight drops to 0 and the row shows it as handed on.
TEST(MessageBusChannel, AFullChannelHoldsTheWatcherUntilOneEventIsTaken) {
  auto bus = bus_with_main();
  fill_channel(*bus);
  ManualChild child(bus, "c");
  child.finish("out");
  ASSERT_TRUE(eventually([&] { return rows(*bus, "c") == std::vector<std::string>{"c=done"}; }));
  EXPECT_EQ(bus->in_flight, 1u);
  auto refused = bus->try_resend_event(SubAgentEvent::Message{"x", "y"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "channel full");
  // The full channel refuses a message to Main at once, whereas a child's completion waits for
  // room. An ended child is refused for its status, whatever the state of the channel.
  EXPECT_EQ(send_error(*bus, "Main"), "Agent 'Main': channel full");
  EXPECT_EQ(send_error(*bus, "c"), "Agent 'c' has completed");

  auto guard = bus->take_event_rx();
  EXPECT_EQ(describe(guard->try_recv()), "message:filler:0");
  ASSERT_TRUE(eventually([&] { return bus->in_flight == 0; }));
  EXPECT_EQ(rows(*bus, "c"), std::vector<std::string>{"c=done (handed on)"});
  bus->cancel_all_subagents();
  EXPECT_FALSE(child.token().is_cancelled());  // its token left the bus with it
}

// The inner scope ends the first guard, which gives the receiver back. The event queued while it
// was held must still be there for the next holder.
TEST(MessageBusChannel, OneReceiverAtATimeAndEventsQueuedMeanwhileStay) {
  auto bus = bus_with_main();
  {
    auto guard = bus->take_event_rx();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(bus->take_event_rx());
    ASSERT_TRUE(bus->try_resend_event(SubAgentEvent::Message{"a", "queued"}));
  }
  auto again = bus->take_event_rx();
  ASSERT_TRUE(again);
  EXPECT_EQ(describe(again->try_recv()), "message:a:queued");
}

TEST(MessageBusAbort, CancelAllCancelsEveryChildAndTheirCompletionsStillArrive) {
  auto bus = bus_with_main();
  ManualChild first(bus, "c1");
  ManualChild second(bus, "c2");
  // A cancelled ManualChild returns an ordinary result with the output "cancelled", which is why
  // the rows below say done and not aborted.
  bus->cancel_all_subagents();
  EXPECT_TRUE(first.token().is_cancelled());
  EXPECT_TRUE(second.token().is_cancelled());
  auto guard = bus->take_event_rx();
  std::vector<std::string> arrived;
  for (int i = 0; i < 2; ++i) arrived.push_back(describe(guard->recv({}, platform::deadline_after(20s))));
  // The two runs end in no fixed order, so the texts are sorted before they are compared.
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, (std::vector<std::string>{"completed:c1:cancelled", "completed:c2:cancelled"}));
  ASSERT_TRUE(eventually([&] { return bus->in_flight == 0; }));
  EXPECT_EQ(rows(*bus, "c1"), std::vector<std::string>{"c1=done (handed on)"});
  EXPECT_EQ(send_error(*bus, "c1"), "Agent 'c1' has completed");
  bus->abort_agent("c1");  // ended: nothing to cancel, nothing fails
}

TEST(MessageBusAbort, ARunTaskThatFailsNativelyCompletesAsFailed) {
  auto bus = bus_with_main();
  fill_channel(*bus);  // holds the watcher so the final status can be seen
  // The same steps that ManualChild takes: raise in_flight, register, then track. They are written
  // out because this run has to panic, which a ManualChild's run does not.
  bus->in_flight.fetch_add(1);
  bus->register_agent("c", AgentEntry{});
  platform::CancellationToken token;
  auto task = platform::spawn([]() -> SubAgentOutcome { platform::panic("boom"); });
  bus->track_with_oneshot(SubAgentHandle{token, std::move(task)}, "c");
  ASSERT_TRUE(eventually([&] { return rows(*bus, "c") == std::vector<std::string>{"c=failed"}; }));

  auto guard = bus->take_event_rx();
  // Removes exactly the fillers. The channel keeps its order, so the completion, which had to wait
  // for a slot, comes after the last of them.
  for (std::size_t i = 0; i < MessageBus::kEventCapacity; ++i) ASSERT_TRUE(guard->try_recv());
  EXPECT_EQ(describe(guard->recv({}, platform::deadline_after(20s))),
            "failed:c:internal: sub-agent task panicked: boom");
  ASSERT_TRUE(eventually([&] { return bus->in_flight == 0; }));
}

// A child tracked after the close is cancelled too, so a late arrival cannot run on and hold up
// wait_for_runs.
TEST(MessageBusAbort, AClosedBusCancelsItsChildrenAndLaterOnesAndWaitsForTheirRuns) {
  auto bus = bus_with_main();
  ManualChild before(bus, "c1");
  bus->close();
  EXPECT_TRUE(before.token().is_cancelled());
  ManualChild after(bus, "c2");  // a spawn that was under way as the bus closed
  EXPECT_TRUE(after.token().is_cancelled());
  bus->wait_for_runs();
  EXPECT_TRUE(eventually([&] { return bus->in_flight == 0; }));
}

// A wait for the bus's runs lasts until `let_go` has run, and then ends.
void expect_wait_for_runs_until(MessageBus& bus, const std::function<void()>& let_go) {
  // Atomic, as the waiting task sets it while this function reads it.
  std::atomic<bool> waited{false};
  auto waiting = platform::spawn([&] {
    bus.wait_for_runs();
    waited = true;
  });
  // The pause gives a wait that returns too early time to show itself. The join before the last
  // check also keeps the captured references valid for the task.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waited);
  let_go();
  waiting.join();
  EXPECT_TRUE(waited);
}

TEST(MessageBusAbort, ASpawnUnderWayHoldsTheWaitForRunsAndOneBegunAfterTheCloseIsRefused) {
  auto bus = bus_with_main();
  // While this value lives, the bus counts a spawn as under way, even though no run is tracked
  // yet. Resetting it is what lets wait_for_runs return.
  std::optional<tessel_runtime::spawn::SpawnUnderWay> spawning = bus->begin_spawn();
  ASSERT_TRUE(spawning);
  bus->close();
  EXPECT_FALSE(bus->begin_spawn());
  // The spawn gave up, or its child's run is tracked from here.
  expect_wait_for_runs_until(*bus, [&] { spawning.reset(); });
}

TEST(MessageBusAbort, WaitingForRunsLastsUntilTheLastRunEnds) {
  auto bus = bus_with_main();
  ManualChild child(bus, "c");
  expect_wait_for_runs_until(*bus, [&] { child.finish("out"); });
}

// Queued events as the parent's delivery hook holds them.
class Queue final : public tessel_runtime::spawn::QueuedEvents {
 public:
  // Removes the accepted events and keeps the others in their order: from c1 and c2, a predicate
  // for c2 returns c2 and leaves c1. The predicate runs under the lock, so it must not call back
  // into this queue.
  std::vector<SubAgentEvent> take_queued(const std::function<bool(const SubAgentEvent&)>& accepts) override {
    std::vector<SubAgentEvent> taken;
    std::lock_guard lock(mutex);
    for (auto it = events.begin(); it != events.end();) {
      if (accepts(*it)) {
        taken.push_back(std::move(*it));
        it = events.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }
  std::mutex mutex;
  std::vector<SubAgentEvent> events;
};

TEST(MessageBusWait, AWaitTakesWhatWasQueuedBeforeAndKnowsWhatWasHandedOn) {
  auto bus = bus_with_main();
  Queue queue;
  ManualChild c1(bus, "c1");
  ManualChild c2(bus, "c2");
  c1.finish("one");
  c2.finish("two");
  ASSERT_TRUE(eventually([&] { return bus->in_flight == 0; }));
  {
    // Moves both completions from the channel to the queue, as a hook that has drained them would
    // hold them. The guard is given back at the end of the scope.
    auto guard = bus->take_event_rx();
    while (auto event = guard->try_recv()) queue.events.push_back(std::move(*event));
  }
  // For c2: its completion only, at once; c1's stays queued.
  auto got = bus->wait_for_reply("Main", "c2", std::chrono::seconds(20), {}, &queue);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(describe(got.events[0]), "completed:c2:two");
  // Asked again, c2's completion was handed on before and is gone from the queue.
  got = bus->wait_for_reply("Main", "c2", std::chrono::seconds(20), {}, &queue);
  // The wait has no event to give, and handed_on_before tells the caller why: the completion was
  // delivered earlier, so waiting for it would be in vain.
  EXPECT_TRUE(got.events.empty());
  EXPECT_TRUE(got.handed_on_before);
  // Waiting for anyone takes what is queued.
  got = bus->wait_for_reply("Main", std::nullopt, std::chrono::seconds(20), {}, &queue);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(describe(got.events[0]), "completed:c1:one");
  EXPECT_EQ(bus->waiter_count("Main"), 0u);
}

// The parent's delivery hook as a wait sees it: what is on the bus's channel, the events the wait
// does not take set aside. After each look that found nothing for the wait, before the wait
// sleeps, the next of `landings` puts something on the bus.
class ChannelQueue final : public tessel_runtime::spawn::QueuedEvents {
 public:
  // Takes the receiver for the lifetime of this object, so it must be free when the object is
  // made.
  ChannelQueue(MessageBus& bus, std::vector<std::function<void()>> landings)
      : guard_(std::move(*bus.take_event_rx())), landings_(std::move(landings)) {}

  // Empties the channel at each look. A landing runs only after the look has come up empty, so
  // what it puts on the bus is missing from the returned list, and the wait has to learn of it
  // through a wake.
  std::vector<SubAgentEvent> take_queued(const std::function<bool(const SubAgentEvent&)>& accepts) override {
    std::vector<SubAgentEvent> taken;
    while (auto event = guard_.try_recv()) {
      if (accepts(*event)) {
        taken.push_back(std::move(*event));
      } else {
        set_aside.push_back(describe(*event));
      }
    }
    if (taken.empty() && next_ < landings_.size()) landings_[next_++]();
    return taken;
  }

  std::vector<std::string> set_aside;

 private:
  tessel_runtime::spawn::EventRxGuard guard_;
  std::vector<std::function<void()>> landings_;
  // Index of the next landing. It is advanced before the landing is called, so each one runs at
  // most once.
  std::size_t next_ = 0;
};

struct LandingCase {
  std::string name;
  // What lands, in turn, after the wait's looks (the wait is for "c").
  std::vector<std::function<void(MessageBus&)>> landings;
  std::string awaited;
  std::vector<std::string> set_aside;
};

class MessageBusWaitWakes : public ::testing::TestWithParam<LandingCase> {};

// Whatever reaches the waiting wait, or the channel while it waits, wakes it: with a wake lost,
// the wait would sleep until the watchdog gives it up.
TEST_P(MessageBusWaitWakes, WhenWhatItWaitsForLandsRightAfterItLooked) {
  const LandingCase& given = GetParam();
  auto bus = bus_with_main();
  std::vector<std::function<void()>> landings;
  // Binds the bus to each landing, because ChannelQueue calls them without arguments.
  for (const auto& land : given.landings) landings.push_back([&bus, land] { land(*bus); });
  ChannelQueue queue(*bus, std::move(landings));
  const platform::CancellationToken gave_up;
  const platform::CancellationToken returned;
  // The wait gets no time limit of its own, so a lost wake would hang the test. After 20 seconds
  // the watchdog cancels gave_up; a wait that returns in time cancels returned, which ends the
  // watchdog early.
  std::thread watchdog([&] {
    if (returned.wait_for(20s) != platform::WaitResult::Cancelled) gave_up.cancel();
  });
  auto got = bus->wait_for_reply("Main", "c", std::nullopt, gave_up, &queue);
  returned.cancel();
  watchdog.join();
  EXPECT_FALSE(gave_up.is_cancelled()) << "the wait slept through what landed";
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(describe(got.events[0]), given.awaited);
  EXPECT_EQ(queue.set_aside, given.set_aside);
  EXPECT_EQ(bus->waiter_count("Main"), 0u);
}

// A completion that found no waiter (it looked just before the wait began) goes onto the channel.
void completion_on_channel(MessageBus& bus, const std::string& id, const std::string& output) {
  // Puts the event on the channel directly, with no child registered and no waiter consulted.
  ASSERT_TRUE(bus.try_resend_event(SubAgentEvent::Completed{id, SubAgentResult{.output = output}}));
}

// In the last case the first look is empty and d lands; the second look sets d aside, finds
// nothing for c, and c lands; the third look takes c. In the second case the ManualChild is a
// temporary: its outcome is sent before it is destroyed, and the tracked run goes on without it.
INSTANTIATE_TEST_SUITE_P(
    Landings, MessageBusWaitWakes,
    ::testing::Values(
        LandingCase{"a completion onto the channel",
                    {[](MessageBus& bus) { completion_on_channel(bus, "c", "late"); }},
                    "completed:c:late",
                    {}},
        LandingCase{"a child's completion handed to the wait",
                    {[](MessageBus& bus) { ManualChild(bus.shared_from_this(), "c").finish("done"); }},
                    "completed:c:done",
                    {}},
        LandingCase{"a message handed to the wait",
                    {[](MessageBus& bus) { ASSERT_TRUE(bus.send("c", "Main", "hi")); }},
                    "message:c:hi",
                    {}},
        LandingCase{"another child's completion first",
                    {[](MessageBus& bus) { completion_on_channel(bus, "d", "other"); },
                     [](MessageBus& bus) { completion_on_channel(bus, "c", "late"); }},
                    "completed:c:late",
                    {"completed:d:other"}}),
    korvo_testing::label_by(&LandingCase::name));

TEST(MessageBusLifetime, ABusNobodyHoldsReleasesAWatcherBlockedOnAFullChannel) {
  std::weak_ptr<MessageBus> weak;
  // Lives outside the scope, so the child outlasts the bus. It keeps only its id, token and
  // sender, and so does not hold the bus itself.
  std::unique_ptr<ManualChild> child;
  {
    auto bus = bus_with_main();
    weak = bus;
    fill_channel(*bus);
    child = std::make_unique<ManualChild>(bus, "c");
    child->finish("out");
    // Done without the handed-on mark means that the completion is held up by the full channel.
    // Only then is the test's last strong pointer dropped, and the bus can expire only if that
    // blocked delivery lets go of it.
    ASSERT_TRUE(eventually([&] { return rows(*bus, "c") == std::vector<std::string>{"c=done"}; }));
  }
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace spawn_test
