#include "tessel_agent/harness/compaction_settings.hpp"

#include <algorithm>

namespace tessel_agent {

namespace {

std::uint64_t amount(std::optional<std::uint32_t> given, std::uint32_t fixed_default, std::uint32_t window) {
  if (given) return *given;
  return std::min<std::uint64_t>(fixed_default, window / 4);
}

std::string window_text(const AutoCompactSettings& settings) {
  return "the context window of " + std::to_string(settings.context_window()) +
         (settings.model_info ? " (model_info)" : " (the default without model_info)");
}

}  // namespace

AutoCompactSettings AutoCompactSettings::of(const AgentHarnessOptions& options) {
  return {options.auto_compact, options.model_info, options.compaction_reserve_tokens,
          options.compaction_keep_recent_tokens};
}

std::uint32_t AutoCompactSettings::context_window() const {
  return model_info ? model_info->context_window : kDefaultContextWindow;
}

std::uint64_t AutoCompactSettings::reserve() const {
  return amount(reserve_tokens, kDefaultCompactionReserveTokens, context_window());
}

std::uint64_t AutoCompactSettings::keep_recent() const {
  return amount(keep_recent_tokens, kDefaultCompactionKeepRecentTokens, context_window());
}

std::optional<std::string> AutoCompactSettings::unworkable() const {
  if (!auto_compact) return std::nullopt;
  if (context_window() == 0) {
    return "auto_compact cannot work with " + window_text(*this) +
           ": every history is over it; give model_info the model's context window, or turn auto_compact off";
  }
  // A compaction keeps no more than leaves the next request room, so an amount at the window keeps
  // what fits; one above it asks what no compaction could give.
  if (keep_recent() <= context_window()) return std::nullopt;
  return "auto_compact cannot work with compaction_keep_recent_tokens (" + std::to_string(keep_recent()) +
         ") above " + window_text(*this) +
         ": no compaction could keep that much beside the next request; set compaction_keep_recent_tokens within the "
         "window, or leave it unset to scale with it";
}

std::string AutoCompactSettings::no_cut_reason(std::uint64_t estimated_tokens) const {
  return "the history of ~" + std::to_string(estimated_tokens) + " tokens exceeds " + window_text(*this) +
         ", and no user message after its first lies before its newest " + std::to_string(keep_recent()) +
         " tokens (compaction_keep_recent_tokens)";
}

std::uint64_t request_margin(std::uint64_t context_window) { return std::max<std::uint64_t>(16, context_window / 50); }

}  // namespace tessel_agent
