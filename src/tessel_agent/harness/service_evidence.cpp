#include "tessel_agent/harness/service_evidence.hpp"

#include <algorithm>
#include <cmath>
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

// How many newer answers that do not bear a lesson out it takes to lapse it the first time, and how
// much longer it lasts each time it is taught again. An answer
// that measures at least kBorneOut of a scale's lesson bears it out: a service that counts some text
// (a paste in another script) above the rest measures a mix below what that text needs, and
// forgetting the lesson there would have the next such request refused again. A run that adds at
// least that share of the room a lesson keeps for runs bears that out.
constexpr std::uint64_t kFirstLifetime = 3;
constexpr std::uint64_t kRelearnedLonger = 4;
// Only so that a count cannot overflow: no conversation comes near it.
constexpr std::uint64_t kLongestLifetime = std::uint64_t{1} << 60;
constexpr double kBorneOut = 0.75;
// A refused request must be larger than this share of one recently answered to teach anything.
constexpr double kLeeway = 0.9;
// A scale or room taught again is the same lesson when it is at least this share of it; one this
// many times the one in force, or more, is a lesson of its own over it (see LessonSlot::teach).
constexpr double kSameLesson = 0.8;
constexpr double kOwnLesson = 1.5;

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

std::optional<std::string> refused_summary(const vantor::LlmError& error) {
  if (auto words = refused_for_length(error)) return words;
  const auto* invalid = std::get_if<vantor::LlmError::InvalidRequest>(&error.value);
  // A model the service does not know is no request too large.
  if (invalid == nullptr || invalid->message.starts_with("not_found:")) return std::nullopt;
  return failure_text(error.to_string(), error.service_message);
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

// ---- lessons

std::optional<double> LessonSlot::value() const {
  if (!lesson_) return std::nullopt;
  return lesson_->value;
}

double LessonSlot::stricter_of(double a, double b) const {
  return stricter_ == Stricter::Higher ? std::max(a, b) : std::min(a, b);
}

double LessonSlot::hold() const {
  if (!lesson_) return 1.0;
  return std::exp2(-static_cast<double>(lesson_->against * kFirstLifetime) / static_cast<double>(lesson_->lifetime));
}

double LessonSlot::raised(double base) const {
  if (!lesson_) return base;
  return std::max(base, base + (lesson_->value - base) * hold());
}

bool LessonSlot::same_or_stricter(double value, double than) const {
  // A size refused is the same lesson whatever it is: at or above the one taught, it was not
  // expected to fit. A scale or room is the same where it is nearly as large.
  return stricter_ == Stricter::Lower || value >= kSameLesson * than;
}

void LessonSlot::taught_again(double value, std::uint64_t refused, const Lesson& before) {
  // Longer each time, with no cap: only an answer that contradicts it ends the growth.
  const std::uint64_t lifetime = before.lifetime >= kLongestLifetime / kRelearnedLonger
                                     ? kLongestLifetime
                                     : before.lifetime * kRelearnedLonger;
  lesson_ = Lesson{stricter_of(value, before.value), lifetime, 0, refused != 0 ? refused : before.refused};
  lapsed_.reset();
}

void LessonSlot::teach(double value, std::uint64_t refused) {
  if (lesson_) {
    // One that teaches much less than the lesson in force is no more than that lesson says.
    if (!same_or_stricter(value, lesson_->value)) return;
    if (stricter_ == Stricter::Higher && value >= kOwnLesson * lesson_->value) {
      // A scale or room half as large again as the one in force, or more, is a lesson of its own
      // over it, taught as if none were in force: it lasts as a lesson of its own does, and once it
      // ends the one beneath is in force again, for what is left of its life. (Taking the place of
      // one taught again and again, a single wrong refusal lasted that long, and, once it lapsed,
      // left nothing of it.)
      beneath_ = std::exchange(lesson_, std::nullopt);
    } else {
      // A size refused within one in force shows it too large, not the answers within it wrong.
      if (lesson_->against > 0 && stricter_ == Stricter::Higher) {
        taught_again(value, refused, *lesson_);
      } else {
        lesson_->value = stricter_of(value, lesson_->value);
        lesson_->against = 0;
        if (refused != 0) lesson_->refused = refused;
      }
      return;
    }
  }
  if (lapsed_ && same_or_stricter(value, lapsed_->value)) {
    taught_again(value, refused, *lapsed_);
  } else {
    lesson_ = Lesson{value, kFirstLifetime, 0, refused};
    lapsed_.reset();
  }
}

std::optional<double> LessonSlot::known() const {
  if (lesson_) return lesson_->value;
  if (lapsed_) return lapsed_->value;
  return std::nullopt;
}

void LessonSlot::suspect(double value, std::uint64_t refused) {
  if (lesson_ || lapsed_) {
    teach(value, refused);
    return;
  }
  lapsed_ = Lesson{value, kFirstLifetime, 0, refused};
}

bool LessonSlot::ends(Lesson& lesson, Verdict verdict) {
  switch (verdict) {
    case Verdict::Overrules:
      return true;
    case Verdict::BearsOut:
      lesson.against = 0;
      return false;
    case Verdict::Against:
      return ++lesson.against >= lesson.lifetime;
  }
  return false;
}

LessonSlot::Verdict LessonSlot::verdict_on(const Lesson& lesson, Verdict verdict, std::uint64_t answered) {
  // A request as large as the one refused was answered: whatever the lesson says, it was wrong.
  if (answered != 0 && lesson.refused != 0 && answered >= lesson.refused) return Verdict::Overrules;
  return verdict;
}

void LessonSlot::weigh(Verdict verdict, std::optional<double> borne_value, std::uint64_t answered) {
  // The lesson beneath one in force is weighed by the same answers, as far as they go: one that
  // bears out or overrules the lesson over it does as much for it.
  if (beneath_ && ends(*beneath_, verdict_on(*beneath_, verdict, answered))) beneath_.reset();
  const Lesson* weighed = lesson_ ? &*lesson_ : lapsed_ ? &*lapsed_ : nullptr;
  if (weighed == nullptr) return;
  verdict = verdict_on(*weighed, verdict, answered);
  if (!lesson_) {
    // A lapsed lesson an answer bears out was right after all: it is back in force, for as long as
    // it lasted before. One shown wrong is forgotten; one only weighed against is remembered, so
    // that a refusal teaching it again is known for what it is.
    if (verdict == Verdict::BearsOut) {
      lesson_ = Lesson{lapsed_->value, lapsed_->lifetime, 0, lapsed_->refused};
      lapsed_.reset();
    } else if (verdict == Verdict::Overrules) {
      lapsed_.reset();
    }
    return;
  }
  if (verdict == Verdict::BearsOut && borne_value) lesson_->value = stricter_of(lesson_->value, *borne_value);
  if (!ends(*lesson_, verdict)) return;
  // One shown wrong is forgotten; one that lapsed is remembered (see teach).
  if (verdict == Verdict::Overrules) {
    lapsed_.reset();
  } else {
    lapsed_ = lesson_;
  }
  lesson_ = std::exchange(beneath_, std::nullopt);
}

namespace {

using Verdict = LessonSlot::Verdict;

// What an answer measuring `measured` says of a scale's lesson `taught`.
Verdict scale_verdict(double measured, double taught) {
  if (measured >= taught) return Verdict::Overrules;
  if (measured >= kBorneOut * taught) return Verdict::BearsOut;
  return Verdict::Against;
}

// What an answered request of `size` says of a lesson that requests must stay within `ceiling`: one
// past it that fit shows it wrong; one within it shows nothing for it.
Verdict ceiling_verdict(std::uint64_t size, double ceiling) {
  return static_cast<double>(size) > ceiling ? Verdict::Overrules : Verdict::Against;
}

std::uint64_t whole(std::optional<double> value) { return value ? static_cast<std::uint64_t>(*value) : 0; }

}  // namespace

// ---- the evidence of each model

bool ServiceEvidence::belies(const RecentSizes& answered, std::uint64_t refused_estimate) {
  // A tenth's leeway: an estimate is no exact measure of what two requests hold apart.
  return static_cast<double>(refused_estimate) <= kLeeway * static_cast<double>(answered.largest());
}

const ServiceEvidence::ModelEvidence* ServiceEvidence::find(std::string_view model) const {
  const auto found = models_.find(model);
  return found == models_.end() ? nullptr : &found->second;
}

ServiceEvidence::ModelEvidence& ServiceEvidence::of(std::string_view model) {
  auto found = models_.find(model);
  if (found == models_.end()) found = models_.emplace(std::string(model), ModelEvidence{}).first;
  return found->second;
}

void ServiceEvidence::answered(const Answers& answers) {
  ModelEvidence& model = of(answers.model);
  if (answers.measured) model.answered_most = std::max(model.answered_most, answers.measured->counted);
  if (!answers.newest || answers.newest == model.weighed_at) return;
  model.weighed_at = answers.newest;
  exit_ = false;
  // The newest answer's own count, where it reports one: an answer that reports none shows nothing
  // for a scale, and weighs against a lesson, which no answer can then bear out, so that it is
  // tested by sending.
  const bool counted = answers.measured && answers.measured->answer == *answers.newest;
  const bool judged = judged_ && judged_->model == answers.model && !judged_refused_;
  // The previous prompt's run was answered: its largest request carried what the run added. One as
  // large as a refused request contradicts what that refusal taught.
  const std::uint64_t size = judged ? judged_->input_estimate + answers.run_added_estimate : 0;
  if (judged) model.answered_sizes.add(size);
  // An answer to a request as large as one refused in words that teach nothing contradicts what
  // that refusal might have meant: the next such refusal is doubted again.
  if (unread_ && unread_->model == answers.model && judged && size >= unread_->size) unread_.reset();
  if (const auto taught = model.scale.known()) {
    model.scale.weigh(counted ? scale_verdict(std::max(answers.measured->scale.ratio, 1.0), *taught) : Verdict::Against,
                      std::nullopt, size);
  }
  if (const auto ceiling = model.ceiling.known()) {
    model.ceiling.weigh(judged ? ceiling_verdict(judged_->request_tokens, *ceiling) : Verdict::Against, std::nullopt,
                        size);
  }
  if (const auto room = model.room.known()) {
    const auto added = static_cast<double>(answers.run_added);
    model.room.weigh(added >= kBorneOut * *room ? Verdict::BearsOut : Verdict::Against, added, size);
  }
  if (const auto window = model.window.known()) {
    // An answered request that held more than the window shows it wrong.
    const bool past = answers.measured && static_cast<double>(answers.measured->counted) > *window;
    model.window.weigh(past ? Verdict::Overrules : Verdict::Against, std::nullopt, size);
  }
}

ServiceEvidence::Counting ServiceEvidence::counting(const Answers& answers) {
  answered(answers);
  const ModelEvidence& model = of(answers.model);
  Counting counting;
  if (answers.measured) {
    counting.anchor = answers.measured->answer;
    counting.measured = answers.measured->scale;
    counting.whole = answers.measured->whole;
    counting.fixed = answers.measured->fixed;
  }
  const double measured = std::max(counting.measured.ratio, 1.0);
  counting.scale = TokenScale{model.scale.raised(measured)};
  // A lesson that raised the history's scale raises the fixed parts' by as much.
  counting.fixed.ratio *= counting.scale.ratio / measured;
  counting.request_ceiling = whole(model.ceiling.value());
  counting.run_room = whole(model.room.value());
  counting.must_compact = refusal_ && refusal_->anchor == counting.anchor && refusal_->compact;
  return counting;
}

void ServiceEvidence::judge(Judgement judgement) {
  // A refusal after an older answer than the newest is forgotten, and one is acted on once.
  if (refusal_ && refusal_->anchor != judgement.counting.anchor) refusal_.reset();
  if (refusal_) refusal_->compact = false;
  judged_ = std::move(judgement);
  judged_refused_ = false;
}

void ServiceEvidence::rejudge(std::uint64_t input_tokens, std::uint64_t request_tokens, std::uint64_t input_estimate) {
  if (!judged_) return;
  judged_->input_tokens = input_tokens;
  judged_->request_tokens = request_tokens;
  judged_->input_estimate = input_estimate;
}

std::uint64_t ServiceEvidence::estimated(const std::vector<tessel_types::AgentMessage>& added) {
  std::uint64_t tokens = 0;
  for (const auto& message : added) tokens += estimate_tokens_for_message(message);
  return tokens;
}

void ServiceEvidence::refused(std::string_view words, const std::vector<tessel_types::AgentMessage>& added) {
  if (!judged_) return;
  exit_ = false;
  std::uint64_t added_tokens = 0;
  for (const auto& message : added) added_tokens += scaled_tokens_for_message(message, judged_->counting.scale);
  const std::uint64_t added_estimate = estimated(added);
  const RefusalFigures figures = read_refusal_figures(words);
  refusal_ = Refusal{judged_->counting.anchor, true};
  judged_refused_ = true;
  ModelEvidence& model = of(judged_->model);
  const std::uint64_t refused_size = judged_->input_estimate + added_estimate;
  // A request no larger than one answered lately did not fit only by a glitch's account: the next
  // prompt compacts, and nothing more is learned, of the window neither.
  if (belies(model.answered_sizes, refused_size)) return;
  if (judged_->context_window == 0) {
    // Without a window given, the one the words name is the model's while its evidence lasts; a
    // count alone shows only that the window is below it. A figure below what an answered request
    // held is neither: believed, it would leave every request after it too small for the summary.
    // One that answered request filled exactly is the window it was answered in.
    if (figures.window) {
      if (*figures.window >= model.answered_most) model.window.teach(static_cast<double>(*figures.window), refused_size);
    } else if (const auto counted = figures.input ? figures.input : figures.total;
               counted && *counted > model.answered_most) {
      model.window.teach(static_cast<double>(*counted), refused_size);
    }
  }
  // Set against what the refused request held: the judged request and what its run added before it.
  const std::uint64_t held = judged_->input_tokens + added_tokens;
  const Counting& counting = judged_->counting;
  TokenScale raised = raised_after_refusal(counting.scale, held, judged_->answer_limit, figures);
  raised.ratio = std::min(raised.ratio, kMostRaise * std::max(counting.measured.ratio, 1.0));
  if (raised.ratio > counting.scale.ratio) {
    model.scale.teach(raised.ratio, refused_size);
  } else {
    // Judged right, or named no count: the request still did not fit. Once, that may be a service's
    // glitch, and the next prompt only compacts; refused again at that size before a larger request
    // was answered, the requests after it stay below it.
    model.ceiling.suspect(static_cast<double>(judged_->request_tokens + added_tokens), refused_size);
  }
  if (added_tokens > 0) model.room.teach(static_cast<double>(added_tokens), refused_size);
}

void ServiceEvidence::refused_unread(const std::vector<tessel_types::AgentMessage>& added) {
  if (!judged_) return;
  exit_ = false;
  judged_refused_ = true;
  const std::uint64_t size = judged_->input_estimate + estimated(added);
  if (!unread_) {
    unread_ = Unread{judged_->model, size};
    return;
  }
  // Believed, and so is every such refusal after it until an answer contradicts it: an answer of a
  // smaller request (the first of a run whose next request was refused) shows nothing for it. What
  // the words mean is the service's, whichever model was refused: doubted for each model apart, a
  // conversation that goes from one model to another met only first refusals.
  unread_->size = unread_->model == judged_->model ? std::min(unread_->size, size) : size;
  unread_->model = judged_->model;
  refused("", added);
}

std::optional<std::uint64_t> ServiceEvidence::learned_window(std::string_view model) const {
  const ModelEvidence* found = find(model);
  if (found == nullptr || !found->window.value()) return std::nullopt;
  return whole(found->window.value());
}

void ServiceEvidence::nothing_sent() { exit_ = true; }

void ServiceEvidence::compaction_failed() {
  if (refusal_) refusal_->compact = true;
}

// ---- summaries

ServiceEvidence::SummaryLessons ServiceEvidence::summary_lessons(std::string_view model, std::uint32_t given_window,
                                                                 std::uint32_t given_limit,
                                                                 const Counting& conversation,
                                                                 bool narrowed) const {
  // The conversation counts as it does for its own model unless the summary model's answers showed
  // otherwise; the instructions, which no conversation's history measures, at most as its whole
  // requests count (see MeasuredScale::whole).
  SummaryLessons lessons{conversation.scale,
                         TokenScale{std::min(conversation.whole.ratio, conversation.scale.ratio)},
                         given_window,
                         given_limit,
                         0,
                         false};
  const ModelEvidence* found = find(model);
  if (found == nullptr) return lessons;
  if (found->summary_measured) lessons.conversation = lessons.instructions = *found->summary_measured;
  if (!narrowed) return lessons;
  if (found->summary_scale.value()) {
    lessons.conversation.ratio = found->summary_scale.raised(lessons.conversation.ratio);
    lessons.instructions.ratio = found->summary_scale.raised(lessons.instructions.ratio);
    lessons.narrowed = true;
  }
  if (const auto window = found->summary_window.value(); window && *window < given_window) {
    lessons.window = static_cast<std::uint32_t>(*window);
    lessons.answer_limit = summary_answer_limit(lessons.window, given_limit);
  }
  if (const auto ceiling = found->summary_ceiling.value()) {
    lessons.ceiling = whole(ceiling);
    lessons.narrowed = true;
  }
  return lessons;
}

void ServiceEvidence::summary_answered(std::string_view model, std::optional<std::uint64_t> counted,
                                       std::uint64_t estimated) {
  ModelEvidence& evidence = of(model);
  exit_ = false;
  ++summaries_sent_;
  evidence.summary_sizes.add(estimated);
  evidence.summary_size_doubted = false;
  std::optional<double> measured;
  if (counted && *counted > 0 && estimated > 0) {
    evidence.answered_most = std::max(evidence.answered_most, *counted);
    measured = std::max(1.0, static_cast<double>(*counted) / static_cast<double>(estimated));
    evidence.summary_measured = TokenScale{*measured};
  }
  const auto taught = evidence.summary_scale.known();
  evidence.summary_scale.weigh(measured && taught ? scale_verdict(*measured, *taught) : Verdict::Against,
                               std::nullopt, estimated);
  const auto ceiling = evidence.summary_ceiling.known();
  evidence.summary_ceiling.weigh(ceiling ? ceiling_verdict(estimated, *ceiling) : Verdict::Against, std::nullopt,
                                 estimated);
  const auto window = evidence.summary_window.known();
  const bool past = window && counted && static_cast<double>(*counted) > *window;
  evidence.summary_window.weigh(past ? Verdict::Overrules : Verdict::Against, std::nullopt, estimated);
}

void ServiceEvidence::summary_refused(std::string_view model, const SummaryLessons& planned,
                                      const SummaryRefusal& refusal) {
  ModelEvidence& evidence = of(model);
  exit_ = false;
  ++summaries_sent_;
  summary_request_refused(model, refusal.request);
  // Refused no larger than one it answered lately, its figures are a glitch's; the size is still
  // not sent again.
  const bool belied = belies(evidence.summary_sizes, refusal.estimated);
  const auto budget_of = [&](std::uint64_t window) {
    const auto clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(window, UINT32_MAX));
    return summary_input_budget(
        CompactionSummaryConfig{std::string(model), clamped, summary_answer_limit(clamped, planned.answer_limit)});
  };
  std::uint64_t window = planned.window;
  bool taught = false;
  // A window the words name is the model's while its evidence lasts, unless the model has answered
  // as much, or the summary's instructions alone would not fit it: no request could ever be sent to
  // overrule it.
  if (const auto named = refusal.figures.window;
      !belied && named && *named > 0 && *named < window && *named > evidence.answered_most &&
      planned.instructions.of(refusal.instructions) < budget_of(*named)) {
    window = *named;
    evidence.summary_window.teach(static_cast<double>(*named), refusal.estimated);
    taught = true;
  }
  TokenScale raised = raised_after_refusal(planned.conversation, refusal.judged, refusal.answer_limit, refusal.figures);
  const double measured = evidence.summary_measured ? evidence.summary_measured->ratio : 1.0;
  raised.ratio = std::min(raised.ratio, kMostRaise * std::max(measured, 1.0));
  // A count under which the instructions alone would not fit leaves no plan: no credible figure.
  if (!belied && raised.ratio > planned.conversation.ratio && raised.of(refusal.instructions) < budget_of(window)) {
    evidence.summary_scale.teach(raised.ratio, refusal.estimated);
    taught = true;
  }
  // A size the model answered lately is doubted once: the call asks for less, and the body is not
  // sent again, but the summaries after it are planned as before. (Taken for a lesson, each such
  // refusal set the size lower within the one it was planned by, and a model that refused now and
  // then at random brought the summaries down to a sliver of the conversation.) Refused so again
  // before it answered, it is believed: a conversation whose text now counts far above the text
  // those sizes held is refused at them every time.
  if (refusal.estimated <= evidence.summary_sizes.largest() && !evidence.summary_size_doubted) {
    evidence.summary_size_doubted = true;
    return;
  }
  // Any other size refused is a lesson whatever the words: the next request is smaller, by a
  // quarter where the figures said by how much, else by half, as nothing says how far off it was;
  // but never too small for the instructions and a little of the conversation, so that the size
  // alone always leaves a request to send, and a model that refuses even that is told so by its
  // next refusal.
  const double smaller = static_cast<double>(refusal.estimated) * (taught ? 0.75 : 0.5);
  evidence.summary_ceiling.teach(std::max(smaller, static_cast<double>(refusal.instructions + kLeastSummarised)),
                                 refusal.estimated);
}

void ServiceEvidence::summary_request_refused(std::string_view model, std::size_t request) {
  if (request != 0) of(model).summary_refusals.add(request);
}

bool ServiceEvidence::summary_refused_before(std::string_view model, std::size_t request) const {
  const ModelEvidence* found = find(model);
  return !exit_ && found != nullptr && request != 0 && found->summary_refusals.holds(request);
}

std::size_t ServiceEvidence::summary_request(std::string_view system_prompt, std::string_view prompt,
                                             std::uint32_t answer_limit) {
  std::size_t print = std::hash<std::string_view>{}(system_prompt);
  for (const std::size_t part : {std::hash<std::string_view>{}(prompt), std::size_t{answer_limit}}) {
    print ^= part + 0x9e3779b97f4a7c15ULL + (print << 6) + (print >> 2);
  }
  // 0 marks an empty place among the fingerprints.
  return print | 1;
}

void ServiceEvidence::summary_blocked(std::string_view model) {
  ModelEvidence& evidence = of(model);
  evidence.summary_scale.weigh(Verdict::Against);
  evidence.summary_ceiling.weigh(Verdict::Against);
  evidence.summary_window.weigh(Verdict::Against);
  evidence.summary_measured.reset();
}

}  // namespace tessel_agent
