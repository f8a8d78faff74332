#include "vantor/openai/convert.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"
#include "vantor/unanswered_calls.hpp"

namespace vantor::openai {
namespace {

using platform::json::Value;

constexpr std::string_view kExtraBodyNotObject = "OpenAIExt.extra_body must be a JSON object";

// The thinking toggle's own limit: budgets above it ask for the vendor's maximum.
constexpr std::uint32_t kToggleHighBudget = 8192;

// A single text part goes out as a plain string, anything else as a list of parts.
OaiContent user_content(const std::vector<RequestContent>& parts) {
  if (parts.size() == 1) {
    if (const auto* text = std::get_if<RequestContent::Text>(&parts.front().value)) return text->text;
  }
  std::vector<OaiContentPart> converted;
  converted.reserve(parts.size());
  for (const RequestContent& part : parts) converted.push_back(req_content_to_part(part));
  return converted;
}

// One message of the parts of every assistant message given, in order.
OaiMessage assistant_message(std::span<const Message> turn) {
  OaiMessage out;
  out.role = "assistant";
  std::optional<std::string> text;
  for (const Message& message : turn) {
    for (const ResponseContent& part : std::get<Message::Assistant>(message.value).content) {
      std::visit(platform::Overloaded{
                     [&](const ResponseContent::Text& piece) {
                       if (!text) text.emplace();
                       *text += piece.text;
                     },
                     [&](const ResponseContent::ToolUse& call) {
                       out.tool_calls.push_back(OaiToolCall{
                           call.id, "function", OaiToolCallFunction{call.name, platform::json::to_text(call.input)}});
                     },
                     // Only the last reasoning is sent back; signatures mean nothing to this API.
                     [&](const ResponseContent::Thinking& thinking) { out.reasoning_content = thinking.text; },
                     // Another provider's withheld reasoning is opaque data with no text to send.
                     [](const ResponseContent::RedactedThinking&) {},
                 },
                 part.value);
    }
  }
  // Servers refuse an assistant message with neither content nor tool calls; a request leaves out
  // a turn without either, and one converted alone goes as empty text.
  if (text || out.tool_calls.empty()) out.content = text.value_or(std::string());
  return out;
}

// The error flag has no place in this API; the text says what happened.
OaiMessage tool_message(const Message::ToolResult& result) {
  OaiMessage out;
  out.role = "tool";
  out.content = user_content(result.content);
  out.tool_call_id = result.tool_use_id;
  return out;
}

Value tool_choice_value(const ToolChoice& choice) {
  return std::visit(platform::Overloaded{
                        [](const ToolChoice::Auto&) { return Value("auto"); },
                        [](const ToolChoice::None&) { return Value("none"); },
                        [](const ToolChoice::Required&) { return Value("required"); },
                        [](const ToolChoice::Tool& tool) {
                          return Value::object(
                              {{"function", Value::object({{"name", tool.name}})}, {"type", "function"}});
                        },
                    },
                    choice.value);
}

std::string_view reasoning_effort_for_budget(std::uint32_t tokens) {
  if (tokens <= 2048) return "minimal";
  if (tokens <= 4096) return "low";
  if (tokens <= 8192) return "medium";
  if (tokens <= 16384) return "high";
  return "xhigh";
}

// The reasoning effort that the scheme makes of a level; none for Off and for the scheme none.
std::optional<std::string_view> scheme_effort(const ThinkingLevel& level, ThinkingScheme scheme) {
  using L = ThinkingLevel;
  using Effort = std::optional<std::string_view>;
  if (scheme == ThinkingScheme::None) return std::nullopt;
  const bool toggle = scheme == ThinkingScheme::ThinkingToggle;
  return std::visit(platform::Overloaded{
                        [](L::Off) -> Effort { return std::nullopt; },
                        [&](L::Minimal) -> Effort { return toggle ? "high" : "minimal"; },
                        [&](L::Low) -> Effort { return toggle ? "high" : "low"; },
                        [&](L::Medium) -> Effort { return toggle ? "high" : "medium"; },
                        [](L::High) -> Effort { return "high"; },
                        [&](L::XHigh) -> Effort { return toggle ? "max" : "xhigh"; },
                        [&](L::Budget budget) -> Effort {
                          if (toggle) return budget.tokens <= kToggleHighBudget ? "high" : "max";
                          return reasoning_effort_for_budget(budget.tokens);
                        },
                    },
                    level.value);
}

OaiResponseFormat response_format_of(const ResponseFormat& format) {
  return std::visit(platform::Overloaded{
                        [](const ResponseFormat::JsonObject&) { return OaiResponseFormat{"json_object", std::nullopt}; },
                        [](const ResponseFormat::JsonSchema& schema) {
                          return OaiResponseFormat{"json_schema",
                                                   OaiJsonSchema{schema.name, schema.schema, schema.strict}};
                        },
                    },
                    format.value);
}

LlmError extra_body_not_object() { return LlmError::InvalidRequest{std::string(kExtraBodyNotObject)}; }

}  // namespace

OaiContentPart req_content_to_part(const RequestContent& content) {
  return std::visit(platform::Overloaded{
                        [](const RequestContent::Text& text) { return OaiContentPart{OaiContentPart::Text{text.text}}; },
                        [](const RequestContent::ImageUrl& image) {
                          return OaiContentPart{OaiContentPart::ImageUrl{OaiImageUrl{image.url}}};
                        },
                        [](const RequestContent::Base64Image& image) {
                          return OaiContentPart{OaiContentPart::ImageUrl{
                              OaiImageUrl{"data:" + image.media_type + ";base64," + image.data}}};
                        },
                    },
                    content.value);
}

std::expected<OaiMessage, LlmError> message_to_oai(const Message& message) {
  return std::visit(platform::Overloaded{
                        [](const Message::System& system) {
                          OaiMessage out;
                          out.role = "system";
                          out.content = system.text;
                          return out;
                        },
                        [](const Message::User& user) {
                          OaiMessage out;
                          out.role = "user";
                          out.content = user_content(user.content);
                          return out;
                        },
                        [&](const Message::Assistant&) { return assistant_message(std::span(&message, 1)); },
                        [](const Message::ToolResult& result) { return tool_message(result); },
                    },
                    message.value);
}

std::expected<OaiRequest, LlmError> to_oai(const ChatRequest& request, const std::optional<OpenAIExt>& ext,
                                           ThinkingScheme scheme, bool stream) {
  OaiRequest out;
  out.model = request.model;
  out.messages.reserve(request.messages.size());
  const std::vector<AssistantTurn> turns = assistant_turns(request.messages);
  auto turn = turns.begin();
  for (std::size_t at = 0; at < request.messages.size();) {
    if (turn == turns.end() || turn->first != at) {
      std::expected<OaiMessage, LlmError> converted = message_to_oai(request.messages[at++]);
      if (!converted) return std::unexpected(std::move(converted.error()));
      out.messages.push_back(std::move(*converted));
      continue;
    }
    // Servers refuse two assistant messages in a row (an answer and its continuation): a turn of
    // them goes as one message. A turn with neither text nor calls (a refusal with no words, an
    // answer cut before its first, reasoning alone) is left out: servers refuse it as empty, and
    // with it every later request of the conversation.
    const std::span<const Message> answers = std::span(request.messages).subspan(at, turn->last - at + 1);
    if (std::any_of(answers.begin(), answers.end(), says_something)) out.messages.push_back(assistant_message(answers));
    at = turn->last + 1;
    // Servers also refuse a call without its result: one that nothing answers gets one right here.
    for (const Message::ToolResult& result : turn->unanswered) out.messages.push_back(tool_message(result));
    ++turn;
  }

  for (const ToolDef& tool : request.tools) {
    out.tools.push_back(OaiTool{"function", OaiFunction{tool.name, tool.description, tool.parameters}});
  }
  if (!request.tools.empty()) out.tool_choice = tool_choice_value(request.tool_choice);

  out.temperature = request.sampling.temperature;
  out.max_tokens = request.sampling.max_tokens;
  out.top_p = request.sampling.top_p;
  out.stop = request.sampling.stop_sequences;
  out.stream = stream;
  if (stream) out.stream_options = OaiStreamOptions{};

  if (ext) {
    out.seed = ext->seed;
    out.user = ext->user;
    out.frequency_penalty = ext->frequency_penalty;
    out.presence_penalty = ext->presence_penalty;
  }
  if (ext && ext->reasoning_effort) {
    out.reasoning_effort = ext->reasoning_effort;
  } else if (request.thinking) {
    if (std::optional<std::string_view> effort = scheme_effort(*request.thinking, scheme)) {
      out.reasoning_effort = std::string(*effort);
    }
  }

  if (request.response_format) out.response_format = response_format_of(*request.response_format);
  return out;
}

std::expected<std::optional<Value>, LlmError> resolve_extra_body(ThinkingScheme scheme,
                                                                 const std::optional<Value>& extra_body,
                                                                 const std::optional<ThinkingLevel>& thinking) {
  if (!thinking || scheme != ThinkingScheme::ThinkingToggle) return extra_body;
  const bool off = std::holds_alternative<ThinkingLevel::Off>(thinking->value);
  Value thinking_switch = Value::object({{"type", off ? "disabled" : "enabled"}});
  if (!extra_body) return Value::object({{"thinking", std::move(thinking_switch)}});
  if (!extra_body->is_object()) return std::unexpected(extra_body_not_object());
  // The caller's own switch wins.
  if (extra_body->contains("thinking")) return extra_body;
  Value merged = *extra_body;
  merged["thinking"] = std::move(thinking_switch);
  return merged;
}

std::expected<std::string, LlmError> merge_extra_body(const OaiRequest& request, const std::optional<Value>& extra) {
  Value body = platform::json::to_value(request);
  if (extra) {
    if (!extra->is_object()) return std::unexpected(extra_body_not_object());
    // Top-level keys replace the body's own whole, "model" and "messages" included.
    for (const auto& [key, value] : extra->items()) body[key] = value;
  }
  std::string text;
  text.reserve(128);
  platform::json::append_text(text, body);
  return text;
}

}  // namespace vantor::openai
