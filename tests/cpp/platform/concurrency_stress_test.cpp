// Channels, tokens and the runtime under many threads. Every check is on what was delivered,
// never on how long it took; run under ThreadSanitizer to look for races.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/mpsc.hpp"
#include "platform/oneshot.hpp"
#include "platform/runtime.hpp"
#include "platform/watch.hpp"

namespace platform {
namespace {

// No test cancels this token, so a receive loop using it ends only when its channel closes.
const CancellationToken kNever;

// Tags each value with its sender and its place in that sender's run, so order can be checked per
// producer although the producers interleave freely.
struct Item {
  int producer;
  int sequence;
};

// Starts `count` threads running `body(index)` and joins them.
template <typename Body>
void run_threads(int count, Body body) {
  std::vector<std::thread> threads;
  // Each thread gets its own copy of the body, so state to be shared has to be captured by
  // reference.
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (auto& thread : threads) thread.join();
}

TEST(ChannelStress, BoundedQueueDeliversEveryValueOnceInEachProducersOrder) {
  constexpr int kProducers = 8, kEach = 5000;
  // The 16 places are far fewer than the 8 * 5000 = 40000 values, so producers have to wait for
  // room again and again.
  auto [sender, receiver] = bounded_channel<Item>(16);
  std::thread consumer([&receiver] {
    std::vector<int> next(kProducers, 0);
    int received = 0;
    for (;;) {
      auto item = receiver.recv(kNever);
      if (!item) {
        EXPECT_EQ(item.error(), RecvError::Closed);
        break;
      }
      // The entry for a producer is the sequence number due next from it. A lost, repeated or
      // reordered value breaks the match.
      EXPECT_EQ(item->sequence, next[item->producer]++) << "producer " << item->producer;
      ++received;
    }
    EXPECT_EQ(received, kProducers * kEach);
  });
  {
    // The sender moves into this scope so that the last one dies at its end. The consumer stops
    // only on Closed; a sender left alive outside would make the join below wait for ever.
    auto producers = std::move(sender);
    run_threads(kProducers, [&producers](int producer) {
      BoundedSender<Item> mine = producers;
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(mine.send({producer, i}, kNever), SendResult::Accepted);
    });
  }
  consumer.join();
}

TEST(ChannelStress, TrySendCountsMatchWhatTheReceiverGets) {
  constexpr int kProducers = 6, kAttempts = 20000;
  auto [sender, receiver] = bounded_channel<int>(8);
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    int received = 0;
    for (;;) {
      // Polls without blocking: Empty just goes round again, and only Closed ends the loop.
      auto item = receiver.try_recv();
      if (item) {
        ++received;
      } else if (item.error() == RecvError::Closed) {
        break;
      }
    }
    // The count is final by now: each producer adds to it before its sender copy dies, and Closed
    // needs all senders gone.
    EXPECT_EQ(received, accepted.load());
    done = true;
  });
  {
    auto producers = std::move(sender);
    run_threads(kProducers, [&](int) {
      BoundedSender<int> mine = producers;
      for (int i = 0; i < kAttempts; ++i) {
        TrySendResult result = mine.try_send(i);
        ASSERT_NE(result, TrySendResult::Closed);
        if (result == TrySendResult::Accepted) ++accepted;
      }
    });
  }
  consumer.join();
  EXPECT_TRUE(done);
}

TEST(ChannelStress, CancellationRacingAReceiveNeitherHangsNorLosesTheValue) {
  for (int round = 0; round < 500; ++round) {
    auto [sender, receiver] = bounded_channel<int>(1);
    CancellationToken token;
    // Releases the send and the cancel together, so that either may reach the waiting receive
    // first.
    std::latch ready(2);
    std::thread sending([&] {
      ready.arrive_and_wait();
      EXPECT_EQ(sender.try_send(round), TrySendResult::Accepted);
    });
    std::thread cancelling([&] {
      ready.arrive_and_wait();
      token.cancel();
    });
    auto item = receiver.recv(token);
    sending.join();
    cancelling.join();
    // Both outcomes are allowed, but the value must be in exactly one place. As the sending thread
    // has been joined, a cancelled receive has to leave the value in the queue for try_recv.
    if (!item) {
      ASSERT_EQ(item.error(), RecvError::Cancelled);
      ASSERT_EQ(receiver.try_recv(), round) << "a cancelled receive left the value in the queue";
    } else {
      ASSERT_EQ(*item, round);
    }
  }
}

