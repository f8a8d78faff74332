/*
 * Checks how opening a model stream retries, waits and gives up. One table tests the delay
 * calculation directly. Another runs open_model_stream against a provider that answers from a
 * queue, and compares the retry events and the outcome, joined into one line, and then the number
 * of calls the provider saw. The last tests cancel or abandon an opening from a second thread and
 * check the conversion of a timeout to a deadline.
 */
#include "tessel_loop/provider_call.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "run_events.hpp"
#include "scripted_provider.hpp"
#include "tessel_loop/config.hpp"

namespace tessel_loop {
namespace {

using namespace tessel_types;
using testing::failure;
using testing::Reply;
using testing::ScriptedProvider;
using testing::text_reply;
using vantor::LlmError;
using Seconds = vantor::RetryDelay;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The attempt counts from zero, so attempt 0 is the wait before the first retry. Expected delays
// are in milliseconds, while an error's own delay is given in seconds.
struct DelayCase {
  std::string name;
  std::uint64_t base_delay_ms;
  std::uint32_t attempt;
  LlmError error;
  std::uint64_t delay_ms;
};

class DelayFor : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayFor, GivesTheDelayBeforeTheRetry) {
  // The limit of 3 has no part in the delay: the case with attempt 12 goes past it and still
  // expects a doubled wait.
  const RetryConfig config{GetParam().base_delay_ms, 3};
  EXPECT_EQ(config.delay_for(GetParam().attempt, GetParam().error).count(), GetParam().delay_ms);
}

// Without a server delay the wait is the base times two to the power of the attempt, with the
// power held at 10: 500 ms at attempt 2 gives 2000, and 1000 ms at attempt 12 gives 1024000, not
// 4096000. A server delay replaces base and attempt, so 30 s gives 30000 ms. Products beyond 64
// bits, such as kMax / 2 times 32, must end at the largest value instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelayFor,
    ::testing::Values(DelayCase{"FirstRetryWaitsTheBase", 500, 0, LlmError::ServerOverloaded{}, 500},
                      DelayCase{"DoublesPerAttempt", 500, 2, LlmError::ServerOverloaded{}, 2000},
                      DelayCase{"DoublingStopsAtTheTenth", 1000, 12, LlmError::Timeout{}, 1024000},
                      DelayCase{"NinthStillDoubles", 1000, 9, LlmError::Timeout{}, 512000},
                      DelayCase{"ServerDelayIsTakenUnchanged", 7, 5, LlmError::RateLimited{Seconds(30)}, 30000},
                      DelayCase{"OverloadedServerDelay", 7, 0, LlmError::ServerOverloaded{Seconds(2)}, 2000},
                      DelayCase{"SaturatesInsteadOfOverflowing", kMax / 2, 5, LlmError::RateLimited{}, kMax},
                      DelayCase{"HugeServerDelaySaturates", 1, 0, LlmError::RateLimited{Seconds(kMax)}, kMax}),
    [](const auto& info) { return info.param.name; });

struct RetryCase {
  std::string name;
  std::optional<RetryConfig> retry;
  StreamOptions options;
  std::vector<Reply> replies;
  std::string outline;
  // Counts the first call as well as the retries. Cases that must stop early still have a text
  // reply queued, so one call too many would show here and as "opened".
  std::size_t calls;
};

// An argument left out stays unset, which differs from zero: a count of 0 forbids retries, while
// an unset count leaves the choice to the retry setting.
StreamOptions with_retries(std::optional<std::uint32_t> count, std::optional<std::uint64_t> max_delay_ms = {},
                           std::optional<std::uint64_t> timeout_ms = {}) {
  StreamOptions options;
  options.max_retries = count;
  options.max_retry_delay_ms = max_delay_ms;
  options.timeout_ms = timeout_ms;
  return options;
}

// Opens a stream as a turn does, and tells what happened in one line: the retry events, then
// "opened" or the failure's text ("gone" when the consumer is taken to be gone).
struct Opening {
  explicit Opening(std::vector<Reply> replies) : provider(std::make_shared<ScriptedProvider>(std::move(replies))) {}

  std::string open(const std::optional<RetryConfig>& retry, const StreamOptions& options) {
    std::string seen;
    const EmitEvent emit = [&](AgentEvent event) {
      seen += testing::describe(event) + " ";
      // Runs inside the emit callback, after the event is recorded, so a test can act while the
      // opening is still under way.
      if (on_retry) on_retry();
      return true;
    };
    const auto opened = open_model_stream(*provider, vantor::ChatRequestBuilder("m").build(), options, retry,
                                          run_token, abandon, emit);
    if (opened) return seen + "opened";
    // An error without an inner error stands for the missing consumer; a cancelled run does carry
    // one and reads "aborted".
    return seen + (opened.error().error ? opened.error().error->to_string() : "gone");
  }

  std::shared_ptr<ScriptedProvider> provider;
  platform::CancellationToken run_token;
  platform::CancellationToken abandon;
  std::function<void()> on_retry;
};

class ProviderCallRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ProviderCallRetries, EmitTheirAttemptsAndEndAsTheFailureSays) {
  Opening opening(GetParam().replies);
  EXPECT_EQ(opening.open(GetParam().retry, GetParam().options), GetParam().outline);
  EXPECT_EQ(opening.provider->requests().size(), GetParam().calls);
}

