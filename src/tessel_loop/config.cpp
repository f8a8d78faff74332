/*
 * Works out the wait before a retry, preferring the server's own figure to exponential backoff,
 * and tells which failures are retried at all.
 */
#include "tessel_loop/config.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace tessel_loop {

namespace {

constexpr std::uint32_t kLastDoubling = 10;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_multiply(std::uint64_t value, std::uint64_t factor) {
  // Dividing first finds the overflow without causing it; the zero test keeps the division
  // defined.
  if (factor != 0 && value > kMaxCount / factor) return kMaxCount;
  return value * factor;
}

std::optional<vantor::RetryDelay> server_delay(const vantor::LlmError& error) {
  if (const auto* limited = std::get_if<vantor::LlmError::RateLimited>(&error.value)) return limited->retry_after;
  if (const auto* overloaded = std::get_if<vantor::LlmError::ServerOverloaded>(&error.value)) {
    return overloaded->retry_after;
  }
  return std::nullopt;
}

}  // namespace

RetryDelayMs RetryConfig::delay_for(std::uint32_t attempt, const vantor::LlmError& error) const {
  // A server delay of 3 gives 3000 ms whatever the attempt, and a given 0 means no wait rather
  // than the backoff.
  if (const auto asked = server_delay(error)) return RetryDelayMs(saturating_multiply(asked->count(), 1000));
  // With a base of 500, attempt 3 gives 500 * 8 = 4000 ms. The cap also keeps the shift below 64
  // bits.
  const std::uint64_t factor = std::uint64_t{1} << std::min(attempt, kLastDoubling);
  return RetryDelayMs(saturating_multiply(base_delay_ms, factor));
}

bool is_retried(const vantor::LlmError& error) {
  return error.is<vantor::LlmError::RateLimited>() || error.is<vantor::LlmError::ServerOverloaded>() ||
         error.is<vantor::LlmError::Timeout>();
}

}  // namespace tessel_loop
