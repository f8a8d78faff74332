/*
 * Sends chat requests to the Messages API and returns either a whole answer or a stream. Both
 * paths convert the request first, post it through send, and part ways once the response head is
 * in: one reads and decodes the body, the other hands the unread response to the stream parser.
 * Each step returns its error at once, so a request that fails conversion never reaches the
 * network. The provider's methods are const and keep no per-call state in it.
 */
#include "vantor/anthropic/client.hpp"

#include <utility>
#include <variant>

#include "platform/json/json.hpp"
#include "vantor/anthropic/answer.hpp"
#include "vantor/anthropic/response.hpp"
#include "vantor/anthropic/stream.hpp"
#include "vantor/http_exchange.hpp"

namespace vantor::anthropic {

// ---- builder

AnthropicProviderBuilder::AnthropicProviderBuilder(std::string api_key) : api_key_(std::move(api_key)) {}

// Callable only on an rvalue, and the settings move into the returned builder. Chain the calls, or
// for a named builder use std::move and keep the result.
AnthropicProviderBuilder AnthropicProviderBuilder::base_url(std::string base_url) && {
  base_url_ = std::move(base_url);
  return std::move(*this);
}

AnthropicProviderBuilder AnthropicProviderBuilder::messages_path(std::string messages_path) && {
  messages_path_ = std::move(messages_path);
  return std::move(*this);
}

std::shared_ptr<AnthropicProvider> AnthropicProviderBuilder::build() && {
  // The client has to be made before the next line moves the builder, its HTTP options included,
  // into the provider.
  auto http = make_provider_http_client(http_options_);
  return std::shared_ptr<AnthropicProvider>(new AnthropicProvider(std::move(*this), std::move(http)));
}

// ---- provider

AnthropicProvider::AnthropicProvider(AnthropicProviderBuilder settings, platform::http::Client http)
    : api_key_(std::move(settings.api_key_)),
      base_url_(std::move(settings.base_url_)),
      messages_path_(std::move(settings.messages_path_)),
      messages_url_(join_url(base_url_, messages_path_)),
      http_(std::move(http)) {}

ProviderCapabilities AnthropicProvider::capabilities() const { return kAnthropicCapabilities; }

std::expected<ChatResponse, LlmError> AnthropicProvider::chat(const ChatRequest& request,
                                                              const platform::CancellationToken& token) const {
  return chat_native(request, AnthropicExt{}, token);
}

std::expected<StreamHandle, LlmError> AnthropicProvider::chat_stream(const ChatRequest& request,
                                                                     const platform::CancellationToken& token,
                                                                     platform::Deadline open_deadline) const {
  return chat_stream_native(request, AnthropicExt{}, token, open_deadline);
}

std::expected<ChatResponse, LlmError> AnthropicProvider::chat_native(const ChatRequest& request,
                                                                     const AnthropicExt& ext,
                                                                     const platform::CancellationToken& token) const {
  auto wire = to_anthropic(request, ext, false);
  if (!wire) return std::unexpected(std::move(wire.error()));
  // No open deadline is passed, so send falls back to kNoDeadline and leaves the wait to the token
  // and the client's own time-outs.
  auto response = send(*wire, token);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = read_body(*response, token);
  if (!body) return std::unexpected(std::move(body.error()));
  auto answer = platform::json::from_text<AnthropicResponse>(*body);
  // The error is built from the response as well as the decoding failure, so the response must
  // stay usable after its body has been read.
  if (!answer) return std::unexpected(undecodable_answer(answer.error(), *response));
  ChatResponse neutral = from_anthropic(*answer);
  // A one-shot answer is never replayed to the service, so it carries no signatures.
  for (ResponseContent& part : neutral.content) {
    // If a caller does put this answer into a later request, assistant_blocks encodes the unsigned
    // reasoning as plain text.
    if (auto* thinking = std::get_if<ResponseContent::Thinking>(&part.value)) thinking->signature.reset();
  }
  return neutral;
}

std::expected<StreamHandle, LlmError> AnthropicProvider::chat_stream_native(const ChatRequest& request,
                                                                            const AnthropicExt& ext,
                                                                            const platform::CancellationToken& token,
                                                                            platform::Deadline open_deadline) const {
  auto wire = to_anthropic(request, ext, true);
  if (!wire) return std::unexpected(std::move(wire.error()));
  // Taken before the send, so time measured from here includes the wait for the response head.
  const auto sent_at = std::chrono::steady_clock::now();
  auto response = send(*wire, token, open_deadline);
  if (!response) return std::unexpected(std::move(response.error()));
  // Read before the response is moved: inside the call below, argument order is unspecified and
  // the move could come first.
  const std::uint16_t status = response->status();
  return accepted_stream(wire->model, status, sent_at, parse_stream(std::move(*response), wire->max_tokens));
}

std::expected<platform::http::Response, LlmError> AnthropicProvider::send(const AnthropicRequest& body,
                                                                          const platform::CancellationToken& token,
                                                                          platform::Deadline open_deadline) const {
  JsonPost post;
  // Joined once in the constructor from base_url_ and messages_path_, which must therefore stay
  // declared before messages_url_.
  post.url = messages_url_;
  post.headers = {{"x-api-key", api_key_},
                  {"anthropic-version", std::string(kAnthropicVersion)},
                  {"Content-Type", "application/json"}};
  post.body = platform::json::to_text(body);
  return post_json(http_, std::move(post), &classify_status, token, open_deadline);
}

// ---- the status table

LlmError classify_status(std::uint16_t status, std::optional<RetryDelay> retry_after, std::string body) {
  switch (status) {
    // The body is dropped here, as it is for 403, 429 and 529; the other cases keep it in the
    // error.
    case 401: return LlmError::Unauthorized{};
    case 403: return LlmError::Forbidden{};
    // The prefix keeps a 404 recognisable among the other InvalidRequest errors: body "no model"
    // becomes "not_found: no model".
    case 404: return LlmError::InvalidRequest{"not_found: " + body};
    // The flag lets a caller tell an oversized request from other invalid ones without parsing the
    // message.
    case 413: return LlmError::InvalidRequest{.message = std::move(body), .too_large = true};
    case 429: return LlmError::RateLimited{retry_after};
    case 500:
    case 502:
    case 503:
    case 504: return LlmError::ServerError{std::move(body)};
    // Needs its own case, since it would otherwise fall to the default and lose the retry delay.
    case 529: return LlmError::ServerOverloaded{retry_after};
    // Takes a 400, and also any 5xx not listed above, such as 501.
    default: return LlmError::InvalidRequest{std::move(body)};
  }
}

}  // namespace vantor::anthropic
