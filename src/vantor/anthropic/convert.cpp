#include "vantor/anthropic/convert.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/log.hpp"
#include "platform/overloaded.hpp"
#include "vantor/unanswered_calls.hpp"

namespace vantor::anthropic {
namespace {

constexpr std::string_view kLogTarget = "vantor::anthropic::convert";

// The service wants a thinking budget of at least this many tokens, and below `max_tokens`.
constexpr std::uint32_t kMinThinkingBudget = 1024;

// Model names that take adaptive thinking with an effort instead of a token budget.
constexpr std::array<std::string_view, 6> kAdaptiveModelMarkers = {"4-7", "4-8", "4-9", "sonnet-5", "fable", "mythos"};

using platform::json::Value;
using Block = AnthropicContentBlock;
using Blocks = std::vector<Block>;

Block text_block(std::string text) { return Block{Block::Text{std::move(text), std::nullopt}}; }

// Exactly one text block without cache control goes out as a plain string.
AnthropicContentBlocks compact(Blocks blocks) {
  if (blocks.size() == 1) {
    auto* text = std::get_if<Block::Text>(&blocks.front().value);
    if (text && !text->cache_control) return std::move(text->text);
  }
  return blocks;
}

Blocks& as_block_list(AnthropicContentBlocks& content) {
  if (auto* text = std::get_if<std::string>(&content)) {
    std::string plain = std::move(*text);
    content = Blocks{text_block(std::move(plain))};
  }
  return std::get<Blocks>(content);
}

Block request_block(const RequestContent& part) {
  return std::visit(
      platform::Overloaded{
          [](const RequestContent::Text& text) { return text_block(text.text); },
          [](const RequestContent::Base64Image& image) {
            return Block{Block::Image{AnthropicImageSource{"base64", image.media_type, image.data, std::nullopt}}};
          },
          [](const RequestContent::ImageUrl& image) {
            return Block{Block::Image{AnthropicImageSource{"url", std::nullopt, std::nullopt, image.url}}};
          },
      },
      part.value);
}

Blocks assistant_blocks(const std::vector<ResponseContent>& parts) {
  Blocks blocks;
  for (const ResponseContent& part : parts) {
    std::visit(platform::Overloaded{
                   [&](const ResponseContent::Text& text) {
                     // A block that streamed no text (opened and closed at once): the service
                     // refuses it empty.
                     if (!text.text.empty()) blocks.push_back(text_block(text.text));
                   },
                   [&](const ResponseContent::ToolUse& call) {
                     blocks.push_back(Block{Block::ToolUse{call.id, call.name, call.input}});
                   },
                   [&](const ResponseContent::Thinking& thinking) {
                     if (thinking.signature) {
                       blocks.push_back(Block{Block::Thinking{thinking.text, *thinking.signature}});
                     } else if (!thinking.text.empty()) {
                       // The service only takes reasoning back with its signature; the text still
                       // carries it.
                       KORVO_LOG_WARN(kLogTarget,
                                      "Reasoning block has no signature; encoding as text for Anthropic request");
                       blocks.push_back(text_block(thinking.text));
                     }
                     // Empty unsigned reasoning says nothing, and an empty text block would be
                     // refused.
                   },
                   // With thinking on, the service refuses a turn whose reasoning does not come
                   // back as it was sent, withheld reasoning included.
                   [&](const ResponseContent::RedactedThinking& redacted) {
                     blocks.push_back(Block{Block::RedactedThinking{redacted.data}});
                   },
               },
               part.value);
  }
  return blocks;
}

AnthropicWireMessage tool_result_turn(const Message::ToolResult& result) {
  Block block{Block::ToolResult{result.tool_use_id, request_content_to_blocks(result.content),
                                result.is_error ? std::optional<bool>(true) : std::nullopt}};
  return {"user", Blocks{std::move(block)}};
}

// One wire message per non-system message but an assistant message with nothing to send, in order,
// and after each assistant turn the results of its calls that nothing answers; consecutive ones of
// the same role are not merged yet.
std::vector<AnthropicWireMessage> wire_messages(const std::vector<Message>& messages) {
  std::vector<AnthropicWireMessage> wire;
  const std::vector<AssistantTurn> turns = assistant_turns(messages);
  auto turn = turns.begin();
  for (std::size_t at = 0; at < messages.size(); ++at) {
    std::visit(platform::Overloaded{
                   [](const Message::System&) {},
                   [&](const Message::User& user) {
                     wire.push_back({"user", request_content_to_blocks(user.content)});
                   },
                   [&](const Message::Assistant& assistant) {
                     // An answer with nothing to send back (a refusal, one cut before its first
                     // block) would go as empty content, which the service refuses; the user turns
                     // on either side of it then go as one.
                     Blocks blocks = assistant_blocks(assistant.content);
                     if (!blocks.empty()) wire.push_back({"assistant", compact(std::move(blocks))});
                     if (turn->last != at) return;
                     for (const Message::ToolResult& result : turn->unanswered) {
                       wire.push_back(tool_result_turn(result));
                     }
                     ++turn;
                   },
                   [&](const Message::ToolResult& result) { wire.push_back(tool_result_turn(result)); },
               },
               messages[at].value);
  }
  return wire;
}

// Consecutive turns of one role become one turn whose content is a block list: the service wants
// the roles to alternate, and several tool results answer one assistant turn together.
std::vector<AnthropicWireMessage> merge_same_roles(std::vector<AnthropicWireMessage> messages) {
  std::vector<AnthropicWireMessage> merged;
  for (AnthropicWireMessage& message : messages) {
    if (merged.empty() || merged.back().role != message.role) {
      merged.push_back(std::move(message));
      continue;
    }
    Blocks& into = as_block_list(merged.back().content);
    Blocks& from = as_block_list(message.content);
    std::move(from.begin(), from.end(), std::back_inserter(into));
  }
  return merged;
}

std::optional<std::string> check_turns(const std::vector<AnthropicWireMessage>& messages) {
  if (messages.empty()) return "Anthropic requires at least one user message";
  if (messages.front().role != "user") return "Anthropic requires the first message to have role 'user'";
  const auto* blocks = std::get_if<Blocks>(&messages.front().content);
  if (blocks && !blocks->empty() && std::holds_alternative<Block::ToolResult>(blocks->front().value)) {
    return "Anthropic tool results require a preceding assistant tool invocation";
  }
  return std::nullopt;
}

Value type_object(std::string_view type) { return Value::object({{"type", type}}); }

Value named_tool(std::string_view name) { return Value::object({{"name", name}, {"type", "tool"}}); }

Value tool_choice_value(const ToolChoice& choice) {
  return std::visit(platform::Overloaded{
                        [](const ToolChoice::Auto&) { return type_object("auto"); },
                        [](const ToolChoice::None&) { return type_object("none"); },
                        [](const ToolChoice::Required&) { return type_object("any"); },
                        [](const ToolChoice::Tool& tool) { return named_tool(tool.name); },
                    },
                    choice.value);
}

bool takes_adaptive_thinking(std::string_view model) {
  std::string lower(model);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return std::any_of(kAdaptiveModelMarkers.begin(), kAdaptiveModelMarkers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

// What a level asks of the service: the effort of adaptive thinking, or the token budget of
// enabled thinking. Off asks nothing.
struct LevelWire {
  std::string_view effort;
  std::uint32_t budget_tokens;
};

std::optional<LevelWire> level_wire(const ThinkingLevel& level) {
  using L = ThinkingLevel;
  return std::visit(platform::Overloaded{
                        [](L::Off) -> std::optional<LevelWire> { return std::nullopt; },
                        [](L::Minimal) -> std::optional<LevelWire> { return LevelWire{"low", 2048}; },
                        [](L::Low) -> std::optional<LevelWire> { return LevelWire{"low", 4096}; },
                        [](L::Medium) -> std::optional<LevelWire> { return LevelWire{"medium", 8192}; },
                        [](L::High) -> std::optional<LevelWire> { return LevelWire{"high", 16384}; },
                        [](L::XHigh) -> std::optional<LevelWire> { return LevelWire{"xhigh", 32768}; },
                        [](L::Budget budget) -> std::optional<LevelWire> { return LevelWire{"high", budget.tokens}; },
                    },
                    level.value);
}

// Enabled thinking with the budget kept within [1024, max_tokens - 1]. With `max_tokens` of 1024
// or less no budget fits, and the service would refuse every such request: it goes without
// thinking instead.
void enable_thinking(AnthropicRequest& out, std::uint32_t budget_tokens) {
  if (out.max_tokens <= kMinThinkingBudget) {
    KORVO_LOG_WARN(kLogTarget, "max_tokens leaves no room for a thinking budget; sending the request without thinking",
                   {"max_tokens", out.max_tokens}, {"budget_tokens", budget_tokens});
    return;
  }
  const std::uint32_t ceiling = out.max_tokens - 1;
  out.thinking = AnthropicThinkingConfig{"enabled", std::clamp(budget_tokens, kMinThinkingBudget, ceiling)};
}

void adapt_thinking(AnthropicRequest& out, std::optional<std::string> effort) {
  out.thinking = AnthropicThinkingConfig{"adaptive", std::nullopt};
  if (effort) out.output_config = AnthropicOutputConfig{std::move(effort)};
}

void set_thinking(AnthropicRequest& out, const ChatRequest& request, const AnthropicExt& ext) {
  if (ext.thinking_override) {
    std::visit(platform::Overloaded{
                   [&](const ThinkingOverride::Enabled& enabled) { enable_thinking(out, enabled.budget_tokens); },
                   [&](const ThinkingOverride::Adaptive& adaptive) { adapt_thinking(out, adaptive.effort); },
               },
               ext.thinking_override->value);
    return;
  }
  if (!request.thinking) return;
  const std::optional<LevelWire> wire = level_wire(*request.thinking);
  if (!wire) return;
  if (takes_adaptive_thinking(request.model)) {
    adapt_thinking(out, std::string(wire->effort));
  } else {
    enable_thinking(out, wire->budget_tokens);
  }
}

// Beside thinking the service takes no temperature but 1 and refuses the request otherwise; 1 is
// its default, so the temperature is left out instead.
void leave_out_temperature_beside_thinking(AnthropicRequest& out) {
  if (!out.thinking || !out.temperature || *out.temperature == 1.0F) return;
  KORVO_LOG_WARN(kLogTarget, "thinking takes no temperature but 1; sending the request without temperature",
                 {"temperature", static_cast<double>(*out.temperature)});
  out.temperature.reset();
}

void mark_cache_breakpoints(std::vector<AnthropicWireMessage>& messages, const std::vector<CacheBreakpoint>& breakpoints) {
  auto marked = [&](std::size_t number) {
    return std::any_of(breakpoints.begin(), breakpoints.end(),
                       [&](const CacheBreakpoint& point) { return point.enabled && point.position == number; });
  };
  std::size_t number = 0;
  for (AnthropicWireMessage& message : messages) {
    if (std::holds_alternative<std::string>(message.content)) {
      if (marked(number)) {
        std::get<Block::Text>(as_block_list(message.content).front().value).cache_control = AnthropicCacheControl{};
      }
      ++number;
      continue;
    }
    for (Block& block : std::get<Blocks>(message.content)) {
      auto* text = std::get_if<Block::Text>(&block.value);
      if (text && marked(number)) text->cache_control = AnthropicCacheControl{};
      ++number;
    }
  }
}

}  // namespace

AnthropicContentBlocks request_content_to_blocks(const std::vector<RequestContent>& parts) {
  Blocks blocks;
  blocks.reserve(parts.size());
  for (const RequestContent& part : parts) blocks.push_back(request_block(part));
  return compact(std::move(blocks));
}

std::expected<AnthropicRequest, LlmError> to_anthropic(const ChatRequest& request, const AnthropicExt& ext,
                                                       bool stream) {
  AnthropicRequest out;
  out.model = request.model;
  out.max_tokens = request.sampling.max_tokens;

  std::optional<std::string> system;
  for (const Message& message : request.messages) {
    const auto* instructions = std::get_if<Message::System>(&message.value);
    if (!instructions) continue;
    if (system) {
      *system += '\n';
      *system += instructions->text;
    } else {
      system = instructions->text;
    }
  }
  if (system) out.system = std::move(*system);

  out.messages = merge_same_roles(wire_messages(request.messages));
  if (std::optional<std::string> refused = check_turns(out.messages)) {
    return std::unexpected(LlmError::InvalidRequest{std::move(*refused)});
  }

  for (const ToolDef& tool : request.tools) out.tools.push_back({tool.name, tool.description, tool.parameters});
  if (ext.structured_output_schema) {
    out.tools.push_back({"structured_result", "Return the structured result.", *ext.structured_output_schema});
    out.tool_choice = named_tool("structured_result");
  } else if (!request.tools.empty()) {
    out.tool_choice = tool_choice_value(request.tool_choice);
  }

  set_thinking(out, request, ext);
  mark_cache_breakpoints(out.messages, ext.cache_breakpoints);

  out.temperature = request.sampling.temperature;
  leave_out_temperature_beside_thinking(out);
  out.top_p = request.sampling.top_p;
  out.top_k = ext.top_k;
  out.stop_sequences = request.sampling.stop_sequences;
  out.stream = stream;
  out.metadata = ext.metadata;
  if (ext.disable_parallel_tool_use) out.disable_parallel_tool_use = true;
  return out;
}

}  // namespace vantor::anthropic
