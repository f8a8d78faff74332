#pragma once
// Opening the model's stream for one turn: the call under the turn's time-out, the retries of
// passing failures with their `retry_attempt` events, and the wait between attempts, which the
// run's token cuts short. Reading the opened stream is the run's, with no time-out and no retry.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/cancellation.hpp"
#include "tessel_loop/config.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/events.hpp"
#include "tessel_types/hooks.hpp"
#include "vantor/provider.hpp"

namespace tessel_loop {

// Hands one event to the run's consumer; false when the consumer has gone.
using EmitEvent = std::function<bool(tessel_types::AgentEvent)>;

// Why no stream was opened: the run fails with `error`, or, without one, its consumer has gone.
struct OpenFailure {
  std::optional<tessel_types::AgentError> error;
};

// The run's error for a provider failure: its text, and what the service said beside it.
tessel_types::AgentError provider_failure(const vantor::LlmError& error);

// The text of the provider error that ends a run whose call outlived its time-out.
std::string loop_timeout_text(std::uint64_t timeout_ms);

// The instant `ms` milliseconds from now; no deadline when that instant cannot be represented.
platform::Deadline deadline_after_ms(std::uint64_t ms);

// Calls `chat_stream` until it gives a stream, a failure that is not retried, or the retries
// allowed by `retry` and `options` are spent. Between attempts it emits `retry_attempt` and waits
// for the delay unless `run_token` is cancelled first (the run then fails with "aborted"). A call
// that outlives `options.timeout_ms` fails the run with `loop_timeout_text`, without retry.
// `abandon` is the consumer's: when it is cancelled the open call is given up and the consumer is
// taken to be gone.
std::expected<vantor::StreamHandle, OpenFailure> open_model_stream(const vantor::Provider& provider,
                                                                  const vantor::ChatRequest& request,
                                                                  const tessel_types::StreamOptions& options,
                                                                  const std::optional<RetryConfig>& retry,
                                                                  const platform::CancellationToken& run_token,
                                                                  const platform::CancellationToken& abandon,
                                                                  const EmitEvent& emit);

}  // namespace tessel_loop
