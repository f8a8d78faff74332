#pragma once
// The one error of the provider adapters. Every alternative has a fixed display text
// (`to_string`); the adapters classify failures into these alternatives and never retry, leaving
// that to the caller (the agent loop retries RateLimited, ServerOverloaded and Timeout).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/http.hpp"
#include "platform/json/error.hpp"
#include "tessel_types/errors.hpp"

namespace vantor {

// A delay the server asked for, in whole seconds as it sends them (any unsigned 64-bit count).
using RetryDelay = std::chrono::duration<std::uint64_t>;

class LlmError {
 public:
  // `too_large`: the service refused the request for its size (a status 413), whatever its body says
  // (a proxy's often says nothing); its text then names it "request_too_large" before the message,
  // without the white space around it.
  struct InvalidRequest {
    std::string message;
    bool too_large = false;
  };
  struct Unauthorized {};
  struct Forbidden {};
  // `message`: the service's words where they come inside a stream, which has no status to say it
  // (empty for a status 429 or 529, whose body is the service message).
  struct RateLimited {
    std::optional<RetryDelay> retry_after;
    std::string message;
  };
  struct ServerOverloaded {
    std::optional<RetryDelay> retry_after;
    std::string message;
  };
  struct ServerError { std::string message; };
  // The request or a read of the response timed out at the HTTP client.
  struct Timeout {};
  struct StreamError { std::string message; };
  // The body ended, or broke off, before the answer's end: `chunks` wire events had arrived and
  // `finish_reason` is the last stop reason the provider sent.
  struct StreamIncomplete {
    std::uint32_t chunks = 0;
    std::optional<std::string> finish_reason;
  };
  struct NetworkError { platform::http::HttpError error; };
  struct DecodeError { platform::json::Error error; };
  struct ProviderError {
    std::string code;
    std::string message;
  };
  using Value = std::variant<InvalidRequest, Unauthorized, Forbidden, RateLimited, ServerOverloaded, ServerError,
                             Timeout, StreamError, StreamIncomplete, NetworkError, DecodeError, ProviderError>;

  template <tessel_types::AlternativeOf<Value> A>
  LlmError(A&& alternative) : value(std::forward<A>(alternative)) {}

  // "invalid request: {}", "rate limited (retry after None)", "server overloaded (retry after None):
  // busy now" (the words of an error inside a stream), "stream incomplete: 3 chunks
  // received, finish_reason=Some(\"length\")", ...
  std::string to_string() const;

  template <class A>
  bool is() const {
    return std::holds_alternative<A>(value);
  }
  // Whether the service refused the request for its size: an InvalidRequest that is `too_large`, or
  // an error of the service's type for it ("request_too_large") inside a stream.
  bool refused_for_size() const;
  // Whether the service refused the request itself as invalid, whatever its words (a status such as
  // 400 or 422), as opposed to a model it does not know, a login, a limit of rate or a failure.
  bool refused_as_invalid() const;

  Value value;
  // What a refusing service said in its own words (the message of its error body), for the log:
  // the fixed texts of `to_string` leave it out where they drop the body ("unauthorized").
  std::optional<std::string> service_message;
};

}  // namespace vantor
