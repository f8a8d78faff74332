/*
 * Gathers an assistant message's text; blocks of other kinds are skipped, so the result may be
 * empty.
 */
#include "tessel_types/messages.hpp"

namespace tessel_types {

std::string AssistantMessage::text_content() const {
  std::string text;
  for (const ContentBlock& block : content) {
    if (const auto* piece = std::get_if<ContentBlock::Text>(&block.value)) text += piece->text;
  }
  return text;
}

}  // namespace tessel_types
