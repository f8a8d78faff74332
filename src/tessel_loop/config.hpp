#pragma once
// How a run retries a model call that failed for a passing reason, and how long it waits first.
//
// The limits of one turn come from the run's `RetryConfig` and the turn's stream options: the
// retry count is the options' `max_retries` when given, else the setting's, else 0; the base delay
// is the setting's (0 without one); the options' `max_retry_delay_ms` caps every delay, a
// server's own retry-after included. Only RateLimited, ServerOverloaded and the provider's own
// Timeout are retried.

#include <chrono>
#include <cstdint>

#include "vantor/error.hpp"

namespace tessel_loop {

// Whole milliseconds, as wide as the settings that give them.
using RetryDelayMs = std::chrono::duration<std::uint64_t, std::milli>;

struct RetryConfig {
  // The delay before the first retry when the failure names none.
  std::uint64_t base_delay_ms = 0;
  // Retries allowed after the first call.
  std::uint32_t max_retries = 0;

  // The delay before retry number `attempt` (from 0): the server's retry-after of a RateLimited
  // or ServerOverloaded failure when it gave one, else the base doubled per attempt up to the
  // tenth (1024 times the base from then on), saturating instead of overflowing.
  RetryDelayMs delay_for(std::uint32_t attempt, const vantor::LlmError& error) const;
};

// Whether the loop retries a failure of this kind.
bool is_retried(const vantor::LlmError& error);

}  // namespace tessel_loop
