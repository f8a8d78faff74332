// The receiving side of the human-in-the-loop channel as the wait tool uses it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "bindings/pyeventstream.hpp"

namespace {

using namespace std::chrono_literals;
using bindings::ChannelStream;
using tessel_runtime::lifecycle::ExternalEvent;

// The text goes in twice, as the only content block and as the event's second field, so tests can
// compare whole events made from the same word.
ExternalEvent event(const std::string& text) { return ExternalEvent{{tessel_types::ContentBlock::Text{text}}, text}; }

// The fresh token is never cancelled and the deadline is already due, so this takes what is there
// without waiting. The outer level of the result tells whether the wait stopped early, the inner
// one whether the stream ended; a stopped wait fails the test here, then reads as nullopt too.
std::optional<ExternalEvent> next_now(ChannelStream& stream) {
  auto next = stream.next(platform::CancellationToken(), platform::deadline_after(0ms));
  EXPECT_TRUE(next.has_value()) << "the wait stopped early";
  return next ? *next : std::nullopt;
}

TEST(ChannelStream, HandsOutEventsInSubmissionOrderThenEndsOnceTheSenderIsGoneAndTheQueueIsEmpty) {
  auto [sender, receiver] = platform::bounded_channel<ExternalEvent>(bindings::kEventChannelCapacity);
  ChannelStream stream(std::move(receiver));
  ASSERT_EQ(sender.try_send(event("first")), platform::TrySendResult::Accepted);
  ASSERT_EQ(sender.try_send(event("second")), platform::TrySendResult::Accepted);
  { auto gone = std::move(sender); }

  // The sender died with the block above, yet both queued events must still come out before the
  // end shows.
  EXPECT_EQ(next_now(stream), event("first"));
  EXPECT_EQ(next_now(stream), event("second"));
  EXPECT_EQ(next_now(stream), std::nullopt);
  EXPECT_EQ(next_now(stream), std::nullopt) << "an ended stream stays ended";
}

TEST(ChannelStream, AWaitThatStopsEarlyLeavesTheQueuedEventForTheNextCall) {
  auto [sender, receiver] = platform::bounded_channel<ExternalEvent>(bindings::kEventChannelCapacity);
  ChannelStream stream(std::move(receiver));

  // The sender is still alive, so an empty queue means waiting until the deadline, not the end of
  // the stream.
  auto timed_out = stream.next(platform::CancellationToken(), platform::deadline_after(1ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), platform::WaitResult::TimedOut);

  ASSERT_EQ(sender.try_send(event("late")), platform::TrySendResult::Accepted);
  platform::CancellationToken cancelled;
  cancelled.cancel();
  auto aborted = stream.next(cancelled, platform::kNoDeadline);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error(), platform::WaitResult::Cancelled) << "cancellation wins over a ready event";

  // Neither stopped wait may have taken the event out of the queue.
  EXPECT_EQ(next_now(stream), event("late"));
}

}  // namespace