const std::string kOverloaded = "server overloaded (retry after None)";

// The first case doubles 500 ms to 1000 and 2000 and opens on the fourth call. A count in the
// options wins over the setting's count, so 0 against 5 gives one call, and a count without a
// setting retries with a wait of 0 ms. A maximum of 1 ms cuts the server's 30 s to 1 ms. A Timeout
// scripted as a failure is retried, but the hanging reply runs into the 30 ms limit of the
// options, which ends the opening with its own text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderCallRetries,
    ::testing::Values(
        RetryCase{"OverloadedThriceThenOpens",
                  RetryConfig{500, 3},
                  {},
                  {failure(LlmError::ServerOverloaded{}), failure(LlmError::ServerOverloaded{}),
                   failure(LlmError::ServerOverloaded{}), text_reply("hi")},
                  "retry_attempt:0/3/500ms/" + kOverloaded + " retry_attempt:1/3/1000ms/" + kOverloaded +
                      " retry_attempt:2/3/2000ms/" + kOverloaded + " opened",
                  4},
        RetryCase{"ServerDelayIsCappedByTheMaximum",
                  std::nullopt,
                  with_retries(1, 1),
                  {failure(LlmError::RateLimited{Seconds(30)}), text_reply("hi")},
                  "retry_attempt:0/1/1ms/rate limited (retry after Some(30s)) opened",
                  2},
        RetryCase{"NoRetrySettingMeansNoRetry",
                  std::nullopt,
                  {},
                  {failure(LlmError::RateLimited{}), text_reply("hi")},
                  "llm provider error: rate limited (retry after None)",
                  1},
        RetryCase{"OptionsCountRetriesWithoutSettingAndProviderTimeoutIsRetried",
                  std::nullopt,
                  with_retries(3),
                  {failure(LlmError::Timeout{}), failure(LlmError::RateLimited{}), text_reply("hi")},
                  "retry_attempt:0/3/0ms/request timed out retry_attempt:1/3/0ms/rate limited (retry after None) "
                  "opened",
                  3},
        RetryCase{"OptionsCountReplacesTheSettingsCount",
                  RetryConfig{1, 5},
                  with_retries(0),
                  {failure(LlmError::ServerOverloaded{}), text_reply("hi")},
                  "llm provider error: " + kOverloaded,
                  1},
        RetryCase{"RetriesSpent",
                  RetryConfig{1, 1},
                  {},
                  {failure(LlmError::ServerOverloaded{}), failure(LlmError::ServerOverloaded{}), text_reply("hi")},
                  "retry_attempt:0/1/1ms/" + kOverloaded + " llm provider error: " + kOverloaded,
                  2},
        RetryCase{"ServerErrorIsNotRetried",
                  RetryConfig{1, 3},
                  {},
                  {failure(LlmError::ServerError{"boom"}), text_reply("hi")},
                  "llm provider error: server error: boom",
                  1},
        RetryCase{"InvalidRequestIsNotRetried",
                  RetryConfig{1, 3},
                  {},
                  {failure(LlmError::InvalidRequest{"bad"}), text_reply("hi")},
                  "llm provider error: invalid request: bad",
                  1},
        RetryCase{"LoopTimeoutIsNotRetried",
                  RetryConfig{1, 3},
                  with_retries(std::nullopt, std::nullopt, 30),
                  {Reply{.hang = true}, text_reply("hi")},
                  "llm provider error: provider request timed out after 30ms",
                  1}),
    [](const auto& info) { return info.param.name; });

TEST(ProviderCall, CancellingDuringTheRetryWaitFailsAtOnce) {
  Opening opening({failure(LlmError::RateLimited{Seconds(10)}), text_reply("hi")});
  // Declared after the opening, so it is destroyed, and thereby joined, first.
  std::jthread canceller;
  // Cancels while the opening waits; without the race it would retry after 10 s and open.
  opening.on_retry = [&] {
    canceller = std::jthread([token = opening.run_token] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      token.cancel();
    });
  };
  EXPECT_EQ(opening.open(RetryConfig{0, 3}, {}),
            "retry_attempt:0/3/10000ms/rate limited (retry after Some(10s)) aborted");
  EXPECT_EQ(opening.provider->requests().size(), 1u);
}

TEST(ProviderCall, AbandonedOpeningGivesUpTheCall) {
  Opening opening({Reply{.hang = true}});
  std::jthread abandoner([&] {
    // Waiting until the provider has been entered makes sure that a hanging call is abandoned, not
    // an opening that has yet to make its call.
    opening.provider->called.wait_for(1);
    opening.abandon.cancel();
  });
  EXPECT_EQ(opening.open(RetryConfig{0, 3}, {}), "gone");
  // The gate counts hanging calls ended through their token, so this shows that cancelling the
  // abandon token reaches the token handed to the provider.
  EXPECT_EQ(opening.provider->abandoned.count(), 1);
}

TEST(ProviderCall, DeadlineBeyondTheClockMeansNone) {
  // Adding this many milliseconds to the current time would leave the clock's range, so the
  // no-deadline value is expected and not a wrapped time in the past.
  EXPECT_EQ(deadline_after_ms(kMax), platform::kNoDeadline);
  EXPECT_LT(deadline_after_ms(1000), platform::kNoDeadline);
}

}  // namespace
}  // namespace tessel_loop
