#pragma once
// What the services said of their own counts, kept per model: each refusal as too long, set against
// the request it refused, and each summary answer's count. The conversation's own answers stay on
// the session's path, and what they measure is handed in at each judgement. Every lesson's lifetime
// is decided here: a refusal is evidence about one request, and the answers after it are newer
// evidence that overrules it within a few prompts.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel_agent/compaction.hpp"
#include "tessel_agent/refusal_words.hpp"
#include "tessel_types/identity.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_types {
class AgentError;
}  // namespace tessel_types
namespace vantor {
class LlmError;
}  // namespace vantor

namespace tessel_agent {

// The words of a failure that refused its request as too long, the service's own included, for
// the figures they name; none for any other failure. A refusal for the request's size (a status
// 413) is one whatever its words say; any other failure is one where its words say so. A turn's
// failure reaches the harness as the loop's error, which carries that type too: a summary's refusal
// and a turn's are judged alike.
std::optional<std::string> refused_for_length(const vantor::LlmError& error);
std::optional<std::string> refused_for_length(const tessel_types::AgentError& error);

// `scale` raised after a request judged at `judged_tokens` of input, asking for `answer_limit`, was
// refused in words that name the figures read: to the share of the judgement the request's input
// takes where the words name it or a total it lies in (never lowered), by at most eight times.
// Words that name no count teach nothing of the scale.
TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                const RefusalFigures& figures);
TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                std::string_view words);

class ServiceEvidence {
 public:
  // How a model counts as the evidence stands.
  struct Counting {
    // The newest answer whose count is credible, if any, and what it measured (see MeasuredScale).
    std::optional<tessel_types::EntryId> anchor;
    TokenScale measured;
    TokenScale whole;
    std::uint64_t answered_input = 0;
    // What a request is judged by: the history's measure and the system prompt's and tools', each
    // raised by a refusal's lesson that newer answers have not overruled.
    TokenScale scale;
    TokenScale fixed;
    // A request was refused as too long and nothing was answered since: the next prompt compacts.
    bool must_compact = false;
  };

  // What a prompt's first request was judged to hold, for a refusal of it (or of a later request of
  // its run) to be set against.
  struct Judgement {
    std::string model;
    // How the model was read to count when the request was judged.
    Counting counting;
    // The request's input alone, without its answer limit: what a refusal's count is set against.
    std::uint64_t input_tokens = 0;
    // The model's window as given; 0 when none is (a refusal then names it, if anything does).
    std::uint64_t context_window = 0;
    // The answer limit the request asks for, which a refusal may name only within a total.
    std::uint64_t answer_limit = 0;
  };

  // How `model` counts, its newest credible answer measuring `measured` (none: no answer did).
  Counting counting(std::string_view model, const std::optional<MeasuredScale>& measured) const;

  // What a summary by `model` is judged by: the conversation it summarises, which counts as
  // `conversation` does unless the summary model's own answers or refusals showed otherwise, and
  // its instructions, which no conversation's history measures (see MeasuredScale::whole).
  struct SummaryScales {
    TokenScale conversation;
    TokenScale instructions;
  };
  SummaryScales summary_scales(std::string_view model, const Counting& conversation) const;
  // A prompt's request is judged (by `counting` as above): the lessons of its model that newer
  // answers overrule lose their hold here.
  void judge(Judgement judgement);
  // The same request after a compaction made it smaller.
  void rejudge_input(std::uint64_t input_tokens);
  // A request of the judged prompt's run was refused as too long in `words`; `added_tokens` is what
  // the run had added to the judged request before it (answers, tool results).
  void refused(std::string_view words, const std::vector<tessel_types::AgentMessage>& added);

  // The window `model` was shown to have, where no window is given.
  std::optional<std::uint64_t> learned_window(std::string_view model) const;

  // The window a summary model's refusal named, if smaller than `given`.
  std::uint32_t summary_window(std::string_view model, std::uint32_t given) const;
  // A summary answer of `model` counted `counted` tokens of a request estimated at `estimated`.
  void summary_answered(std::string_view model, std::uint64_t counted, std::uint64_t estimated);
  // A summary request of `model`, judged at `judged_tokens` by `scale` and asking for `answer_limit`,
  // was refused in `words`: the scale its next request is judged by, and the window it named, if any.
  TokenScale summary_refused(std::string_view model, TokenScale scale, std::uint64_t judged_tokens,
                             std::uint64_t answer_limit, const RefusalFigures& figures);

 private:
  // A refusal's raise of a model's scale, and the answer it was taught beside.
  struct Lesson {
    TokenScale scale;
    std::optional<tessel_types::EntryId> anchor;
    // The newer answers that measured less than it.
    int newer_answers = 0;
  };
  struct ModelEvidence {
    std::optional<Lesson> lesson;
    // The window a refusal named or showed, where none is given (0: none).
    std::uint64_t window = 0;
    // The most an answered request held as the service counted it: no window is below it.
    std::uint64_t answered_most = 0;
    // Of the model as a summary model.
    std::optional<TokenScale> summary_measured;
    std::optional<TokenScale> summary_lesson;
    std::uint32_t summary_window = 0;
  };
  const ModelEvidence* find(std::string_view model) const;
  // The scale a request of `model` is judged by, its newest answer `anchor` measuring `measured`:
  // that measure, raised by a refusal's lesson that newer answers have not overruled.
  TokenScale scale(std::string_view model, const std::optional<tessel_types::EntryId>& anchor,
                   TokenScale measured) const;
  // Whether the next prompt must compact before it sends again: a request was refused and no newer
  // answer is on the path than the one it was judged by.
  bool must_compact(const std::optional<tessel_types::EntryId>& anchor) const;
  // A summary model's scale: what its last answer measured, raised by a refusal no answer has
  // overruled since; `fallback` without either.
  TokenScale summary_scale(std::string_view model, TokenScale fallback) const;
  // `lesson` once the newest answer is `anchor`, measuring `measured`: none once overruled.
  static std::optional<Lesson> aged(std::optional<Lesson> lesson, const std::optional<tessel_types::EntryId>& anchor,
                                    TokenScale measured);

  std::map<std::string, ModelEvidence, std::less<>> models_;
  std::optional<Judgement> judged_;
  // What the run's refused request held beyond the judgement, and whether the next prompt still
  // has to compact for it.
  struct Refusal {
    std::optional<tessel_types::EntryId> anchor;
    bool compact = true;
  };
  std::optional<Refusal> refusal_;
};

}  // namespace tessel_agent
