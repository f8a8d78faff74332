/*
 * Pins down what the bounded, unbounded, oneshot, watch and broadcast channels answer when they
 * are full, empty, closed, cancelled or past a deadline. Where a blocking call has to be woken, a
 * helper thread sleeps a few milliseconds, acts, and is joined. Endpoints are mostly dropped by
 * moving them into a local named gone, which dies at the end of its scope. The sleeps only make it
 * likely that the other side is blocked already; the expected answers hold in either order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/broadcast.hpp"
#include "platform/mpsc.hpp"
#include "platform/oneshot.hpp"
#include "platform/watch.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// No case cancels this token, so a call given it can end only by success, a closed channel or a
// deadline.
const CancellationToken kNever;

TEST(BoundedChannel, TrySendAnswersAcceptedFullClosed) {
  auto [sender, receiver] = bounded_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), TrySendResult::Accepted);
  EXPECT_EQ(sender.try_send(2), TrySendResult::Accepted);
  // A refused value is not queued: 1 and 2 fill both places, 3 is turned away, and taking 1 makes
  // room for 4, so the receiver then reads 2 and 4.
  EXPECT_EQ(sender.try_send(3), TrySendResult::Full);
  EXPECT_EQ(receiver.try_recv(), 1);
  EXPECT_EQ(sender.try_send(4), TrySendResult::Accepted);
  EXPECT_EQ(receiver.recv(kNever), 2);
  EXPECT_EQ(receiver.recv(kNever), 4);
  // Empty and not Closed, because the sender is still alive and could send more.
  EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError::Empty));
  { auto gone = std::move(receiver); }
  // The queue is empty here, so these refusals come from the missing receiver and not from a lack
  // of room.
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.try_send(5), TrySendResult::Closed);
  EXPECT_EQ(sender.send(5, kNever), SendResult::Closed);
}

TEST(BoundedChannel, CapacityZeroIsRefused) {
  EXPECT_THROW(bounded_channel<int>(0), Panic);
  EXPECT_THROW(broadcast_channel<int>(0), Panic);
}

TEST(BoundedChannel, ReceiverDrainsThenSeesClosedWhenAllSendersGone) {
  auto [sender, receiver] = bounded_channel<std::string>(4);
  {
    // The copy counts as a sender of its own. Both it and the moved-out original die at the
    // closing brace, which closes the channel, yet the queued "a" must still come out before
    // Closed is reported.
    BoundedSender<std::string> second = sender;
    EXPECT_EQ(second.try_send("a"), TrySendResult::Accepted);
    auto gone = std::move(sender);
  }
  EXPECT_EQ(receiver.recv(kNever), "a");
  EXPECT_EQ(receiver.recv(kNever), std::unexpected(RecvError::Closed));
  EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError::Closed));
}

TEST(BoundedChannel, BlockingSendWaitsForRoomAndHonoursTokenAndDeadline) {
  auto [sender, receiver] = bounded_channel<int>(1);
  ASSERT_EQ(sender.try_send(1), TrySendResult::Accepted);
  // The queue holds 1 and nobody reads, so only the deadline can end this send. Neither this 2 nor
  // the cancelled one below may enter the queue, or the last read would not prove the third send.
  EXPECT_EQ(sender.send(2, kNever, deadline_after(5ms)), SendResult::TimedOut);
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(sender.send(2, cancelled), SendResult::Cancelled);

  std::thread consumer([&receiver] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(receiver.try_recv(), 1);
  });
  // Can succeed only once the consumer has taken 1. Joining before the next read keeps the
  // receiver in one thread at a time.
  EXPECT_EQ(sender.send(2, kNever), SendResult::Accepted);
  consumer.join();
  EXPECT_EQ(receiver.try_recv(), 2);
}

TEST(BoundedChannel, BlockedSenderSeesReceiverDrop) {
  auto [sender, receiver] = bounded_channel<int>(1);
  ASSERT_EQ(sender.try_send(1), TrySendResult::Accepted);
  // The lambda is mutable because its body moves the captured receiver out, so that the drop
  // happens inside the running thread.
  std::thread dropper([receiver = std::move(receiver)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(receiver);
  });
  EXPECT_EQ(sender.send(2, kNever), SendResult::Closed);
  dropper.join();
}

TEST(BoundedChannel, RecvWakesOnCancellationAndTimesOut) {
  auto [sender, receiver] = bounded_channel<int>(1);
  // The sender stays alive throughout, so the empty queue has to give TimedOut here and Cancelled
  // below, not Closed.
  EXPECT_EQ(receiver.recv(kNever, deadline_after(2ms)), std::unexpected(RecvError::TimedOut));
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_EQ(receiver.recv(token), std::unexpected(RecvError::Cancelled));
  canceller.join();
}

TEST(UnboundedChannel, SendNeverBlocksAndKeepsOrder) {
  auto [sender, receiver] = unbounded_channel<std::unique_ptr<int>>();
  // Nothing is read until all 1000 are in, so a send that waited for a reader would hang here. The
  // move-only element type also shows that values pass through without being copied.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(sender.send(std::make_unique<int>(i)), TrySendResult::Accepted);
  EXPECT_EQ(receiver.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(**receiver.recv(kNever), i);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.send(std::make_unique<int>(0)), TrySendResult::Closed);
}

TEST(Oneshot, DeliversOnceAndReportsClosedAfterwards) {
  auto [sender, receiver] = oneshot_channel<std::string>();
  EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError::Empty));
  EXPECT_FALSE(receiver.is_settled());
  EXPECT_TRUE(sender.send("done"));
  // The second send is refused and leaves the first value in place. Once that value has been taken
  // the receiver reports Closed, not Empty, since nothing more can come.
  EXPECT_FALSE(sender.send("again"));
  EXPECT_TRUE(receiver.is_settled());
  EXPECT_EQ(receiver.recv(kNever), "done");
  EXPECT_EQ(receiver.recv(kNever), std::unexpected(RecvError::Closed));
}

TEST(Oneshot, DroppedSenderClosesAndDroppedReceiverRefusesSend) {
  auto [sender, receiver] = oneshot_channel<int>();
  std::thread dropper([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto gone = std::move(sender);
  });
  EXPECT_EQ(receiver.recv(kNever), std::unexpected(RecvError::Closed));
  dropper.join();

  auto [sender2, receiver2] = oneshot_channel<int>();
  EXPECT_FALSE(sender2.is_closed());
  { auto gone = std::move(receiver2); }
  EXPECT_TRUE(sender2.is_closed());
  EXPECT_FALSE(sender2.send(1));
}

TEST(Oneshot, CloseReturnsWhatWasSentAndRefusalsHandTheValueBack) {
  auto [sender, receiver] = oneshot_channel<std::string>();
  EXPECT_TRUE(sender.try_send("kept").has_value());
  // Closing takes out a value that was sent but not yet received; with nothing sent it gives
  // nullopt, and a later try_send returns its own argument as the error.
  EXPECT_EQ(receiver.close(), "kept");

  auto [late_sender, closed_receiver] = oneshot_channel<std::string>();
  EXPECT_EQ(closed_receiver.close(), std::nullopt);
  EXPECT_EQ(late_sender.try_send("back"), std::unexpected(std::string("back")));

  // Racing a close: the value is either returned by the close or handed back, once.
  for (int round = 0; round < 200; ++round) {
    auto [racing_sender, racing_receiver] = oneshot_channel<int>();
    std::optional<int> handed_back;
    std::thread sending([&, s = std::move(racing_sender)]() mutable {
      if (auto sent = s.try_send(round); !sent) handed_back = sent.error();
    });
    std::optional<int> closed_with = racing_receiver.close();
    sending.join();
    // Exactly one side must hold the value: both would mean it was duplicated, neither that it was
    // lost. The join comes first because the thread writes handed_back.
    EXPECT_NE(closed_with.has_value(), handed_back.has_value());
  }
}

TEST(Watch, ReceiversSeeLatestValueAndWaitForChange) {
  auto [sender, receiver] = watch_channel<int>(0);
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(receiver.changed(kNever, deadline_after(1ms)), std::unexpected(RecvError::TimedOut));
  sender.send(1);
  sender.send(2);
  // Copied before the original has looked at 2, so the copy starts with that change unseen and
  // keeps it so while the original marks it seen.
  WatchReceiver<int> copy = receiver;
  EXPECT_TRUE(copy.has_changed());
  EXPECT_TRUE(receiver.changed(kNever).has_value());
  EXPECT_EQ(receiver.borrow(), 2) << "only the latest value is kept";
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_TRUE(copy.has_changed()) << "each receiver keeps its own seen mark";
  EXPECT_EQ(copy.borrow_and_update(), 2);
  EXPECT_EQ(sender.receiver_count(), 2u);
  // A new subscriber counts the current value as seen, unlike a copy of a receiver that is behind.
  EXPECT_FALSE(sender.subscribe().has_changed());
}

TEST(Watch, WaitForChecksCurrentValueThenChangesAndEndsWhenSenderGone) {
  auto [sender, receiver] = watch_channel<std::string>("idle");
  EXPECT_EQ(receiver.wait_for([](const std::string& v) { return v == "idle"; }, kNever), "idle");
  std::thread publisher([sender = std::move(sender)]() mutable {
    sender.send("turning");
    std::this_thread::sleep_for(5ms);
    sender.send("idle");
  });
  // May be met by the first "idle" or by the one after "turning"; both give the same result. The
  // sender lives in the thread's lambda and dies with it, which lets the waits below end with
  // Closed.
  auto busy_then_idle = receiver.wait_for([](const std::string& v) { return v == "idle"; }, kNever);
  EXPECT_EQ(busy_then_idle, "idle");
  publisher.join();
  EXPECT_EQ(receiver.wait_for([](const std::string& v) { return v == "never"; }, kNever),
            std::unexpected(RecvError::Closed));
  EXPECT_EQ(receiver.changed(kNever), std::unexpected(RecvError::Closed));
}

TEST(Broadcast, ReceiverSeesOnlyValuesSentAfterSubscribing) {
  auto sender = broadcast_channel<int>(4);
  EXPECT_EQ(sender.send(0), 0u) << "nobody subscribed: dropped";
  auto early = sender.subscribe();
  // The result is the number of receivers subscribed at that moment: none for 0, one for 1, two
  // for 2.
  EXPECT_EQ(sender.send(1), 1u);
  auto late = sender.subscribe();
  EXPECT_EQ(sender.send(2), 2u);
  EXPECT_EQ(early.recv(kNever), 1);
  EXPECT_EQ(early.recv(kNever), 2);
  EXPECT_EQ(late.recv(kNever), 2);
  EXPECT_EQ(late.try_recv(), std::unexpected(BroadcastRecvError{RecvError::Empty}));
}

TEST(Broadcast, SlowReceiverIsToldExactlyHowManyItLost) {
  auto sender = broadcast_channel<int>(256);
  auto silent = sender.subscribe();
  for (int i = 1; i <= 300; ++i) sender.send(i);
  // With room for 256 values, sending 300 pushes out the oldest 300 - 256 = 44. The loss is
  // reported once, then reading resumes at 45.
  EXPECT_EQ(silent.recv(kNever), std::unexpected(BroadcastRecvError{RecvError::Lagged, 44}));
  for (int i = 45; i <= 300; ++i) ASSERT_EQ(silent.recv(kNever), i);
  EXPECT_EQ(silent.try_recv(), std::unexpected(BroadcastRecvError{RecvError::Empty}));
}

TEST(Broadcast, ClosesAfterLastSenderOnceDrained) {
  auto sender = broadcast_channel<std::string>(2);
  auto receiver = sender.subscribe();
  {
    BroadcastSender<std::string> copy = sender;
    copy.send("x");
    auto gone = std::move(sender);
  }
  EXPECT_EQ(receiver.recv(kNever), "x");
  EXPECT_EQ(receiver.recv(kNever), std::unexpected(BroadcastRecvError{RecvError::Closed}));
}

TEST(Broadcast, RecvWakesOnSendCancellationAndDeadline) {
  auto sender = broadcast_channel<int>(8);
  auto receiver = sender.subscribe();
  EXPECT_EQ(receiver.recv(kNever, deadline_after(1ms)), std::unexpected(BroadcastRecvError{RecvError::TimedOut}));
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    sender.send(7);
  });
  EXPECT_EQ(receiver.recv(kNever), 7);
  producer.join();
  CancellationToken token;
  token.cancel();
  EXPECT_EQ(receiver.recv(token), std::unexpected(BroadcastRecvError{RecvError::Cancelled}));
}

}  // namespace
}  // namespace platform
