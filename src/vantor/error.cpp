/*
 * Turns a classified failure into its one-line text and answers two yes-or-no questions about it.
 * All three methods work from the variant `value` alone. The text comes from a visitor with a
 * handler for each alternative and no catch-all, so an alternative added to the variant does not
 * compile until it has its words here.
 */
#include "vantor/error.hpp"

#include "platform/debug_form.hpp"
#include "platform/overloaded.hpp"
#include "platform/utf8.hpp"

namespace vantor {
namespace {

// The debug form of a whole-second delay: 30s.
std::string debug_delay(RetryDelay delay) { return std::to_string(delay.count()) + "s"; }

// "{what} (retry after {delay})", then the service's words when it sent them with no status.
std::string retry_text(std::string_view what, const std::optional<RetryDelay>& delay, const std::string& message) {
  // A delay of 30 reads "rate limited (retry after Some(30s))", an absent one "(retry after
  // None)".
  std::string text = std::string(what) + " (retry after " + platform::debug_option(delay, debug_delay) + ")";
  return message.empty() ? text : text + ": " + message;
}

}  // namespace

std::string LlmError::to_string() const {
  return std::visit(
      platform::Overloaded{
          [](const InvalidRequest& e) {
            if (!e.too_large) return "invalid request: " + e.message;
            // A bare 413 (a proxy's often has no body, or only line ends) names the refusal alone.
            const std::string_view words = platform::trim_whitespace(e.message);
            // A message of " \n" gives just this text, and " body too long\n" gives "invalid
            // request: request_too_large: body too long".
            std::string text = "invalid request: request_too_large";
            if (!words.empty()) text.append(": ").append(words);
            return text;
          },
          [](const Unauthorized&) { return std::string("unauthorized"); },
          [](const Forbidden&) { return std::string("forbidden"); },
          [](const RateLimited& e) { return retry_text("rate limited", e.retry_after, e.message); },
          [](const ServerOverloaded& e) { return retry_text("server overloaded", e.retry_after, e.message); },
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

bool LlmError::refused_as_invalid() const {
  const auto* refused = std::get_if<InvalidRequest>(&value);
  // The start of the message is what sets an unknown model apart from other invalid requests, so
  // rewording that prefix where the error is made changes this result. A refusal for size counts
  // as invalid too.
  return refused != nullptr && !refused->message.starts_with("not_found:");
}

bool LlmError::refused_for_size() const {
  // An InvalidRequest is settled by its flag, whatever its message says; a ProviderError has no
  // flag and is matched by its exact code.
  if (const auto* refused = std::get_if<InvalidRequest>(&value)) return refused->too_large;
  const auto* reported = std::get_if<ProviderError>(&value);
  return reported != nullptr && reported->code == "request_too_large";
}

}  // namespace vantor
