#pragma once
// The provider for the Anthropic Messages API: its settings, the HTTP exchange that both calls
// share (`send`: URL, headers and the service's status table over vantor::post_json) and the two
// calls themselves, one-shot (`chat`) and streamed (`chat_stream`, items made by `parse_stream`).
//
//   auto provider = vantor::anthropic::AnthropicProviderBuilder(api_key).build();
//   auto answer = provider->chat(request, token);        // ChatResponse or LlmError
//
// The API key goes into the "x-api-key" header and nowhere else: no error text, log record or
// event carries it. The provider never retries; it classifies failures and leaves retrying to
// the caller.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancellation.hpp"
#include "platform/http.hpp"
#include "vantor/anthropic/convert.hpp"
#include "vantor/anthropic/request.hpp"
#include "vantor/error.hpp"
#include "vantor/http_exchange.hpp"
#include "vantor/provider.hpp"

namespace vantor::anthropic {

// The service's public endpoint, for a builder given no base URL.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
// Other paths serve gateways and proxies that speak the same API.
inline constexpr std::string_view kDefaultMessagesPath = "/v1/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicProvider;

// Connect, read and total time-outs: HttpClientSettings.
class AnthropicProviderBuilder : public HttpClientSettings<AnthropicProviderBuilder> {
 public:
  explicit AnthropicProviderBuilder(std::string api_key);

  AnthropicProviderBuilder base_url(std::string base_url) &&;
  AnthropicProviderBuilder messages_path(std::string messages_path) &&;

  // Makes the HTTP client. A client that cannot be made is a native failure (platform::Panic)
  // with the text "failed to build HTTP client".
  std::shared_ptr<AnthropicProvider> build() &&;

 private:
  friend class AnthropicProvider;
  std::string api_key_;
  std::string base_url_{kDefaultBaseUrl};
  std::string messages_path_{kDefaultMessagesPath};
};

class AnthropicProvider final : public Provider {
 public:
  ProviderCapabilities capabilities() const override;

  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                             const platform::CancellationToken& token) const override;
  std::expected<StreamHandle, LlmError> chat_stream(const ChatRequest& request, const platform::CancellationToken& token,
                                                    platform::Deadline open_deadline) const override;

  // The same two calls with settings only this wire format knows; the interface's calls pass the
  // default record.
  std::expected<ChatResponse, LlmError> chat_native(const ChatRequest& request, const AnthropicExt& ext,
                                                    const platform::CancellationToken& token) const;
  std::expected<StreamHandle, LlmError> chat_stream_native(const ChatRequest& request, const AnthropicExt& ext,
                                                           const platform::CancellationToken& token,
                                                           platform::Deadline open_deadline) const;

  // Posts the body and waits for the response head: a 2xx response with its body unread, or the
  // classified failure. When `open_deadline` passes before the head has arrived, gives up with
  // Timeout.
  std::expected<platform::http::Response, LlmError> send(const AnthropicRequest& body,
                                                         const platform::CancellationToken& token,
                                                         platform::Deadline open_deadline = platform::kNoDeadline) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& messages_path() const { return messages_path_; }
  // Where every call posts to: `base_url` without its trailing slashes, then `messages_path` as
  // given, then the base URL's query (vantor::join_url).
  const std::string& messages_url() const { return messages_url_; }

 private:
  friend class AnthropicProviderBuilder;
  AnthropicProvider(AnthropicProviderBuilder settings, platform::http::Client http);

  std::string api_key_;
  std::string base_url_;
  std::string messages_path_;
  std::string messages_url_;
  platform::http::Client http_;
};

// The error for a response whose status is not 2xx; `retry_after` is what the response's
// retry-after header asked for (vantor::extract_retry_after_header) and `body` its text.
LlmError classify_status(std::uint16_t status, std::optional<RetryDelay> retry_after, std::string body);

}  // namespace vantor::anthropic
