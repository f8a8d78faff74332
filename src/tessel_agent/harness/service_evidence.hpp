#pragma once
// What the services said of their own counts, kept per model, for a turn's request and a summary's
// alike: each refusal as too long, set against the request it refused, and each answer after it.
// The conversation's own answers stay on the session's path, and what they measure is handed in at
// each judgement. Every lesson's lifetime is decided here, by one rule (see Lesson): a refusal is
// evidence about one request, the answers after it are newer evidence, and a lesson lasts as long
// as its evidence does.

#include <algorithm>
#include <array>
#include <cstddef>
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

// The least a summary request is planned to carry of the conversation beside its instructions, in
// estimated tokens, whatever sizes its model refused.
inline constexpr std::uint64_t kLeastSummarised = 64;

// The words of a failure that refused its request as too long, the service's own included, for
// the figures they name; none for any other failure. A refusal for the request's size (a status
// 413) is one whatever its words say; any other failure is one where its words say so. A turn's
// failure reaches the harness as the loop's error, which carries that type too: a summary's refusal
// and a turn's are judged alike.
std::optional<std::string> refused_for_length(const vantor::LlmError& error);
std::optional<std::string> refused_for_length(const tessel_types::AgentError& error);
// A summary request refused, as above or as an invalid request in words no service's table holds:
// a summary request holds nothing but its texts, so sending it again unchanged can only fail again.
std::optional<std::string> refused_summary(const vantor::LlmError& error);

// `scale` raised after a request judged at `judged_tokens` of input, asking for `answer_limit`, was
// refused in words that name the figures read: to the share of the judgement the request's input
// takes where the words name it or a total it lies in (never lowered), by at most eight times.
// Words that name no count teach nothing of the scale.
TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                const RefusalFigures& figures);
TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                std::string_view words);

// One thing a refusal taught (a scale, a size or window that did not fit, room a run adds), and how
// long it lasts. The refusal was of a request of a known size (estimated tokens); a later answer of
// the same model to a request at least as large contradicts it, and so does one that overrules it
// otherwise (a measure at least as high, a larger size that fit): it is forgotten. Every other newer
// answer either bears it out or weighs against it; once as many have weighed against it as its
// lifetime, it lapses, and the next request is sent as if it had never been taught: a lesson no
// answer can reach is tested by sending. A lapsed lesson is remembered until an answer contradicts
// it: a refusal that teaches it again, however long after, shows the answers that lapsed it wrong,
// and the lesson then lasts four times as long as before, with no cap. A service that keeps refusing
// the same then fails a conversation about log n times in n prompts, while one wrong refusal is
// overruled within a few answers and forgotten once a request as large is answered. A scale or room
// half as large again as the one in force, or more, is a first lesson of its own over it, weighed
// by the same answers: once it ends, the one beneath is in force again, so that a wrong refusal
// naming too much neither lasts as long as a lesson taught again and again nor ends it.
class LessonSlot {
 public:
  // Whether a larger value is the stricter lesson (a scale, room) or a smaller one (a size, a window).
  enum class Stricter : std::uint8_t { Higher, Lower };
  enum class Verdict : std::uint8_t { Overrules, BearsOut, Against };

  explicit LessonSlot(Stricter stricter = Stricter::Higher) : stricter_(stricter) {}

