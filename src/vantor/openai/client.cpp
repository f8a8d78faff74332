/*
 * Connects the provider interface to a chat-completions endpoint over HTTP. A builder collects the
 * settings and is consumed by `build`, whose provider works out its address once and has no
 * setters afterwards. The interface's two calls add the default extension record and hand over to
 * their native forms. Both native forms convert the request, resolve the extra body and post
 * through `send`, returning at the first step that fails. They part after the response head: the
 * one-shot call reads and decodes the whole body, while the streamed call hands the unread
 * response to the stream parser.
 */
#include "vantor/openai/client.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "vantor/http_exchange.hpp"
#include "vantor/openai/answer.hpp"
#include "vantor/openai/response.hpp"
#include "vantor/openai/stream.hpp"

namespace vantor::openai {
namespace {

// Without a chat path of its own, a base that names the version would repeat it in front of the
// default path: "http://h/v1/" and "http://h/v1" both become "http://h", and "http://h/v1/?k=v"
// becomes "http://h?k=v".
std::string normalise_base_url(std::string_view base_url) {
  auto [address, query] = split_base_url(base_url);
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.ends_with("/v1")) address.remove_suffix(3);
  std::string normalised(address);
  normalised += query;
  return normalised;
}

}  // namespace

std::expected<ThinkingScheme, std::string> parse_thinking_scheme(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    // Folding by hand touches only A to Z and does not depend on the locale, so "Thinking_Toggle"
    // matches and bytes outside ASCII stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded.empty() || folded == "none") return ThinkingScheme::None;
  if (folded == "reasoning_effort") return ThinkingScheme::ReasoningEffort;
  if (folded == "thinking_toggle") return ThinkingScheme::ThinkingToggle;
  return std::unexpected("unknown thinking_scheme '" + folded +
                         "': expected 'none', 'reasoning_effort', or 'thinking_toggle'");
}

// ---- builder

OpenAIProviderBuilder::OpenAIProviderBuilder(std::string api_key) : api_key_(std::move(api_key)) {}

// Like the other setters, this needs an rvalue and moves the whole builder into its result. A
// chain on a temporary works directly; a named builder has to be passed through std::move and the
// result kept, since the old object is left moved-from.
OpenAIProviderBuilder OpenAIProviderBuilder::base_url(std::string base_url) && {
  base_url_ = std::move(base_url);
  return std::move(*this);
}

OpenAIProviderBuilder OpenAIProviderBuilder::chat_path(std::string chat_path) && {
  chat_path_ = std::move(chat_path);
  return std::move(*this);
}

OpenAIProviderBuilder OpenAIProviderBuilder::parse_reasoning_content(bool enabled) && {
  parse_reasoning_content_ = enabled;
  return std::move(*this);
}

OpenAIProviderBuilder OpenAIProviderBuilder::tolerant_keepalive(bool enabled) && {
  tolerant_keepalive_ = enabled;
  return std::move(*this);
}

OpenAIProviderBuilder OpenAIProviderBuilder::thinking_scheme(ThinkingScheme scheme) && {
  thinking_scheme_ = scheme;
  return std::move(*this);
}

std::shared_ptr<OpenAIProvider> OpenAIProviderBuilder::build() && {
  // The client is made before the builder is moved into the constructor, because its options are
  // read from that same builder.
  auto http = make_provider_http_client(http_options_);
  // The constructor is private and open to the builder only as a friend, which std::make_shared
  // could not use.
  return std::shared_ptr<OpenAIProvider>(new OpenAIProvider(std::move(*this), std::move(http)));
}

// ---- provider

OpenAIProvider::OpenAIProvider(OpenAIProviderBuilder settings, platform::http::Client http)
    : api_key_(std::move(settings.api_key_)),
      parse_reasoning_content_(settings.parse_reasoning_content_),
      tolerant_keepalive_(settings.tolerant_keepalive_),
      thinking_scheme_(settings.thinking_scheme_),
      http_(std::move(http)) {
  // The empty base is tested first, so the default endpoint applies with or without a chat path.
  // The next test asks whether a path was given, not whether it has text: an empty one still keeps
  // the base as written, and is replaced by the default path below.
  if (settings.base_url_.empty()) {
    base_url_ = kDefaultBaseUrl;
  } else if (settings.chat_path_) {
    base_url_ = std::move(settings.base_url_);
  } else {
    base_url_ = normalise_base_url(settings.base_url_);
  }
  chat_path_ = settings.chat_path_ && !settings.chat_path_->empty() ? std::move(*settings.chat_path_)
                                                                    : std::string(kDefaultChatPath);
  // Joined last, since it needs both members in their final form.
  chat_url_ = join_url(base_url_, chat_path_);
}

