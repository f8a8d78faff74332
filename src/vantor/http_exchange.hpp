#pragma once
// The HTTP exchange that both adapters make for every call: one POST of a JSON body, a response
// head accepted when its status is 2xx, and every failure on the way classified into `LlmError`.
// What differs between the services (URL, headers, the status table) is given by the adapter.
//
//   auto response = vantor::post_json(http, {.url = url, .headers = headers, .body = body},
//                                     classify_status, token, open_deadline);
//   if (!response) return std::unexpected(response.error());   // Timeout, NetworkError, by status...
//   auto text = vantor::read_body(*response, token);
//
// Nothing here logs or retries. The request's credentials (the API key among them) never reach an
// error text: the HTTP client keeps them out of its own texts, and what the service said goes
// through the same redaction before it reaches an error, since a service may echo the key: a
// refusal's body whole, before any of it is cut or read out; an error event and a reader's error
// quoting the answer by `without_secrets`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cancellation.hpp"
#include "platform/http.hpp"
#include "platform/json/error.hpp"
#include "vantor/error.hpp"
#include "vantor/provider.hpp"

namespace vantor {

// A service's reading of a refused call: its status, the delay its retry-after header asked for
// and its body as text.
using StatusClassifier = LlmError (*)(std::uint16_t status, std::optional<RetryDelay> retry_after, std::string body);

struct JsonPost {
  std::string url;
  platform::http::Headers headers;  // the adapter's own; "Content-Type" included
  std::string body;
};

// The HTTP client settings of a provider builder (`Builder` derives from this), with the values the
// system uses unless set: connect 30 s, read 60 s, no total time-out.
template <class Builder>
class HttpClientSettings {
 public:
  // Name resolution, connect and TLS handshake together.
  Builder connect_timeout(std::chrono::milliseconds timeout) && {
    http_options_.connect_timeout = timeout;
    return std::move(static_cast<Builder&>(*this));
  }
  // The longest wait for the next piece of a response, its head included.
  Builder read_timeout(std::chrono::milliseconds timeout) && {
    http_options_.read_timeout = timeout;
    return std::move(static_cast<Builder&>(*this));
  }
  // The whole exchange of one request.
  Builder total_timeout(std::chrono::milliseconds timeout) && {
    http_options_.total_timeout = timeout;
    return std::move(static_cast<Builder&>(*this));
  }

 protected:
  platform::http::ClientOptions http_options_;
};

// The client a builder makes from its settings. A client that cannot be made is a native failure
// (platform::Panic) with the text "failed to build HTTP client".
platform::http::Client make_provider_http_client(const platform::http::ClientOptions& options);

// The handle of a stream whose response head has arrived with `status`: `latency_ms` counts the
// whole milliseconds since `sent_at`, just before the request was sent.
StreamHandle accepted_stream(std::string model, std::uint16_t status, std::chrono::steady_clock::time_point sent_at,
                             std::unique_ptr<EventStream> stream);

// Sends the body and waits for the response head: a 2xx response with its body unread, or the
// failure. A failure before any response is Timeout for the client's time-outs, else NetworkError.
// Any other status reads the retry delay from the head, then the whole body (invalid UTF-8
// replaced), and gives what `classify` makes of them, with the body's message as the error's
// service message, both without the request's secrets. When `open_deadline` passes before the
// head has arrived, the call gives up with Timeout; it does not bound the body.
std::expected<platform::http::Response, LlmError> post_json(const platform::http::Client& http, JsonPost post,
                                                            StatusClassifier classify,
                                                            const platform::CancellationToken& token,
                                                            platform::Deadline open_deadline = platform::kNoDeadline);

// The message a refusal's body carries: its JSON error message ("error": {"message": ...}, or a
// bare "error" or "message" text), else the body's own text cut to a few hundred bytes; none for
// an empty body.
std::optional<std::string> service_message_of(std::string_view body);

// The rest of a response body, for a call that reads its answer whole.
std::expected<std::string, LlmError> read_body(platform::http::Response& response,
                                               const platform::CancellationToken& token);

// A whole answer that does not read as the service's record: the transfer's failure (NetworkError),
// not a stream item's DecodeError; the reader's text is redacted as by `without_secrets`.
LlmError undecodable_answer(const platform::json::Error& error, const platform::http::Response& response);

// The error with the secrets of the response's request replaced, as the HTTP client replaces them
// in its own texts, in every text that may hold what the service said: messages, codes, the
// reader's errors and the service message.
LlmError without_secrets(LlmError error, const platform::http::Response& response);

// A failure of the HTTP client: Timeout for its time-outs, NetworkError for everything else.
LlmError from_http_error(platform::http::HttpError error);

// A base URL as the part the path follows and its query ("?" and all after it, empty when it has
// none; a "?" inside a fragment starts none), which stays at the end of the URL.
struct BaseUrl {
  std::string_view address;
  std::string_view query;
};
BaseUrl split_base_url(std::string_view base_url);

// `base_url` without its trailing slashes, then `path` as given (nothing inserted between them),
// then the base URL's query as given ("&" in place of its "?" when the path has a query of its
// own).
std::string join_url(std::string_view base_url, std::string_view path);

// The delay of the first retry-after header (its name matched without regard to case), when it
// holds whole seconds: one optional leading "+" and decimal digits that fit 64 bits, white space
// around them allowed. Anything else (an HTTP date, a fraction, a unit, a byte outside tab and
// visible ASCII) gives none.
std::optional<RetryDelay> extract_retry_after_header(const platform::http::Headers& headers);

}  // namespace vantor