  // The value in force, none once it lapsed or was overruled; with one lapsed, that too.
  std::optional<double> value() const;
  std::optional<double> known() const;
  // How many answers against it the lesson in force lasts (0: none in force).
  std::uint64_t lifetime() const { return lesson_ ? lesson_->lifetime : 0; }
  // The share of what a lesson raises above the answers' measure that still holds: it halves with
  // each third of its lifetime's answers against it (with each answer, for a first lesson).
  double hold() const;
  // `base` (a scale the answers measured) raised by the share of the lesson in force that holds.
  double raised(double base) const;
  // A refusal of a request of `refused` estimated tokens (0: unknown) teaches `value`. Taught while
  // one is in force, it is the same refusal again: the stricter of the two, its lifetime started
  // again. Taught after one lapsed, or, for a scale or room, once answers have weighed against one
  // in force, those answers were shown wrong: it is taught again, the stricter of the two, and lasts
  // four times as long. (A size refused within one in force shows that size too large, not the
  // answers within it wrong.) A scale or room much below the lesson is not that lesson again: one in
  // force covers it, and after one lapsed it is a first lesson.
  void teach(double value, std::uint64_t refused = 0);
  // As teach, but a first refusal is only suspected: it is born lapsed, so that it is taught only
  // when a refusal shows it again before an answer contradicts it.
  void suspect(double value, std::uint64_t refused = 0);
  // A newer answer's verdict on the lesson, or on one lapsed, to a request of `answered` estimated
  // tokens (0: unknown): one at least as large as the refused request contradicts it whatever the
  // verdict. An answer that bears a lapsed lesson out brings it back in force; bearing out a lesson
  // in force may also make it stricter.
  void weigh(Verdict verdict, std::optional<double> borne_value = std::nullopt, std::uint64_t answered = 0);

 private:
  struct Lesson {
    double value = 0;
    std::uint64_t lifetime = 0;
    std::uint64_t against = 0;
    // The estimated size of the last refused request that taught it (0: unknown).
    std::uint64_t refused = 0;
  };
  void taught_again(double value, std::uint64_t refused, const Lesson& before);
  // `verdict` on `lesson`, overruled by an answer to a request of `answered` tokens as large as the
  // one it was refused.
  static Verdict verdict_on(const Lesson& lesson, Verdict verdict, std::uint64_t answered);
  // Whether `verdict` ends `lesson`, in force: one that overrules it, or the last answer against it
  // that its lifetime allows; one that bears it out starts its count of answers against it again.
  static bool ends(Lesson& lesson, Verdict verdict);
  bool same_or_stricter(double value, double than) const;
  double stricter_of(double a, double b) const;

  Stricter stricter_;
  std::optional<Lesson> lesson_;
  // The lesson that lapsed last, until an answer contradicts it (see teach).
  std::optional<Lesson> lapsed_;
  // A scale or room in force beneath the stricter one in force over it (see teach).
  std::optional<Lesson> beneath_;
};

class ServiceEvidence {
 public:
  // How a model counts as the evidence stands.
  struct Counting {
    // The newest answer whose count is credible, if any, and what it measured (see MeasuredScale).
    std::optional<tessel_types::EntryId> anchor;
    TokenScale measured;
    TokenScale whole;
    // What a request is judged by: the history's measure and the system prompt's and tools', each
    // raised by a refusal's lesson that newer answers have not overruled.
    TokenScale scale;
    TokenScale fixed;
    // A request of this many tokens as judged (input and answer limit) did not fit: the next ones
    // stay below it (0: no such lesson).
    std::uint64_t request_ceiling = 0;
    // What the runs of this conversation add beyond their first request, to be kept free for them.
    std::uint64_t run_room = 0;
    // A request was refused as too long and nothing was answered since: the next prompt compacts.
    bool must_compact = false;
  };

  // What the path shows of a model's answers since the evidence last heard of them.
  struct Answers {
    std::string model;
    // The newest answer of the model on the path, whatever it reports: each new one is one more
    // answer for the lessons to be weighed against.
    std::optional<tessel_types::EntryId> newest;
    // The newest credible count of the model's answers (none: none reports one).
    std::optional<MeasuredScale> measured;
    // What the last run added beyond its first request, as the service is judged to count it, and
    // as estimated.
    std::uint64_t run_added = 0;
    std::uint64_t run_added_estimate = 0;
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
    // The request's room in the window as judged: its input and the answer limit it is given.
    std::uint64_t request_tokens = 0;
    // The request's input as estimated, whatever the scale: what sizes of requests are compared by.
    std::uint64_t input_estimate = 0;
  };

  // Weighs the lessons of `answers.model` against the answers that came since they were last
  // weighed: once per answer, however often it is called.
  void answered(const Answers& answers);
  // The same, then says how the model counts.
  Counting counting(const Answers& answers);

