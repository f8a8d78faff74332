#pragma once
// The Anthropic provider pointed at the fake LLM server of the test program.

#include <memory>

#include "stream_items.hpp"
#include "vantor/anthropic/client.hpp"

namespace vantor::anthropic::testing_fake {

inline constexpr const char* kApiKey = "sk-ant-secret-key-0123";

inline std::shared_ptr<AnthropicProvider> provider(
    AnthropicProviderBuilder builder = AnthropicProviderBuilder(kApiKey)) {
  return std::move(builder).base_url(testing_items::server().url()).build();
}

inline ChatRequest hello_request() {
  return ChatRequestBuilder("claude-test")
      .messages({Message::User{{RequestContent::Text{"hi"}}}})
      .max_tokens(1024)
      .build();
}

}  // namespace vantor::anthropic::testing_fake
