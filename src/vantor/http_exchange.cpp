/*
 * Takes one provider call from request to accepted response or `LlmError`, with the helpers for
 * URLs, retry delays and error texts that this needs. A failure to get a head or to read a body
 * goes through `from_http_error`, while a refusal that was read in full goes to the adapter's
 * classifier. The response object has to stay alive until the error is finished, because the
 * redaction is done through it. Nothing is kept between calls.
 */
#include "vantor/http_exchange.hpp"

#include <charconv>
#include <exception>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"
#include "platform/panic.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"

namespace vantor {
namespace {

using platform::http::HttpError;

// Tab and the bytes 0x20 to 0x7e pass. One line end, other control byte, 0x7f or byte from 0x80 up
// fails the whole value; an empty value passes.
bool is_header_text(std::string_view value) {
  for (const unsigned char byte : value) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// Without its leading and trailing spaces, tabs and line ends.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text that is empty or all blanks ends here; `substr` would throw on a start of npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Sends on a task of the runtime and waits for the head no longer than `deadline`; the transfer is
// cancelled when the deadline passes first. Without a deadline the caller's thread sends.
std::expected<platform::http::Response, HttpError> send_before(const platform::http::Client& http,
                                                              platform::http::Request request,
                                                              const platform::CancellationToken& token,
                                                              platform::Deadline deadline) {
  if (deadline == platform::kNoDeadline) return http.send(std::move(request), token);
  // The task holds its own client and owns the request, so it does not depend on this call's
  // arguments if it is still running when the wait ends. It sends under the task's token, not the
  // caller's, so that aborting the task reaches the transfer.
  auto sending = platform::spawn(
      [http, request = std::move(request)](const platform::CancellationToken& task_token) mutable {
        return http.send(std::move(request), task_token);
      },
      token);
  auto joined = sending.join(token, deadline);
  // Success here means only that the task finished. Its result is itself an expected, so a refused
  // connection also returns through this line, as the HttpError that `send` gave.
  if (joined) return std::move(*joined);
  // Done for each kind of failed wait, and ahead of the switch because the cases below return or
  // throw.
  sending.abort();
  switch (joined.error().kind) {
    case platform::JoinError::Kind::TimedOut:
      // The Timeout kind matters: it is what lets `from_http_error` report a passed deadline as
      // `LlmError::Timeout` and not as a NetworkError.
      return std::unexpected(HttpError(HttpError::Kind::Timeout, "no response before the opening deadline"));
    case platform::JoinError::Kind::Cancelled:
      return std::unexpected(HttpError(HttpError::Kind::Cancelled, "request cancelled"));
    case platform::JoinError::Kind::Panicked:
      // A panic inside the task continues on the caller's thread, as it would had the caller sent
      // the request itself.
      std::rethrow_exception(joined.error().panic);
    case platform::JoinError::Kind::Lost:
      break;
  }
  return std::unexpected(HttpError(HttpError::Kind::Transport, joined.error().text()));
}

}  // namespace

platform::http::Client make_provider_http_client(const platform::http::ClientOptions& options) {
  auto http = platform::http::Client::create(options);
  if (!http) platform::panic("failed to build HTTP client");
  return std::move(*http);
}

StreamHandle accepted_stream(std::string model, std::uint16_t status, std::chrono::steady_clock::time_point sent_at,
                             std::unique_ptr<EventStream> stream) {
  // The cast drops the fraction, so 12.9 ms counts as 12. `sent_at` must not lie in the future: a
  // negative count would become a huge number in the unsigned field.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at);
  StreamHandle handle;
  handle.model = std::move(model);
  handle.stream = std::move(stream);
  handle.status = status;
  handle.latency_ms = static_cast<std::uint64_t>(latency.count());
  return handle;
}

std::expected<platform::http::Response, LlmError> post_json(const platform::http::Client& http, JsonPost post,
                                                            StatusClassifier classify,
                                                            const platform::CancellationToken& token,
                                                            platform::Deadline open_deadline) {
  platform::http::Request request;
  request.method = "POST";
  request.url = std::move(post.url);
  request.headers = std::move(post.headers);
  request.body = std::move(post.body);
  auto response = send_before(http, std::move(request), token, open_deadline);
  if (!response) return std::unexpected(from_http_error(std::move(response.error())));
  const std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) return std::move(*response);
  // The delay is taken from the head before the body is read.
  const auto retry_after = extract_retry_after_header(response->headers());
  auto text = read_body(*response, token);
  // A refusal whose body cannot be read is reported as the read's failure. The classifier is not
  // called, so the status and the retry delay do not reach the caller.
  if (!text) return std::unexpected(std::move(text.error()));
  // The whole body is redacted before anything is cut from it, read out of it or made valid UTF-8:
  // a secret that straddles a cut, or holds a byte the replacement character stands for, would no
  // longer match. One pass; the message read out of a JSON body is a new text (its escapes
  // decoded) and gets one of its own.
  std::string body = platform::utf8_lossy(response->redact(std::move(*text)));
  // Has to come before `classify`, which takes the body by move.
  std::optional<std::string> said = service_message_of(body);
  if (said) *said = response->redact(std::move(*said));
  LlmError refused = classify(status, retry_after, std::move(body));
  // Set after classifying, so it replaces any service message the classifier put there, even with
  // none.
  refused.service_message = std::move(said);
  return std::unexpected(std::move(refused));
}

std::optional<std::string> service_message_of(std::string_view body) {
  // Enough for any service's sentence; an HTML error page is cut short.
  constexpr std::size_t kLongest = 300;
  // Gives the member whatever its JSON type, or null when the key is absent; callers check the
  // type. The pointer leads into the parsed document and must not outlive it.
  const auto text_at = [](const platform::json::Value& object, const char* key) -> const platform::json::Value* {
    const auto found = object.find(key);
    return found != object.end() ? &*found : nullptr;
  };
  if (auto parsed = platform::json::parse(body); parsed && parsed->is_object()) {
    const platform::json::Value* said = text_at(*parsed, "error");
    // An "error" object without a "message" makes this null, so {"error": {}, "message": "busy"}
    // still gives "busy" from the next line. If the value found is not a string, as in {"error":
    // {"message": 5}}, the body's raw text is used instead.
    if (said != nullptr && said->is_object()) said = text_at(*said, "message");
    if (said == nullptr) said = text_at(*parsed, "message");
    if (said != nullptr && said->is_string()) return said->get<std::string>();
  }
  const std::string_view text = trim_blanks(body);
  if (text.empty()) return std::nullopt;
  if (text.size() <= kLongest) return std::string(text);
  // The limit counts bytes: a text of 300 is kept whole, one of 301 is cut, and the dots come on
  // top of the limit.
  return std::string(platform::utf8_prefix(text, kLongest)) + "...";
}

std::expected<std::string, LlmError> read_body(platform::http::Response& response,
                                               const platform::CancellationToken& token) {
  auto body = response.read_all(token);
  if (!body) return std::unexpected(from_http_error(std::move(body.error())));
  return std::move(*body);
}

LlmError undecodable_answer(const platform::json::Error& error, const platform::http::Response& response) {
  return without_secrets(
      LlmError::NetworkError{HttpError(HttpError::Kind::Transport, "error decoding response body: " + error.message())},
      response);
}

LlmError without_secrets(LlmError error, const platform::http::Response& response) {
  const auto redact = [&](std::string& text) { text = response.redact(std::move(text)); };
  std::visit(platform::Overloaded{
                 [&](LlmError::InvalidRequest& e) { redact(e.message); },
                 [&](LlmError::ServerError& e) { redact(e.message); },
                 [&](LlmError::StreamError& e) { redact(e.message); },
                 [&](LlmError::ProviderError& e) {
                   redact(e.code);
                   redact(e.message);
                 },
                 [&](LlmError::NetworkError& e) {
                   // Rebuilt around the redacted text with the same kind, so code that looks at
                   // the kind still sees the original failure.
                   e.error = HttpError(e.error.kind(), response.redact(e.error.message()));
                 },
                 [&](LlmError::DecodeError& e) {
                   // The position is carried over unchanged and still refers to the text that was
                   // parsed, not to the redacted description.
                   e.error = platform::json::Error(response.redact(std::string(e.error.description())), e.error.position());
                 },
                 [](auto&) {},
             },
             error.value);
  if (error.service_message) redact(*error.service_message);
  return error;
}

LlmError from_http_error(HttpError error) {
  if (error.is_timeout()) return LlmError::Timeout{};
  // A cancelled request ends here as well, with its Cancelled kind kept inside the HttpError.
  return LlmError::NetworkError{std::move(error)};
}

// Both parts are views into `base_url`, whose text must outlive them.
BaseUrl split_base_url(std::string_view base_url) {
  const std::size_t query = base_url.find_first_of("?#");
  // The first of the two marks decides: "host/v1?x=1#a" splits into "host/v1" and "?x=1#a", while
  // "host/v1#a?x=1" comes back whole with an empty query.
  if (query == std::string_view::npos || base_url[query] != '?') return {base_url, {}};
  return {base_url.substr(0, query), base_url.substr(query)};
}

std::string join_url(std::string_view base_url, std::string_view path) {
  // The query is taken off first so that the slashes before it can be trimmed: "host/v1/?x=1" with
  // "/messages" gives "host/v1/messages?x=1".
  auto [address, query] = split_base_url(base_url);
  while (address.ends_with('/')) address.remove_suffix(1);
  std::string url(address);
  url += path;
  if (!query.empty()) {
    // With the path "/models?limit=5" and the base query "?x=1" the URL ends in
    // "/models?limit=5&x=1".
    url += path.contains('?') ? '&' : '?';
    url += query.substr(1);
  }
  return url;
}

std::optional<RetryDelay> extract_retry_after_header(const platform::http::Headers& headers) {
  const auto value = platform::http::find_header(headers, "retry-after");
  if (!value || !is_header_text(*value)) return std::nullopt;
  std::string_view digits = trim_blanks(*value);
  // `from_chars` accepts no plus sign, so one is removed by hand; a second one makes the parse
  // fail.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // Both checks are needed. A number too large for 64 bits sets `failure`, while "1.5" and "30s"
  // parse as 1 and 30 and are caught only by the leftover characters. A plain "0" is a delay of
  // zero, not none.
  if (failure != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return RetryDelay(seconds);
}

}  // namespace vantor
