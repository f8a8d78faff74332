#include "tessel_agent/harness/service_evidence.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "tessel_agent/harness/core.hpp"
#include "tessel_types/errors.hpp"
#include "vantor/error.hpp"

namespace tessel_agent {

namespace {

// One refusal raises a scale at most this many times, and no lesson stands above this many times
// what the answers measured: a byte-level tokenizer counts at most a token a byte, four estimated
// tokens, and a judgement already scaled by the service's counts is not believed to be off by twice
// that. Lessons then cannot compound past it, however many refusals come.
constexpr double kMostRaise = 8.0;

// How many newer answers that measure well below a refusal's lesson it takes to overrule it; each
// halves what the lesson adds to their measure until then. An answer that measures at least this
// share of the lesson bears it out: a service that counts some text (a paste in another script)
// above the rest measures a mix below what that text needs, and forgetting the lesson there would
// have the next such request refused again.
constexpr int kAnswersToOverrule = 3;
constexpr double kBorneOut = 0.75;

std::optional<std::string> length_refusal(bool refused_for_size, std::string words) {
  if (refused_for_size || says_context_too_long(words)) return words;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refused_for_length(const vantor::LlmError& error) {
  return length_refusal(error.refused_for_size(), failure_text(error.to_string(), error.service_message));
}

std::optional<std::string> refused_for_length(const tessel_types::AgentError& error) {
  const auto* provider = std::get_if<tessel_types::AgentError::Provider>(&error.value);
  return length_refusal(provider != nullptr && provider->too_large, failure_text(error));
}

TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                const RefusalFigures& figures) {
  const std::optional<std::uint64_t> counted = figures.request_input(answer_limit);
  const double ratio = std::max(scale.ratio, 1.0);
  // Without a count the words say nothing of how the service counts (a proxy's limit on a body's
  // size says nothing at all): the request is made smaller, the scale stays.
  if (!counted || judged_tokens == 0) return TokenScale{ratio};
  // A count says by how much the judgement was low, and no more: a count within it (an answer limit
  // that did not fit) leaves the scale as it was.
  const double share = static_cast<double>(*counted) / static_cast<double>(judged_tokens);
  return TokenScale{ratio * std::clamp(share, 1.0, kMostRaise)};
}

TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                std::string_view words) {
  return raised_after_refusal(scale, judged_tokens, answer_limit, read_refusal_figures(words));
}

const ServiceEvidence::ModelEvidence* ServiceEvidence::find(std::string_view model) const {
  const auto found = models_.find(model);
  return found == models_.end() ? nullptr : &found->second;
}

std::optional<ServiceEvidence::Lesson> ServiceEvidence::aged(std::optional<Lesson> lesson,
                                                             const std::optional<tessel_types::EntryId>& anchor,
                                                             TokenScale measured) {
  // A newer answer than the one the lesson was taught beside: at or above it, it stands in the
  // lesson's place; well below it, it takes half of what the lesson adds, and after a few, all of it.
  if (!lesson || lesson->anchor == anchor) return lesson;
  const double ratio = std::max(measured.ratio, 1.0);
  if (ratio >= lesson->scale.ratio) return std::nullopt;
  lesson->anchor = anchor;
  if (ratio >= kBorneOut * lesson->scale.ratio) return lesson;
  if (++lesson->newer_answers >= kAnswersToOverrule) return std::nullopt;
  lesson->scale.ratio = ratio + (lesson->scale.ratio - ratio) / 2;
  return lesson;
}

TokenScale ServiceEvidence::scale(std::string_view model, const std::optional<tessel_types::EntryId>& anchor,
                                  TokenScale measured) const {
  TokenScale scale{std::max(measured.ratio, 1.0)};
  const ModelEvidence* found = find(model);
  if (found == nullptr) return scale;
  if (const auto lesson = aged(found->lesson, anchor, measured)) scale.ratio = std::max(scale.ratio, lesson->scale.ratio);
  return scale;
}

ServiceEvidence::Counting ServiceEvidence::counting(std::string_view model,
                                                   const std::optional<MeasuredScale>& measured) const {
  Counting counting;
  if (measured) {
    counting.anchor = measured->answer;
    counting.measured = measured->scale;
    counting.whole = measured->whole;
    counting.fixed = measured->fixed;
    counting.answered_input = measured->counted;
  }
  counting.scale = scale(model, counting.anchor, counting.measured);
  // A lesson that raised the history's scale raises the fixed parts' by as much.
  counting.fixed.ratio *= counting.scale.ratio / counting.measured.ratio;
  counting.must_compact = must_compact(counting.anchor);
  return counting;
}

ServiceEvidence::SummaryScales ServiceEvidence::summary_scales(std::string_view model,
                                                              const Counting& conversation) const {
  return {summary_scale(model, conversation.scale),
          summary_scale(model, TokenScale{std::min(conversation.whole.ratio, conversation.scale.ratio)})};
}

void ServiceEvidence::judge(Judgement judgement) {
  if (auto found = models_.find(judgement.model); found != models_.end()) {
    found->second.lesson = aged(found->second.lesson, judgement.counting.anchor, judgement.counting.measured);
  }
  if (judgement.counting.answered_input > 0) {
    ModelEvidence& model = models_[judgement.model];
    model.answered_most = std::max(model.answered_most, judgement.counting.answered_input);
  }
  // A refusal after an older answer than the newest is forgotten, and one is acted on once.
  if (refusal_ && refusal_->anchor != judgement.counting.anchor) refusal_.reset();
  if (refusal_) refusal_->compact = false;
  judged_ = std::move(judgement);
}

void ServiceEvidence::rejudge_input(std::uint64_t input_tokens) {
  if (judged_) judged_->input_tokens = input_tokens;
}

void ServiceEvidence::refused(std::string_view words, const std::vector<tessel_types::AgentMessage>& added) {
  if (!judged_) return;
  std::uint64_t added_tokens = 0;
  for (const auto& message : added) added_tokens += scaled_tokens_for_message(message, judged_->counting.scale);
  const RefusalFigures figures = read_refusal_figures(words);
  refusal_ = Refusal{judged_->counting.anchor, true};
  ModelEvidence& model = models_[judged_->model];
  // Set against what the refused request held: the judged request and what its run added before it.
  const std::uint64_t held = judged_->input_tokens + added_tokens;
  const Counting& counting = judged_->counting;
  TokenScale raised = raised_after_refusal(counting.scale, held, judged_->answer_limit, figures);
  raised.ratio = std::min(raised.ratio, kMostRaise * std::max(counting.measured.ratio, 1.0));
  if (raised.ratio > counting.scale.ratio) model.lesson = Lesson{raised, counting.anchor, 0};
  if (judged_->context_window == 0) {
    // Without a window given, the one the words name is the model's from now on; a count alone
    // shows only that the window is below it. A figure below what an answered request held is
    // neither: believed, it would leave every request after it too small for the summary alone.
    if (figures.window) {
      if (*figures.window > model.answered_most) model.window = *figures.window;
    } else if (const auto counted = figures.input ? figures.input : figures.total;
               counted && *counted > model.answered_most) {
      model.window = model.window == 0 ? *counted : std::min(model.window, *counted);
    }
  }
}

bool ServiceEvidence::must_compact(const std::optional<tessel_types::EntryId>& anchor) const {
  return refusal_ && refusal_->anchor == anchor && refusal_->compact;
}

std::optional<std::uint64_t> ServiceEvidence::learned_window(std::string_view model) const {
  const ModelEvidence* found = find(model);
  if (found == nullptr || found->window == 0) return std::nullopt;
  return found->window;
}

TokenScale ServiceEvidence::summary_scale(std::string_view model, TokenScale fallback) const {
  const ModelEvidence* found = find(model);
  if (found == nullptr) return fallback;
  TokenScale scale = found->summary_measured.value_or(fallback);
  if (found->summary_lesson) scale.ratio = std::max(scale.ratio, found->summary_lesson->ratio);
  return scale;
}

std::uint32_t ServiceEvidence::summary_window(std::string_view model, std::uint32_t given) const {
  const ModelEvidence* found = find(model);
  if (found == nullptr || found->summary_window == 0) return given;
  return std::min(given, found->summary_window);
}

void ServiceEvidence::summary_answered(std::string_view model, std::uint64_t counted, std::uint64_t estimated) {
  if (counted == 0 || estimated == 0) return;
  ModelEvidence& evidence = models_[std::string(model)];
  // The newest measure of how the summary model counts stands in the place of what a refusal taught.
  evidence.summary_measured = TokenScale{std::max(1.0, static_cast<double>(counted) / static_cast<double>(estimated))};
  evidence.summary_lesson.reset();
}

TokenScale ServiceEvidence::summary_refused(std::string_view model, TokenScale scale, std::uint64_t judged_tokens,
                                            std::uint64_t answer_limit, const RefusalFigures& figures) {
  ModelEvidence& evidence = models_[std::string(model)];
  TokenScale raised = raised_after_refusal(scale, judged_tokens, answer_limit, figures);
  const double measured = evidence.summary_measured ? evidence.summary_measured->ratio : 1.0;
  raised.ratio = std::min(raised.ratio, kMostRaise * std::max(measured, 1.0));
  if (!evidence.summary_lesson || evidence.summary_lesson->ratio < raised.ratio) evidence.summary_lesson = raised;
  if (figures.window && *figures.window > 0) {
    const auto named = static_cast<std::uint32_t>(std::min<std::uint64_t>(*figures.window, UINT32_MAX));
    evidence.summary_window = named;
  }
  return raised;
}

}  // namespace tessel_agent
