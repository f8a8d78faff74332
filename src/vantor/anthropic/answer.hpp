#pragma once
// A complete Messages API answer turned into the provider-neutral response, and the pieces of
// that conversion the stream parser shares (stop reasons, usage).

#include <optional>
#include <string>

#include "vantor/anthropic/response.hpp"
#include "vantor/types/response.hpp"

namespace vantor::anthropic {

// Parts in the answer's order (empty texts and empty reasoning dropped), stop reason, usage, id
// and model. Signatures are kept; the one-shot call removes them itself.
ChatResponse from_anthropic(const AnthropicResponse& answer);

// Nothing for a text or thinking block whose text is empty; a redacted block keeps its data,
// opaque and unchanged.
std::optional<ResponseContent> anthropic_response_block_to_canonical(const AnthropicResponseBlock& block);

// "end_turn", "max_tokens", "stop_sequence", "tool_use"; "refusal" and "pause_turn" are a content
// filter; any other text is Other with it; none is Other "unknown".
StopReason stop_reason_from_anthropic(const std::optional<std::string>& stop_reason);

Usage usage_from_anthropic(const AnthropicUsage& usage);

}  // namespace vantor::anthropic