TEST(ChannelStress, CancellationWakesEveryBlockedSenderAndReceiver) {
  constexpr int kWaiters = 16;
  auto [full_sender, full_receiver] = bounded_channel<int>(1);
  ASSERT_EQ(full_sender.try_send(0), TrySendResult::Accepted);
  auto [empty_sender, empty_receiver] = unbounded_channel<int>();
  auto [cell, cell_receiver] = watch_channel<int>(0);
  auto broadcast = broadcast_channel<int>(4);
  CancellationToken root;
  std::atomic<int> cancelled{0};
  std::latch waiting(kWaiters);
  // Indexes 0 to 15 wait, four on each kind of call; the extra index 16 cancels.
  run_threads(kWaiters + 1, [&](int index) {
    if (index == kWaiters) {
      waiting.wait();
      root.cancel();
      return;
    }
    // A grandchild of the root, so the cancellation has to travel down two levels to wake the
    // waiter.
    CancellationToken token = root.child_token().child_token();
    BoundedSender<int> sender = full_sender;
    WatchReceiver<int> watcher = cell_receiver;
    auto listener = broadcast.subscribe();
    // Counted down just before blocking, so the cancel may arrive shortly before or after the wait
    // begins; both must end in Cancelled.
    waiting.count_down();
    switch (index % 4) {
      case 0: cancelled += sender.send(1, token) == SendResult::Cancelled; break;
      case 1: cancelled += token.wait_until(kNoDeadline) == WaitResult::Cancelled; break;
      // Reading the error without a check relies on no value being sent and on the senders
      // outliving the waiters, as here and in the broadcast case.
      case 2: cancelled += watcher.changed(token).error() == RecvError::Cancelled; break;
      case 3: cancelled += listener.recv(token).error().error == RecvError::Cancelled; break;
    }
  });
  EXPECT_EQ(cancelled.load(), kWaiters);
  EXPECT_EQ(empty_receiver.recv(root), std::unexpected(RecvError::Cancelled));
}

TEST(ChannelStress, BroadcastReceiversAccountForEveryValueAsReceivedOrLost) {
  static constexpr int kReceivers = 4, kValues = 20000;
  auto sender = broadcast_channel<int>(64);
  std::vector<BroadcastReceiver<int>> receivers;
  // Everyone subscribes before the first send, so each receiver has to account for all values from
  // 0 on.
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(sender.subscribe());
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&receivers, r] {
      std::uint64_t received = 0, lost = 0;
      int expected_next = 0;
      for (;;) {
        auto value = receivers[r].recv(kNever);
        if (value) {
          EXPECT_EQ(*value, expected_next);
          expected_next = *value + 1;
          ++received;
          if (r % 2 == 1) std::this_thread::yield();  // slow receivers fall behind
        } else if (value.error().error == RecvError::Lagged) {
          lost += value.error().lost;
          // Skips what was lost: if 10 was due and 5 are reported lost, the next value has to be
          // 15. A wrong count therefore shows at the next value as well as in the final sum.
          expected_next += static_cast<int>(value.error().lost);
        } else {
          EXPECT_EQ(value.error().error, RecvError::Closed);
          break;
        }
      }
      EXPECT_EQ(received + lost, static_cast<std::uint64_t>(kValues)) << "receiver " << r;
    });
  }
  {
    auto last = std::move(sender);
    for (int i = 0; i < kValues; ++i) last.send(i);
  }
  for (auto& thread : threads) thread.join();
}

