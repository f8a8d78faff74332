#pragma once
// The provider for OpenAI-compatible chat-completions endpoints (OpenAI's and other vendors'):
// its settings, the HTTP exchange that both calls share (`send`) and the two calls themselves,
// one-shot (`chat`, answer read by `from_oai`) and streamed (`chat_stream`, items made by
// `parse_stream`).
//
//   auto provider = vantor::openai::OpenAIProviderBuilder(api_key).base_url("http://h/v1/").build();
//   auto answer = provider->chat(request, token);        // ChatResponse or LlmError
//
// The API key goes into the "Authorization" header and nowhere else: no error text, log record or
// event carries it. The provider never retries; it classifies failures and leaves retrying to
// the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancellation.hpp"
#include "platform/http.hpp"
#include "platform/json/value.hpp"
#include "vantor/error.hpp"
#include "vantor/http_exchange.hpp"
#include "vantor/openai/convert.hpp"
#include "vantor/openai/request.hpp"
#include "vantor/provider.hpp"

namespace vantor::openai {

// OpenAI's public endpoint, for a builder given no base URL; the chat path carries the version.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kDefaultChatPath = "/v1/chat/completions";

// "none", "reasoning_effort" or "thinking_toggle", ASCII letters in any case; the empty text counts
// as not given (none). Any other text is refused with "unknown thinking_scheme '{}': expected
// 'none', 'reasoning_effort', or 'thinking_toggle'", quoting the text in lower case.
std::expected<ThinkingScheme, std::string> parse_thinking_scheme(std::string_view text);

class OpenAIProvider;

// Connect, read and total time-outs: HttpClientSettings.
class OpenAIProviderBuilder : public HttpClientSettings<OpenAIProviderBuilder> {
 public:
  explicit OpenAIProviderBuilder(std::string api_key);

  // An empty text keeps the default endpoint. Given without a chat path, the base loses its
  // trailing slashes and then one trailing "/v1", so that the default chat path does not repeat
  // the version; given with a chat path, it is used as it is.
  OpenAIProviderBuilder base_url(std::string base_url) &&;
  // Counts as given even when empty; an empty path is the default one.
  OpenAIProviderBuilder chat_path(std::string chat_path) &&;
  // Read the reasoning text that some vendors send as "reasoning_content"; on unless set.
  OpenAIProviderBuilder parse_reasoning_content(bool enabled) &&;
  // Skip stream data that is not a readable chunk (keep-alive messages of some vendors) instead
  // of reporting it; on unless set.
  OpenAIProviderBuilder tolerant_keepalive(bool enabled) &&;
  // How thinking levels reach the wire; none unless set.
  OpenAIProviderBuilder thinking_scheme(ThinkingScheme scheme) &&;

  // Makes the HTTP client. A client that cannot be made is a native failure (platform::Panic)
  // with the text "failed to build HTTP client".
  std::shared_ptr<OpenAIProvider> build() &&;

 private:
  friend class OpenAIProvider;
  std::string api_key_;
  std::string base_url_;  // empty: not given
  std::optional<std::string> chat_path_;
  bool parse_reasoning_content_ = true;
  bool tolerant_keepalive_ = true;
  ThinkingScheme thinking_scheme_ = ThinkingScheme::None;
};

class OpenAIProvider final : public Provider {
 public:
  ProviderCapabilities capabilities() const override;

  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                             const platform::CancellationToken& token) const override;
  std::expected<StreamHandle, LlmError> chat_stream(const ChatRequest& request, const platform::CancellationToken& token,
                                                    platform::Deadline open_deadline) const override;

  // The same two calls with settings only this wire format knows; the interface's calls pass
  // `default_ext()`. The stream skips unreadable chunks when either the record or the provider
  // asks for it.
  std::expected<ChatResponse, LlmError> chat_native(const ChatRequest& request, const OpenAIExt& ext,
                                                    const platform::CancellationToken& token) const;
  std::expected<StreamHandle, LlmError> chat_stream_native(const ChatRequest& request, const OpenAIExt& ext,
                                                           const platform::CancellationToken& token,
                                                           platform::Deadline open_deadline) const;

  // No optional setting, `parse_reasoning_content` from the provider, no forced tolerance.
  OpenAIExt default_ext() const;

  // Writes the body with `extra` merged in, posts it and waits for the response head: a 2xx
  // response with its body unread, or the classified failure. When `open_deadline` passes before
  // the head has arrived, gives up with Timeout.
  std::expected<platform::http::Response, LlmError> send(const OaiRequest& request,
                                                         const std::optional<platform::json::Value>& extra,
                                                         const platform::CancellationToken& token,
                                                         platform::Deadline open_deadline = platform::kNoDeadline) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& chat_path() const { return chat_path_; }
  // Where every call posts to.
  const std::string& chat_url() const { return chat_url_; }
  bool parse_reasoning_content() const { return parse_reasoning_content_; }
  bool tolerant_keepalive() const { return tolerant_keepalive_; }
  ThinkingScheme thinking_scheme() const { return thinking_scheme_; }

 private:
  friend class OpenAIProviderBuilder;
  OpenAIProvider(OpenAIProviderBuilder settings, platform::http::Client http);

  std::string api_key_;
  std::string base_url_;
  std::string chat_path_;
  std::string chat_url_;
  bool parse_reasoning_content_;
  bool tolerant_keepalive_;
  ThinkingScheme thinking_scheme_;
  platform::http::Client http_;
};

// The error for a response whose status is not 2xx; `body` is its text, carried raw.
LlmError classify_status(std::uint16_t status, std::optional<RetryDelay> retry_after, std::string body);

}  // namespace vantor::openai
