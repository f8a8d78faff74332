#pragma once
// The items of a streamed Messages API answer: the server-sent events of the response body read
// one by one and turned into provider-neutral stream events.
//
// Blocks are numbered by this client in the order they open, from 0; the wire's own "index" is
// not used, and deltas and stops always apply to the most recently opened block still open. A
// block of a kind this client does not know (the service's own server-side tool calls, for
// example) is absorbed with its deltas and its stop, and takes no number.
//
// Failures: an event that cannot be read is a DecodeError item and the stream goes on; an "error"
// event is the error it names (overloaded, rate limited, otherwise a ProviderError with the
// service's type and message); event types this client does not know are skipped. A body that
// breaks off (transport failure, read time-out, cancellation, bytes that are not UTF-8) is logged
// as a warning and reported as one StreamIncomplete, after which the stream ends; a body that ends
// before a MessageEnd has passed ends with one StreamIncomplete too.

#include <cstdint>
#include <memory>

#include "platform/http.hpp"
#include "vantor/provider.hpp"

namespace vantor::anthropic {

// The stream owns the response and reads its body as the caller pulls items; `answer_limit` is the
// request's max_tokens (0: none), past which an output count is no count.
std::unique_ptr<EventStream> parse_stream(platform::http::Response response, std::uint32_t answer_limit = 0);

}  // namespace vantor::anthropic
