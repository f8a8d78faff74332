/*
 * Opens the model's stream for one turn by calling the provider in a loop until a stream, a final
 * failure or a departed consumer ends it. Each failed call is either turned into the run's error
 * or announced through `emit` and followed by a wait. The loop keeps its state in locals, so
 * nothing carries over from one turn to the next.
 */
#include "tessel_loop/provider_call.hpp"

#include <algorithm>
#include <utility>

namespace tessel_loop {

using tessel_types::AgentError;

AgentError provider_failure(const vantor::LlmError& error) {
  return AgentError::Provider{error.to_string(), error.service_message, error.refused_for_size(),
                              error.refused_as_invalid()};
}

std::string loop_timeout_text(std::uint64_t timeout_ms) {
  return "provider request timed out after " + std::to_string(timeout_ms) + "ms";
}

// The range test comes first because it keeps the cast to a signed count from overflowing.
platform::Deadline deadline_after_ms(std::uint64_t ms) {
  using Milliseconds = std::chrono::duration<std::int64_t, std::milli>;
  constexpr auto kLongest = std::chrono::duration_cast<Milliseconds>(platform::SteadyClock::duration::max());
  if (ms >= static_cast<std::uint64_t>(kLongest.count())) return platform::kNoDeadline;
  return platform::deadline_after(Milliseconds(static_cast<std::int64_t>(ms)));
}

std::expected<vantor::StreamHandle, OpenFailure> open_model_stream(const vantor::Provider& provider,
                                                                  const vantor::ChatRequest& request,
                                                                  const tessel_types::StreamOptions& options,
                                                                  const std::optional<RetryConfig>& retry,
                                                                  const platform::CancellationToken& run_token,
                                                                  const platform::CancellationToken& abandon,
                                                                  const EmitEvent& emit) {
  const RetryConfig backoff{retry ? retry->base_delay_ms : 0, 0};
  // A count in the options wins over `retry`, even when it is 0. With a count of 2, attempts 0, 1
  // and 2 may run: three calls, two waits.
  const std::uint32_t retry_count = options.max_retries.value_or(retry ? retry->max_retries : 0);
  const auto fail = [](AgentError error) { return std::unexpected(OpenFailure{std::move(error)}); };
  const auto gone = [] { return std::unexpected(OpenFailure{std::nullopt}); };

  for (std::uint32_t attempt = 0;; ++attempt) {
    // Taken afresh for each attempt, so earlier calls and waits use up none of its time-out.
    const platform::Deadline deadline =
        options.timeout_ms ? deadline_after_ms(*options.timeout_ms) : platform::kNoDeadline;
    auto opened = provider.chat_stream(request, abandon, deadline);
    // Tested before the result, so a stream opened as the consumer left is dropped and an error is
    // not reported.
    if (abandon.is_cancelled()) return gone();
    if (opened) return std::move(*opened);

    const vantor::LlmError& error = opened.error();
    // The provider gives up with Timeout when our deadline passes; its own time-outs come earlier.
    if (options.timeout_ms && error.is<vantor::LlmError::Timeout>() && platform::SteadyClock::now() >= deadline) {
      return fail(AgentError::Provider{loop_timeout_text(*options.timeout_ms)});
    }
    if (!is_retried(error) || attempt >= retry_count) return fail(provider_failure(error));

    RetryDelayMs delay = backoff.delay_for(attempt, error);
    // The cap comes before the event, which therefore reports the delay really used: 8000 capped
    // at 5000 is announced as 5000.
    if (options.max_retry_delay_ms) delay = std::min(delay, RetryDelayMs(*options.max_retry_delay_ms));
    if (!emit(tessel_types::AgentEvent::RetryAttempt{
            .attempt = attempt, .max_retries = retry_count, .delay_ms = delay.count(), .error = error.to_string()})) {
      return gone();
    }
    if (run_token.wait_until(deadline_after_ms(delay.count())) == platform::WaitResult::Cancelled) {
      // When both tokens are cancelled, the departed consumer takes precedence over the aborted
      // error.
      if (abandon.is_cancelled()) return gone();
      return fail(AgentError::Aborted{});
    }
  }
}

}  // namespace tessel_loop