  // A prompt's request is judged (by `counting` above).
  void judge(Judgement judgement);
  // The same request after a compaction made it smaller.
  void rejudge(std::uint64_t input_tokens, std::uint64_t request_tokens, std::uint64_t input_estimate);
  // A request of the judged prompt's run was refused as too long in `words`; `added` is what the
  // run had added to the judged request before it (answers, tool results).
  void refused(std::string_view words, const std::vector<tessel_types::AgentMessage>& added);
  // A request of the judged prompt's run was refused as invalid in words that say nothing of its
  // length. Once, that is no evidence: a request can be invalid whatever its size. Refused so again,
  // of that model or another, before the model refused answered a request as large, it is read as a
  // refusal for length that names nothing, so that the next prompt's summary tests it by sending;
  // and so is every such refusal after it, until the model last refused answers a request as large.
  void refused_unread(const std::vector<tessel_types::AgentMessage>& added);

  // The window `model` was shown to have, where no window is given.
  std::optional<std::uint64_t> learned_window(std::string_view model) const;

  // A prompt failed with no request sent, whatever withheld it (a lesson that leaves no plan, a
  // request refused before): the next prompt's summary request is the one its lessons plan, even a
  // body refused before, or where they leave none the largest the window allows, planned by no
  // lesson; and a turn that no cut can make fit is sent as it is. So no guard fails two prompts in
  // a row without a request sent. Any request sent ends that.
  void nothing_sent();
  // The compaction a refusal made the prompt do failed: the next prompt compacts for it still,
  // rather than send again the history it refused.
  void compaction_failed();
  bool exiting() const { return exit_; }
  // How many summary requests were sent, answered or refused: whether a compaction sent any.
  std::uint64_t summaries_sent() const { return summaries_sent_; }

  // What a summary request of a model is planned by: how it counts the conversation and the
  // instructions, its window and answer limit, and the estimated input it must stay within (0: no
  // such lesson).
  struct SummaryLessons {
    TokenScale conversation;
    TokenScale instructions;
    std::uint32_t window = 0;
    std::uint32_t answer_limit = 0;
    std::uint64_t ceiling = 0;
    // Whether a lesson narrows the plan, which without it may hold more.
    bool narrowed = false;

    friend bool operator==(const SummaryLessons&, const SummaryLessons&) = default;
  };
  // `given_window` and `given_limit` are the summary model's as configured; `conversation` how the
  // conversation it summarises counts. With `narrowed` false, what the answers measured alone, as if
  // no refusal had taught anything.
  SummaryLessons summary_lessons(std::string_view model, std::uint32_t given_window, std::uint32_t given_limit,
                                 const Counting& conversation, bool narrowed = true) const;
  // A summary answer of `model` to a request of `estimated` tokens of input, which the service
  // counted as `counted` (none: no credible count).
  void summary_answered(std::string_view model, std::optional<std::uint64_t> counted, std::uint64_t estimated);
  // A summary request of `model`, of `estimated` tokens of input judged at `judged` and asking for
  // `answer_limit`, was refused; `figures` are what its words name (none for words that name no
  // figure), and `instructions` the estimate of what the summary needs whatever it summarises. A
  // figure that would leave no plan at all (the instructions alone over the window), a window no
  // larger than what the model has answered, and any figure of a refusal of a request no larger
  // than one the model answered lately is no lesson; the size refused is, but where the model
  // answered a request as large lately only once it refuses such a size again before an answer.
  struct SummaryRefusal {
    std::size_t request = 0;
    std::uint64_t estimated = 0;
    std::uint64_t judged = 0;
    std::uint32_t answer_limit = 0;
    RefusalFigures figures;
    std::uint64_t instructions = 0;
  };
  void summary_refused(std::string_view model, const SummaryLessons& planned, const SummaryRefusal& refusal);
  // `model` refused a summary request of this fingerprint (see summary_request); summary_refused
  // records it too. A branch summary, whose other lessons stay with its call, records it here.
  void summary_request_refused(std::string_view model, std::size_t request);
  // Whether `model` refused a summary request of exactly this text and answer limit before: one
  // that lessons since forgotten, or another branch, would have sent again unchanged.
  bool summary_refused_before(std::string_view model, std::size_t request) const;
  // The fingerprint of a summary request's texts and answer limit, for the above.
  static std::size_t summary_request(std::string_view system_prompt, std::string_view prompt,
                                     std::uint32_t answer_limit);
  // No summary request of `model` could be planned as its evidence stands: one more use that showed
  // nothing for its lessons, so that one under which nothing can be sent is tested before long; and
  // its last answer's measure, one reading that no later answer could replace, gives way to the
  // conversation's until its next answer measures again.
  void summary_blocked(std::string_view model);

