#pragma once
// Turns a provider-neutral request into the body of a Messages API call. Pure: it reads its
// inputs, fails only on a conversation the service cannot take, and logs one kind of warning.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"
#include "vantor/anthropic/request.hpp"
#include "vantor/error.hpp"
#include "vantor/types/request.hpp"

namespace vantor::anthropic {

// A content block to mark for prompt caching: blocks are numbered from 0 across the final message
// list, a plain-text content counting as one block.
struct CacheBreakpoint {
  std::size_t position = 0;
  bool enabled = false;
};

// Replaces the request's thinking level when present.
struct ThinkingOverride {
  struct Enabled {
    std::uint32_t budget_tokens = 0;
  };
  struct Adaptive {
    std::optional<std::string> effort;
  };
  using Value = std::variant<Enabled, Adaptive>;

  template <AlternativeOf<Value> A>
  ThinkingOverride(A&& alternative) : value(std::forward<A>(alternative)) {}

  Value value;
};

// Settings only this wire format knows. The provider interface always passes the default, so none
// of them takes effect through it.
struct AnthropicExt {
  std::vector<CacheBreakpoint> cache_breakpoints;
  std::optional<ThinkingOverride> thinking_override;
  std::optional<AnthropicMetadata> metadata;
  std::optional<std::uint32_t> top_k;
  // Adds the tool "structured_result" with this input schema and forces the model to call it.
  std::optional<platform::json::Value> structured_output_schema;
  bool disable_parallel_tool_use = false;
};

// Fails only with InvalidRequest, before anything is sent, when the conversation has no user
// message, does not start with one, or starts with a tool result.
std::expected<AnthropicRequest, LlmError> to_anthropic(const ChatRequest& request, const AnthropicExt& ext,
                                                       bool stream);

// A plain string for exactly one text part, otherwise the list of blocks (empty for no parts).
AnthropicContentBlocks request_content_to_blocks(const std::vector<RequestContent>& parts);

}  // namespace vantor::anthropic
