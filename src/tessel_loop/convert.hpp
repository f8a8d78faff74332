#pragma once
// Conversion of the conversation into provider messages, and of the turn's tools into tool
// definitions. The loop converts at every turn through the `ConvertToLlmHook` of its
// configuration; the system prompt is not part of the conversion (the loop adds it itself).

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessel_types/content.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/tool.hpp"
#include "vantor/types/request.hpp"

namespace tessel_loop {

// Turns the conversation into provider messages. Called on the loop's thread at every turn; may
// block.
class ConvertToLlmHook {
 public:
  virtual ~ConvertToLlmHook() = default;
  virtual std::expected<std::vector<vantor::Message>, tessel_types::AgentError> convert(
      std::span<const tessel_types::AgentMessage> messages) = 0;
};

// The text of the error that a custom message without a converter fails the conversion with.
inline constexpr const char* kNoCustomConverterText =
    "custom message has no converter; provide CustomMessageConverter via DefaultConvertToLlm::with_custom_converter";

// Turns one application-defined (`custom`) message into exactly one provider message.
class CustomMessageConverter {
 public:
  virtual ~CustomMessageConverter() = default;
  virtual std::expected<vantor::Message, tessel_types::AgentError> convert(
      const tessel_types::CustomMessage& message) = 0;
};

// One provider message per conversation message, in order:
//   user                    user message; its blocks with a request form (text, image)
//   assistant               assistant message; every block (an image as a fixed placeholder
//                           text); nothing else of the message is carried
//   tool_result             tool-result message with the call id, the request-form blocks and
//                           the error flag
//   branch/compaction summary  user message with the one text "<summary>\n{summary}\n</summary>"
//   custom                  what the custom converter returns, asked in place
// A custom message without a converter fails the whole conversion with the internal error
// "custom message has no converter; provide CustomMessageConverter via
// DefaultConvertToLlm::with_custom_converter"; a converter's error fails it unchanged. Nothing
// converted before a failure is returned.
class DefaultConvertToLlm final : public ConvertToLlmHook {
 public:
  DefaultConvertToLlm() = default;

  // This converter with `converter` installed in place of any earlier one.
  DefaultConvertToLlm with_custom_converter(std::shared_ptr<CustomMessageConverter> converter) &&;

  std::expected<std::vector<vantor::Message>, tessel_types::AgentError> convert(
      std::span<const tessel_types::AgentMessage> messages) override;

 private:
  std::shared_ptr<CustomMessageConverter> custom_converter_;
};

// One definition per tool, in order: name, description and a copy of the parameter schema.
std::vector<vantor::ToolDef> tools_to_defs(const tessel_types::ToolList& tools);

// The request form of a user or tool-result block: text and base64 image parts; thinking and
// tool-use blocks have none.
std::optional<vantor::RequestContent> content_block_to_request(const tessel_types::ContentBlock& block);

// The response form of an assistant block. Providers take no images in assistant history, so an
// image becomes the text "[image omitted: assistant image content is not supported in provider
// history]".
vantor::ResponseContent content_block_to_response(const tessel_types::ContentBlock& block);

}  // namespace tessel_loop