TEST(ChannelStress, WatchReceiversSeeTheLatestValueInOrder) {
  static constexpr int kReceivers = 6, kValues = 5000;
  auto [sender, first] = watch_channel<int>(0);
  // Copies of one receiver, each with its own seen mark, so one thread's reading does not hide a
  // change from another.
  std::vector<WatchReceiver<int>> receivers(kReceivers, first);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&receivers, r] {
      int last = 0;
      while (receivers[r].changed(kNever)) {
        int seen = receivers[r].borrow_and_update();
        // Values in between may be skipped, but a receiver must not go back: after 3 it may see 9,
        // not 2.
        EXPECT_GE(seen, last);
        last = seen;
      }
      // Holds even if the sender is gone before the thread looks: the last change has to be
      // reported ahead of the closing that ends the loop.
      EXPECT_EQ(last, kValues) << "the final value is never missed";
    });
  }
  {
    auto last = std::move(sender);
    for (int i = 1; i <= kValues; ++i) last.send(i);
  }
  for (auto& thread : threads) thread.join();
}

TEST(ChannelStress, OneshotSendRacingReceiverDrop) {
  for (int round = 0; round < 500; ++round) {
    auto [sender, receiver] = oneshot_channel<std::vector<int>>();
    std::atomic<bool> sent{false};
    std::thread sending([&, sender = std::move(sender)]() mutable { sent = sender.send({round}); });
    // In even rounds the receiver is dropped during the send, whose result may be either; the test
    // asks only that it ends. In odd rounds the receiver stays, so the send must succeed and the
    // value arrive.
    if (round % 2 == 0) {
      auto gone = std::move(receiver);
      sending.join();
    } else {
      auto value = receiver.recv(kNever);
      sending.join();
      ASSERT_TRUE(sent);
      ASSERT_EQ(value, std::vector<int>{round});
    }
  }
}

TEST(TokenStress, EveryRegisteredCallbackRunsExactlyOnce) {
  constexpr int kThreads = 8, kEach = 500;
  CancellationToken root;
  std::atomic<int> ran{0}, kept{0};
  std::vector<std::vector<CancelRegistration>> registrations(kThreads);
  std::vector<CancellationToken> children;
  std::mutex children_mutex;
  // The canceller starts together with the registering threads, so callbacks may be registered
  // before, during or after the cancellation.
  std::latch started(kThreads + 1);
  run_threads(kThreads + 1, [&](int index) {
    started.arrive_and_wait();
    if (index == kThreads) {
      root.cancel();
      return;
    }
    for (int i = 0; i < kEach; ++i) {
      CancellationToken child = root.child_token();
      CancelRegistration registration = child.on_cancel([&ran] { ++ran; });
      if (i % 3 == 0) {
        registration.reset();  // removed: runs only if cancellation got there first
      } else {
        ++kept;
        // Each thread touches only its own inner vector, so no lock is needed here; the shared
        // list of children below needs one.
        registrations[index].push_back(std::move(registration));
      }
      std::lock_guard lock(children_mutex);
      children.push_back(std::move(child));
    }
  });
  for (const auto& child : children) EXPECT_TRUE(child.is_cancelled());
  // Each thread keeps 333 of its 500 registrations, 2664 in all, and those must have run. The
  // removed ones may have run first, so the count can go up to 4000; more would mean that one ran
  // twice.
  EXPECT_GE(ran.load(), kept.load());
  EXPECT_LE(ran.load(), kThreads * kEach);
}

TEST(RuntimeStress, ManyTasksSpawnedJoinedAndAbortedFromManyThreads) {
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> joined{0};
  run_threads(kThreads, [&joined](int index) {
    for (int i = 0; i < kEach; ++i) {
      if (i % 2 == 0) {
        auto task = spawn([i] { return i; });
        if (task.join() == i) ++joined;
      } else {
        // Waits without a deadline, so only the abort can end it, and the join has to return
        // Cancelled instead of hanging.
        auto task = spawn([](const CancellationToken& token) { return token.wait_until(kNoDeadline); });
        task.abort();
        if (task.join() == WaitResult::Cancelled) ++joined;
      }
      if (index % 2 == 0) spawn_blocking([] {});  // detached at once
    }
  });
  // Even rounds count a returned number and odd ones a cancelled wait, so all 8 * 200 = 1600 joins
  // must come out as expected.
  EXPECT_EQ(joined.load(), kThreads * kEach);
}

}  // namespace
}  // namespace platform
