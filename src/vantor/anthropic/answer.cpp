/*
 * Copies a decoded Messages API answer into the neutral response, leaving the source intact. The
 * blocks go one by one through a converter that may drop them, while stop reason and usage have
 * their own stateless functions that can be called alone. No step reports an error: an unfamiliar
 * stop reason is carried along as text.
 */
#include "vantor/anthropic/answer.hpp"

#include <variant>

#include "platform/overloaded.hpp"

namespace vantor::anthropic {

ChatResponse from_anthropic(const AnthropicResponse& answer) {
  ChatResponse response;
  response.id = answer.id;
  response.model = answer.model;
  for (const auto& block : answer.content) {
    // Dropped blocks leave no gap, so indexes can shift: an empty text followed by a tool use
    // gives one part, the tool use at index 0.
    if (auto part = anthropic_response_block_to_canonical(block)) response.content.push_back(std::move(*part));
  }
  response.stop_reason = stop_reason_from_anthropic(answer.stop_reason);
  response.usage = usage_from_anthropic(answer.usage);
  return response;
}

std::optional<ResponseContent> anthropic_response_block_to_canonical(const AnthropicResponseBlock& block) {
  using Block = AnthropicResponseBlock;
  // There is no catch-all lambda, so a new block type must be given its own case here.
  return std::visit(
      platform::Overloaded{
          [](const Block::Text& text) -> std::optional<ResponseContent> {
            if (text.text.empty()) return std::nullopt;
            return ResponseContent::Text{text.text};
          },
          [](const Block::ToolUse& tool) -> std::optional<ResponseContent> {
            return ResponseContent::ToolUse{tool.id, tool.name, tool.input};
          },
          [](const Block::Thinking& thinking) -> std::optional<ResponseContent> {
            if (thinking.thinking.empty()) return std::nullopt;
            std::optional<std::string> signature;
            // An empty signature becomes an absent one, because assistant_blocks in convert.cpp
            // tests only for presence and would send the block back as signed reasoning.
            if (!thinking.signature.empty()) signature = thinking.signature;
            return ResponseContent::Thinking{thinking.thinking, std::move(signature)};
          },
          [](const Block::RedactedThinking& redacted) -> std::optional<ResponseContent> {
            return ResponseContent::RedactedThinking{redacted.data};
          },
      },
      block.value);
}

StopReason stop_reason_from_anthropic(const std::optional<std::string>& stop_reason) {
  if (!stop_reason) return StopReason::Other{"unknown"};
  const std::string& text = *stop_reason;
  if (text == "end_turn") return StopReason::EndTurn{};
  if (text == "max_tokens") return StopReason::MaxTokens{};
  if (text == "stop_sequence") return StopReason::StopSequence{};
  if (text == "tool_use") return StopReason::ToolUse{};
  if (text == "refusal" || text == "pause_turn") return StopReason::ContentFilter{};
  return StopReason::Other{text};
}

Usage usage_from_anthropic(const AnthropicUsage& usage) {
  Usage neutral;
  neutral.input_tokens = usage.input_tokens;
  neutral.output_tokens = usage.output_tokens;
  neutral.cache_read_tokens = usage.cache_read_input_tokens;
  neutral.cache_creation_tokens = usage.cache_creation_input_tokens;
  // Nothing is subtracted from output_tokens: 500 output tokens with 120 for thinking arrive as
  // 500 and 120.
  neutral.reasoning_tokens = usage.output_tokens_details.thinking_tokens;
  return neutral;
}

}  // namespace vantor::anthropic
