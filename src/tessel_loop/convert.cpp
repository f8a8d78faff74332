/*
 * Turns the agent's messages and tools into the form the `vantor` library sends to a model.
 * `convert` visits each message and picks a path by its kind: user and tool result content goes
 * through the request mapping, which may drop blocks, and assistant content through the response
 * mapping, which keeps one block for each. Summaries become user text, and custom messages go to
 * the converter set beforehand, if there is one. The inputs are only read; the results are built
 * anew.
 */
#include "tessel_loop/convert.hpp"

#include <utility>

#include "platform/overloaded.hpp"

namespace tessel_loop {

using tessel_types::AgentError;
using tessel_types::ContentBlock;

namespace {

// Blocks without a request form are skipped, so the result can be shorter than `blocks`, or empty,
// while the order of the rest is kept.
std::vector<vantor::RequestContent> request_content(const std::vector<ContentBlock>& blocks) {
  std::vector<vantor::RequestContent> content;
  content.reserve(blocks.size());
  for (const auto& block : blocks) {
    if (auto part = content_block_to_request(block)) content.push_back(std::move(*part));
  }
  return content;
}

// Branch and compaction summaries both go out as a user message, and the tags set the summary
// apart from what the user typed.
vantor::Message summary_message(const std::string& summary) {
  return vantor::Message::User{{vantor::RequestContent::Text{"<summary>\n" + summary + "\n</summary>"}}};
}

}  // namespace

// Callable only on a temporary or a moved object, as it moves the whole converter into the result.
// A null `converter` leaves custom messages failing as if none had been set.
DefaultConvertToLlm DefaultConvertToLlm::with_custom_converter(std::shared_ptr<CustomMessageConverter> converter) && {
  custom_converter_ = std::move(converter);
  return std::move(*this);
}

// Yields one message for each input, in the same order. The first failure ends the loop and
// discards what was converted before it.
std::expected<std::vector<vantor::Message>, AgentError> DefaultConvertToLlm::convert(
    std::span<const tessel_types::AgentMessage> messages) {
  std::vector<vantor::Message> converted;
  converted.reserve(messages.size());
  for (const auto& message : messages) {
    // std::visit needs one return type from all its branches, so even those that cannot fail
    // return an expected.
    auto one = std::visit(
        platform::Overloaded{
            [](const tessel_types::UserMessage& user) -> std::expected<vantor::Message, AgentError> {
              return vantor::Message::User{request_content(user.content)};
            },
            [](const tessel_types::AssistantMessage& assistant) -> std::expected<vantor::Message, AgentError> {
              std::vector<vantor::ResponseContent> content;
              content.reserve(assistant.content.size());
              // No block is filtered out here, unlike in user content, so tool calls and thinking
              // stay in their places within the answer.
              for (const auto& block : assistant.content) content.push_back(content_block_to_response(block));
              return vantor::Message::Assistant{std::move(content)};
            },
            [](const tessel_types::ToolResultMessage& result) -> std::expected<vantor::Message, AgentError> {
              // The id is passed on unchanged, because it ties this result to the ToolUse block
              // with the same id in an earlier assistant message.
              return vantor::Message::ToolResult{result.tool_use_id, request_content(result.content),
                                                 result.is_error};
            },
            [](const tessel_types::BranchSummaryMessage& summary) -> std::expected<vantor::Message, AgentError> {
              return summary_message(summary.summary);
            },
            [](const tessel_types::CompactionSummaryMessage& summary) -> std::expected<vantor::Message, AgentError> {
              return summary_message(summary.summary);
            },
            [&](const tessel_types::CustomMessage& custom) -> std::expected<vantor::Message, AgentError> {
              // A custom message has no built-in form, so without a converter the whole conversion
              // fails instead of silently leaving the message out.
              if (!custom_converter_) {
                return std::unexpected(AgentError::Internal{kNoCustomConverterText});
              }
              return custom_converter_->convert(custom);
            },
        },
        message.value);
    if (!one) return std::unexpected(std::move(one.error()));
    converted.push_back(std::move(*one));
  }
  return converted;
}

// Keeps the order of `tools`, and each handle must be non-null. Names and descriptions are copied
// into strings that the definitions own.
std::vector<vantor::ToolDef> tools_to_defs(const tessel_types::ToolList& tools) {
  std::vector<vantor::ToolDef> defs;
  defs.reserve(tools.size());
  for (const auto& tool : tools) {
    defs.push_back(vantor::ToolDef{std::string(tool->name()), std::string(tool->description()),
                                   tool->parameters_schema()});
  }
  return defs;
}

// Only text and images have a form on the request side; nullopt tells `request_content` to leave
// the block out.
std::optional<vantor::RequestContent> content_block_to_request(const ContentBlock& block) {
  return std::visit(
      platform::Overloaded{
          [](const ContentBlock::Text& text) -> std::optional<vantor::RequestContent> {
            return vantor::RequestContent::Text{text.text};
          },
          [](const ContentBlock::Image& image) -> std::optional<vantor::RequestContent> {
            // The image must hold base64 data: std::get throws std::bad_variant_access for a
            // source of another kind.
            const auto& source = std::get<tessel_types::ImageSource::Base64>(image.source.value);
            return vantor::RequestContent::Base64Image{source.media_type, source.data};
          },
          [](const ContentBlock::Thinking&) -> std::optional<vantor::RequestContent> { return std::nullopt; },
          [](const ContentBlock::ToolUse&) -> std::optional<vantor::RequestContent> { return std::nullopt; },
          [](const ContentBlock::RedactedThinking&) -> std::optional<vantor::RequestContent> { return std::nullopt; },
      },
      block.value);
}

// Every kind of block gets a counterpart, so the caller needs no empty case.
vantor::ResponseContent content_block_to_response(const ContentBlock& block) {
  return std::visit(
      platform::Overloaded{
          [](const ContentBlock::Text& text) -> vantor::ResponseContent { return vantor::ResponseContent::Text{text.text}; },
          [](const ContentBlock::Thinking& thinking) -> vantor::ResponseContent {
            // The signature travels with the thinking text it came with, and both are passed on
            // unaltered.
            return vantor::ResponseContent::Thinking{thinking.thinking, thinking.signature};
          },
          [](const ContentBlock::Image&) -> vantor::ResponseContent {
            // A text placeholder stands in for the image, so the history still shows that
            // something was there and the block count does not change.
            return vantor::ResponseContent::Text{
                "[image omitted: assistant image content is not supported in provider history]"};
          },
          [](const ContentBlock::ToolUse& tool) -> vantor::ResponseContent {
            return vantor::ResponseContent::ToolUse{tool.id, tool.name, tool.input};
          },
          [](const ContentBlock::RedactedThinking& redacted) -> vantor::ResponseContent {
            return vantor::ResponseContent::RedactedThinking{redacted.data};
          },
      },
      block.value);
}

}  // namespace tessel_loop