ProviderCapabilities OpenAIProvider::capabilities() const { return kOpenAICapabilities; }

OpenAIExt OpenAIProvider::default_ext() const {
  OpenAIExt ext;
  // The tolerance flag stays false here; the provider's own setting still takes effect, because
  // the streamed call combines the two.
  ext.parse_reasoning_content = parse_reasoning_content_;
  return ext;
}

std::expected<ChatResponse, LlmError> OpenAIProvider::chat(const ChatRequest& request,
                                                           const platform::CancellationToken& token) const {
  return chat_native(request, default_ext(), token);
}

std::expected<StreamHandle, LlmError> OpenAIProvider::chat_stream(const ChatRequest& request,
                                                                  const platform::CancellationToken& token,
                                                                  platform::Deadline open_deadline) const {
  return chat_stream_native(request, default_ext(), token, open_deadline);
}

std::expected<ChatResponse, LlmError> OpenAIProvider::chat_native(const ChatRequest& request, const OpenAIExt& ext,
                                                                  const platform::CancellationToken& token) const {
  auto wire = to_oai(request, ext, thinking_scheme_, false);
  if (!wire) return std::unexpected(std::move(wire.error()));
  auto extra = resolve_extra_body(thinking_scheme_, ext.extra_body, request.thinking);
  if (!extra) return std::unexpected(std::move(extra.error()));
  // `*extra` is itself optional: without a value there is nothing to merge, which is not a
  // failure.
  auto response = send(*wire, *extra, token);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = read_body(*response, token);
  if (!body) return std::unexpected(std::move(body.error()));
  auto answer = platform::json::from_text<OaiResponse>(*body);
  // The response must outlive the reading of its body, as the decoding error is built from it too.
  if (!answer) return std::unexpected(undecodable_answer(answer.error(), *response));
  return from_oai(*answer, ext.parse_reasoning_content);
}

std::expected<StreamHandle, LlmError> OpenAIProvider::chat_stream_native(const ChatRequest& request,
                                                                         const OpenAIExt& ext,
                                                                         const platform::CancellationToken& token,
                                                                         platform::Deadline open_deadline) const {
  auto wire = to_oai(request, ext, thinking_scheme_, true);
  if (!wire) return std::unexpected(std::move(wire.error()));
  auto extra = resolve_extra_body(thinking_scheme_, ext.extra_body, request.thinking);
  if (!extra) return std::unexpected(std::move(extra.error()));
  // Taken before the post, so that time measured from it includes the wait for the response head.
  const auto sent_at = std::chrono::steady_clock::now();
  auto response = send(*wire, *extra, token, open_deadline);
  if (!response) return std::unexpected(std::move(response.error()));
  // Copied out first: the response is moved away inside the call below, where the order in which
  // arguments are evaluated is not fixed.
  const std::uint16_t status = response->status();
  // Either flag is enough for tolerance, so a record with false cannot switch off a provider set
  // to true.
  return accepted_stream(wire->model, status, sent_at,
                         parse_stream(std::move(*response), ext.parse_reasoning_content,
                                      ext.tolerant_keepalive || tolerant_keepalive_, wire->max_tokens));
}

std::expected<platform::http::Response, LlmError> OpenAIProvider::send(
    const OaiRequest& request, const std::optional<platform::json::Value>& extra,
    const platform::CancellationToken& token, platform::Deadline open_deadline) const {
  // An extra body that is not an object ends the call here, before anything is posted.
  auto body = merge_extra_body(request, extra);
  if (!body) return std::unexpected(std::move(body.error()));
  JsonPost post{
      .url = chat_url_,
      .headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}},
      .body = std::move(*body),
  };
  return post_json(http_, std::move(post), classify_status, token, open_deadline);
}

// The delay is kept only for 429 and 529, so a 503 that names one loses it. The body's text is
// dropped for 401, 403, 429 and 529 and moved into the error for the rest.
LlmError classify_status(std::uint16_t status, std::optional<RetryDelay> retry_after, std::string body) {
  switch (status) {
    case 401: return LlmError::Unauthorized{};
    case 402: return LlmError::ProviderError{"payment_required", std::move(body)};
    case 403: return LlmError::Forbidden{};
    case 429: return LlmError::RateLimited{retry_after};
    case 500:
    case 502:
    case 503: return LlmError::ServerError{std::move(body)};
    case 529: return LlmError::ServerOverloaded{retry_after};
    // Typed as the Messages API adapter types it: a proxy's 413 often has no body to say why.
    case 413: return LlmError::InvalidRequest{.message = std::move(body), .too_large = true};
    // Every other status, 504 included, is reported as a refused request.
    default: return LlmError::InvalidRequest{std::move(body)};
  }
}

}  // namespace vantor::openai
