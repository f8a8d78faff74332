#include "vantor/error.hpp"

#include "platform/debug_form.hpp"
#include "platform/overloaded.hpp"

namespace vantor {
namespace {

// The debug form of a whole-second delay: 30s.
std::string debug_delay(RetryDelay delay) { return std::to_string(delay.count()) + "s"; }

}  // namespace

std::string LlmError::to_string() const {
  return std::visit(
      platform::Overloaded{
          [](const InvalidRequest& e) { return "invalid request: " + e.message; },
          [](const Unauthorized&) { return std::string("unauthorized"); },
          [](const Forbidden&) { return std::string("forbidden"); },
          [](const RateLimited& e) {
            return "rate limited (retry after " + platform::debug_option(e.retry_after, debug_delay) + ")";
          },
          [](const ServerOverloaded& e) {
            return "server overloaded (retry after " + platform::debug_option(e.retry_after, debug_delay) + ")";
          },
          [](const ServerError& e) { return "server error: " + e.message; },
          [](const Timeout&) { return std::string("request timed out"); },
          [](const StreamError& e) { return "stream error: " + e.message; },
          [](const StreamIncomplete& e) {
            return "stream incomplete: " + std::to_string(e.chunks) + " chunks received, finish_reason=" +
                   platform::debug_option(e.finish_reason, platform::debug_quoted);
          },
          [](const NetworkError& e) { return "network error: " + e.error.message(); },
          [](const DecodeError& e) { return "decode error: " + e.error.message(); },
          [](const ProviderError& e) { return "provider error " + e.code + ": " + e.message; },
      },
      value);
}

}  // namespace vantor
