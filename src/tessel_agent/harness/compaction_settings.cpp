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

TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                std::uint64_t window, std::string_view words) {
  return raised_after_refusal(scale, judged_tokens, answer_limit, window, read_refusal_figures(words));
}

TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                std::uint64_t window, const RefusalFigures& figures) {
  // One refusal raises the scale at most this many times: a byte-level tokenizer counts at most a
  // token a byte, four estimated tokens, and a judgement already scaled by the service's counts is
  // not believed to be off by twice that.
  constexpr double kMostRaise = 8.0;
  const std::optional<std::uint64_t> counted = figures.request_input(answer_limit);
  double share = 1.25;
  if (judged_tokens > 0) {
    const auto judged = static_cast<double>(judged_tokens);
    // A count the words name says by how much the judgement was low, and no more: a count within
    // it (an answer limit that did not fit) leaves the scale as it was. Without one, the request
    // passed the window: the count was low by at least the window's share of it, and by a quarter.
    share = counted ? static_cast<double>(*counted) / judged : std::max(static_cast<double>(window) / judged, 1.25);
  }
  return TokenScale{std::max(scale.ratio, 1.0) * std::clamp(share, 1.0, kMostRaise)};
}

void ServiceCounts::refused(std::string_view words) {
  if (!judged) return;
  const RefusalFigures figures = read_refusal_figures(words);
  const TokenScale raised =
      raised_after_refusal(judged->scale, judged->input_tokens, judged->answer_limit, judged->context_window, figures);
  refusal = Refusal{judged->anchor, true};
  if (!learned || learned->model != judged->model) learned = Learned{judged->model, {}};
  learned->scale.ratio = std::max(learned->scale.ratio, raised.ratio);
  if (judged->context_window == 0) {
    // The window the words name, else the input the refused request held, in the raised count.
    const double held = static_cast<double>(judged->input_tokens) * raised.ratio / std::max(judged->scale.ratio, 1.0);
    const auto below = figures.window ? *figures.window : static_cast<std::uint64_t>(std::min(held, 4.0e9));
    if (below > 0) learned->window = learned->window == 0 ? below : std::min(learned->window, below);
  }
}

std::optional<std::uint64_t> ServiceCounts::learned_window(std::string_view model) const {
  if (!learned || learned->model != model || learned->window == 0) return std::nullopt;
  return learned->window;
}

double ServiceCounts::least_ratio(std::string_view model) const {
  return learned && learned->model == model ? learned->scale.ratio : 1.0;
}

}  // namespace tessel_agent
