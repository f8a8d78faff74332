#include "vantor/openai/response.hpp"

#include <algorithm>

namespace vantor::openai {

std::string content_text(const OaiContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string joined;
  for (const OaiContentPart& part : std::get<std::vector<OaiContentPart>>(content)) {
    if (const auto* text = std::get_if<OaiContentPart::Text>(&part.value)) joined += text->text;
  }
  return joined;
}

tessel_types::TokenUsage to_token_usage(const std::optional<OaiUsage>& usage) {
  tessel_types::TokenUsage counts;
  if (!usage) return counts;
  counts.output_tokens = usage->completion_tokens;
  counts.cache_read_tokens = usage->prompt_tokens_details
                                 ? std::max(usage->prompt_tokens_details->cached_tokens, usage->prompt_cache_hit_tokens)
                                 : usage->prompt_cache_hit_tokens;
  // The prompt count includes the cached tokens; the input count leaves them out, as the Anthropic
  // one does, so that each is counted (and priced) once. A cached count above the prompt leaves none.
  counts.input_tokens = usage->prompt_tokens - std::min(usage->prompt_tokens, counts.cache_read_tokens);
  if (usage->completion_tokens_details) counts.reasoning_tokens = usage->completion_tokens_details->reasoning_tokens;
  return counts;
}

}  // namespace vantor::openai