 private:
  // The last `N` values kept, the oldest making way for the newest (0: no value yet).
  template <typename Value, std::size_t N>
  class Recent {
   public:
    void add(Value value) {
      values_[next_] = value;
      next_ = (next_ + 1) % N;
    }
    Value largest() const { return *std::ranges::max_element(values_); }
    bool holds(Value value) const { return std::ranges::find(values_, value) != values_.end(); }

   private:
    std::array<Value, N> values_{};
    std::size_t next_ = 0;
  };
  // The sizes of the last few requests a model answered, as estimated. A refusal of a request no
  // larger than one of them is no evidence of a size that does not fit, nor of a count the answers
  // belie (a glitch, a proxy's): it makes the next prompt compact and teaches nothing.
  using RecentSizes = Recent<std::uint64_t, 8>;
  static bool belies(const RecentSizes& answered, std::uint64_t refused_estimate);
  struct ModelEvidence {
    // Of the model as a conversation's model.
    LessonSlot scale{LessonSlot::Stricter::Higher};
    LessonSlot ceiling{LessonSlot::Stricter::Lower};
    LessonSlot room{LessonSlot::Stricter::Higher};
    // The newest answer the lessons were weighed against.
    std::optional<tessel_types::EntryId> weighed_at;
    RecentSizes answered_sizes;
    // The window a refusal named or showed, where none is given.
    LessonSlot window{LessonSlot::Stricter::Lower};
    // The most an answered request held as the service counted it, on either road: no window is
    // below it.
    std::uint64_t answered_most = 0;
    // Of the model as a summary model: its count as its last answer measured, and its lessons.
    std::optional<TokenScale> summary_measured;
    LessonSlot summary_scale{LessonSlot::Stricter::Higher};
    LessonSlot summary_ceiling{LessonSlot::Stricter::Lower};
    LessonSlot summary_window{LessonSlot::Stricter::Lower};
    RecentSizes summary_sizes;
    // A refusal of a size among those was doubted, and the model has answered no summary since.
    bool summary_size_doubted = false;
    // The fingerprints of the last summary requests it refused.
    Recent<std::size_t, 32> summary_refusals;
  };
  // What a run added to its judged request, as estimated.
  static std::uint64_t estimated(const std::vector<tessel_types::AgentMessage>& added);
  const ModelEvidence* find(std::string_view model) const;
  ModelEvidence& of(std::string_view model);

  std::map<std::string, ModelEvidence, std::less<>> models_;
  std::optional<Judgement> judged_;
  // The judged request was refused: not evidence that it fit.
  bool judged_refused_ = false;
  // What the run's refused request held beyond the judgement, and whether the next prompt still
  // has to compact for it.
  struct Refusal {
    std::optional<tessel_types::EntryId> anchor;
    bool compact = true;
  };
  std::optional<Refusal> refusal_;
  // The model whose request was refused last as invalid in words that teach nothing, and the least
  // such request's estimated size, with no answer of it to a request as large since (see
  // refused_unread).
  struct Unread {
    std::string model;
    std::uint64_t size = 0;
  };
  std::optional<Unread> unread_;
  // The last prompt failed with nothing sent (see nothing_sent).
  bool exit_ = false;
  std::uint64_t summaries_sent_ = 0;
};

}  // namespace tessel_agent
