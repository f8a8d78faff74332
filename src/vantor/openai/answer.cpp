/*
 * Converts a complete chat reply from the service's record into a `ChatResponse`. Only the first
 * choice is used, and its content is laid out in a fixed order: reasoning, text, then tool calls
 * in the order received. A reply without choices is returned as an error.
 */
#include "vantor/openai/answer.hpp"

#include <utility>

#include "platform/json/json.hpp"

namespace vantor::openai {

StopReason parse_stop_reason(const std::optional<std::string>& finish_reason) {
  // An absent reason becomes Other "unknown"; a word not matched below is kept as sent.
  if (!finish_reason) return StopReason::Other{"unknown"};
  if (*finish_reason == "stop") return StopReason::EndTurn{};
  if (*finish_reason == "length") return StopReason::MaxTokens{};
  if (*finish_reason == "tool_calls") return StopReason::ToolUse{};
  if (*finish_reason == "content_filter") return StopReason::ContentFilter{};
  return StopReason::Other{*finish_reason};
}

std::expected<ChatResponse, LlmError> from_oai(const OaiResponse& response, bool parse_reasoning_content) {
  if (response.choices.empty()) return std::unexpected(LlmError::InvalidRequest{"OaiResponse has no choices"});
  const OaiChoice& choice = response.choices.front();
  const OaiMessage& message = choice.message;

  ChatResponse answer;
  answer.id = response.id;
  answer.model = response.model;
  if (parse_reasoning_content && message.reasoning_content) {
    answer.content.emplace_back(ResponseContent::Thinking{*message.reasoning_content, std::nullopt});
  }
  // Content and refusal are joined into one text with nothing between them. If both are empty no
  // text block is added, so a reply of tool calls alone has no blank text.
  std::string text = message.content ? content_text(*message.content) : std::string();
  if (message.refusal) text += *message.refusal;
  if (!text.empty()) answer.content.emplace_back(ResponseContent::Text{std::move(text)});
  for (const OaiToolCall& call : message.tool_calls) {
    // Any valid JSON is passed on as parsed, even a bare 5; the cut-off text {"a": becomes an
    // object holding that text under "raw".
    auto input = platform::json::parse(call.function.arguments);
    // Cut-off or otherwise broken arguments reach the tool as they came, never failing the call.
    platform::json::Value value = input ? std::move(*input) : platform::json::Value::object({{"raw", call.function.arguments}});
    answer.content.emplace_back(ResponseContent::ToolUse{call.id, call.function.name, std::move(value)});
  }
  answer.stop_reason = parse_stop_reason(choice.finish_reason);
  answer.usage = to_token_usage(response.usage);
  return answer;
}

}  // namespace vantor::openai
