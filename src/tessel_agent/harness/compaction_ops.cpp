// Automatic compaction before a prompt: the decision (with the before-compact hooks), the summary
// request, and the compaction entry appended to the session.

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "platform/datetime.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tessel_agent/harness/core.hpp"
#include "tessel_loop/composite.hpp"
#include "tessel_loop/stream_state.hpp"

namespace tessel_agent {

using session::SessionEntry;
using tessel_types::AgentError;
using tessel_types::CompactionError;
using tessel_types::HarnessError;
using tessel_types::HarnessPhase;

namespace {

HarnessError summary_failed(std::string text) { return HarnessError(CompactionError::SummaryFailed{std::move(text)}); }

bool is_blank(std::string_view text) { return platform::trim_whitespace(text).empty(); }

// The compaction error a harness error wraps, if it wraps one.
const CompactionError* compaction_error_of(const HarnessError& error) {
  const auto* wrapped = std::get_if<HarnessError::Compaction>(&error.value);
  return wrapped == nullptr ? nullptr : &wrapped->error;
}

// A history over the window with no cut can go no further: say which settings it ran into.
HarnessError no_cut_over_the_window(const CompactionPrereqs& prereqs) {
  return HarnessError(CompactionError::NoValidBoundary{prereqs.settings.no_cut_reason(prereqs.history_tokens)});
}

template <typename Variant>
bool is_compaction_error(const HarnessError& error) {
  const CompactionError* compaction = compaction_error_of(error);
  return compaction != nullptr && std::holds_alternative<Variant>(compaction->value);
}

std::optional<session::CompactionEntry> last_compaction(const std::vector<SessionEntry>& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (const auto* compaction = std::get_if<session::SessionEntryPayload::Compaction>(&entry->payload.value)) {
      return *compaction;
    }
  }
  return std::nullopt;
}

// Whether `entries`, the end of a path, hold all that measure_scale reads of the whole path: the
// newest answer whose count it believes for `window`, and the request it answered (the last
// compaction before it, with the entries from that compaction's first kept one).
bool holds_measured_request(const std::vector<SessionEntry>& entries, std::uint64_t window, std::string_view model) {
  const auto request = newest_measured_request(entries, window, model);
  return request && request->first_kept;
}

// What compaction judges a prompt by: the end of the active path, and the measure of the whole
// path's newest credible answer where that end alone does not hold its request.
struct CompactionPath {
  std::vector<SessionEntry> entries;
  std::optional<KnownCounts> known;
};

// Whether `known` tells what the whole path shows beyond `tail`, the path's end: it reaches into
// `tail`, no answer of `tail` reports a credible count newer than the one it measured, and `tail`
// holds an answer of the model (then the whole path's newest).
bool known_beyond(const std::vector<SessionEntry>& tail, const KnownCounts& known, std::string_view model,
                  std::uint64_t window, std::uint64_t fixed_tokens) {
  if (known.model != model || known.window != window || known.fixed_tokens != fixed_tokens) return false;
  if (!std::ranges::any_of(tail, [&](const SessionEntry& entry) { return entry.id == known.through; })) return false;
  if (const auto newest = newest_measured_request(tail, window, model);
      newest && !(known.measured && tail[newest->answer].id == known.measured->answer)) {
    return false;
  }
  return newest_answer(tail, model).has_value();
}

// The end of the active path that compaction judges, read without the history that compactions
// summarised: the live region, and back as far as the request of the newest answer that reports
// its count, or, where `known` already tells what lies before the live region, the live region
// alone. The whole path when neither the last live region nor the two last hold what the
// judgement reads. `known` is brought up to the end of the path.
session::SessionResult<CompactionPath> read_compaction_path(session::Session& session, const std::string& model,
                                                            std::uint64_t window, std::uint64_t fixed_tokens,
                                                            std::optional<KnownCounts>& known) {
  const auto whole = [&](std::vector<SessionEntry> entries) {
    if (!entries.empty()) {
      known = KnownCounts{model, window, fixed_tokens, entries.back().id,
                          measure_scale(entries, fixed_tokens, window, model)};
    }
    return CompactionPath{std::move(entries), std::nullopt};
  };
  for (std::size_t compactions = 1; compactions <= 2; ++compactions) {
    auto tail = session.read_active_tail(compactions);
    if (!tail) return std::unexpected(std::move(tail.error()));
    if (tail->whole || holds_measured_request(tail->entries, window, model)) return whole(std::move(tail->entries));
    if (known && known_beyond(tail->entries, *known, model, window, fixed_tokens)) {
      known->through = tail->entries.back().id;
      return CompactionPath{std::move(tail->entries), known};
    }
  }
  auto path = session.read_active_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return whole(std::move(*path));
}

// The estimate of the system prompt and the tools a request carries: its active tools' names,
// descriptions and parameter schemas.
std::uint64_t fixed_request_tokens(const std::optional<std::string>& system_prompt, const tessel_types::ToolList& tools,
                                   const std::optional<std::set<std::string>>& active_tools) {
  std::uint64_t tokens = system_prompt ? estimate_tokens_for_text(*system_prompt) : 0;
  for (const auto& tool : tools) {
    if (active_tools && !active_tools->contains(std::string(tool->name()))) continue;
    tokens += estimate_tokens_for_text(tool->name()) + estimate_tokens_for_text(tool->description()) +
              estimate_tokens_for_text(platform::json::to_text(tool->parameters_schema()));
  }
  return tokens;
}

// What `entries` show of `model`'s answers: its newest, the newest it reported a credible count
// for (`measured`, when already known), and what the last run added beyond its first request (as
// that count scales it).
ServiceEvidence::Answers model_answers(const std::vector<SessionEntry>& entries, const std::string& model,
                                       std::uint64_t fixed_tokens, std::uint64_t window,
                                       std::optional<MeasuredScale> measured) {
  if (!measured) measured = measure_scale(entries, fixed_tokens, window, model);
  ServiceEvidence::Answers answers{model, newest_answer(entries, model), std::move(measured), 0, 0};
  answers.run_added = last_run_added(entries, answers.measured ? answers.measured->scale : TokenScale{});
  answers.run_added_estimate = last_run_added(entries, TokenScale{});
  return answers;
}

}  // namespace

HarnessError summary_request_failed(std::string_view what, const vantor::LlmError& error) {
  CompactionError::SummaryFailed failed{error.to_string(), error.service_message};
  HarnessError failure(CompactionError(std::move(failed)));
  warn_of_failure(what, failure.to_string(), error.service_message);
  return failure;
}

std::expected<vantor::ChatResponse, vantor::LlmError> AgentHarness::summary_chat(
    const vantor::Provider& provider, const vantor::ChatRequest& request,
    const platform::CancellationToken& token) const {
  // Streamed, as a turn's answer is: the HTTP client's read time-out then bounds each wait for the
  // next piece of a summary being written, where a one-shot answer, which arrives only once the
  // whole summary is written, ran into it on a slow model.
  const auto sent = std::chrono::steady_clock::now();
  auto opened = provider.chat_stream(request, token, platform::kNoDeadline);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Only an answer its stream ended is one: an error the service sent inside the stream, a body
  // cut off or one that ends without its end fails the summary, and nothing of it is kept.
  auto answered = tessel_loop::collect_answer(*opened, token);
  opened->stream.reset();
  // One the model ended at its answer limit is whole as the service sees it, and is kept as it
  // stands: refusing it would refuse every later summary of a history that only grows.
  if (answered && std::holds_alternative<vantor::StopReason::MaxTokens>(answered->stop_reason.value)) {
    KORVO_LOG_WARN("tessel_agent::harness", "summary stopped at its answer limit of " +
                                                std::to_string(request.sampling.max_tokens) + " tokens; kept as it stands");
  }
  if (!answered || hooks_.after_provider_response.empty()) return answered;
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  // A summary is a model call like any other: the cost totals, and so the budget, count it. The
  // hooks are told it from a turn's call by its missing status, and its latency is the whole
  // call's, the summary written.
  tessel_loop::CompositeAfterProviderResponseHook(hooks_.after_provider_response)
      .after_response(tessel_types::ProviderResponseInfo{
          .usage = answered->usage,
          .latency_ms = static_cast<std::uint64_t>(latency.count()),
          .model = request.model,
      });
  return answered;
}

AutoCompactSettings HarnessInner::compaction_settings() const {
  return {auto_compact, state.model_info, compaction_reserve_tokens, compaction_keep_recent_tokens};
}

AutoCompactSettings HarnessInner::judged_compaction_settings() const {
  AutoCompactSettings settings = compaction_settings();
  if (auto learned = service_evidence.learned_window(state.model); learned && !settings.model_info) {
    const auto window = static_cast<std::uint32_t>(std::min<std::uint64_t>(*learned, kDefaultContextWindow));
    settings.model_info = ModelInfo{window, max_tokens};
  }
  return settings;
}

std::uint32_t HarnessInner::own_summary_answer_limit(std::uint32_t context_window) const {
  return summary_answer_limit(context_window, state.model_info ? state.model_info->max_tokens : max_tokens);
}

void CompactionPrereqs::weigh(const std::vector<SessionEntry>& entries,
                              const std::vector<tessel_types::AgentMessage>& new_messages) {
  previous_compaction = last_compaction(entries);
  live_region_start = tessel_agent::live_region_start(entries);
  estimated_tokens = previous_compaction ? estimate_tokens_for_message(previous_compaction->summary_message) : 0;
  const std::uint64_t summary_tokens =
      previous_compaction ? scaled_tokens_for_message(previous_compaction->summary_message, counting.scale) : 0;
  history_tokens = summary_tokens;
  for (std::size_t index = live_region_start; index < entries.size(); ++index) {
    estimated_tokens += estimate_tokens_for_entry(entries[index]);
    history_tokens += scaled_tokens_for_entry(entries[index], counting.scale);
  }
  const std::uint64_t fixed_parts = counting.fixed.of(fixed_tokens) + answer_tokens;
  std::uint64_t added = fixed_parts;
  input_estimate = estimated_tokens + fixed_tokens;
  for (const auto& message : new_messages) {
    added += scaled_tokens_for_message(message, counting.scale);
    input_estimate += estimate_tokens_for_message(message);
  }
  request_tokens = history_tokens + added;
  // What the runs add beyond their first request is kept free beside the request after a compaction;
  // the share of the room a compaction keeps stays what it is without it.
  const std::uint64_t window = request_room();
  const std::uint64_t room = less(window, margin + fixed_parts);
  run_room = std::min(counting.run_room, room / 2);
  max_kept_tokens = std::min(less(window, margin + added + run_room + summary_config.max_tokens),
                             less(room / 2, summary_config.max_tokens));
  // The history did not fit beside the refused request, whatever it was judged to hold: a
  // compaction now keeps at most half of what it would keep, the part after the summary, which it
  // replaces whatever it keeps. (Half of the whole left nothing to cut after a long summary, and
  // the history went again as it was refused.)
  if (counting.must_compact) max_kept_tokens = std::min(max_kept_tokens, less(history_tokens, summary_tokens) / 2);
}

CompactionPrereqs AgentHarness::compaction_prereqs(const std::vector<SessionEntry>& entries,
                                                   const std::vector<tessel_types::AgentMessage>& new_messages,
                                                   const std::optional<KnownCounts>& known) const {
  CompactionPrereqs prereqs;
  std::uint64_t answer_limit = 0;
  ServiceEvidence evidence;
  inner_->with([&](const HarnessInner& inner) {
    const HarnessState& state = inner.state;
    evidence = inner.service_evidence;
    prereqs.settings = inner.judged_compaction_settings();
    prereqs.context_window = prereqs.settings.context_window();
    prereqs.reserve_tokens = prereqs.settings.reserve();
    prereqs.keep_recent_tokens = prereqs.settings.keep_recent();
    // The summary model as given: what its refusals taught narrows each request (request_summary).
    if (inner.compaction_model) {
      const CompactionModelConfig& model = *inner.compaction_model;
      prereqs.summary_config = {model.model, model.context_window,
                                summary_answer_limit(model.context_window, model.max_tokens)};
      prereqs.provider = model.provider;
    } else {
      prereqs.summary_config = {state.model, prereqs.context_window,
                                inner.own_summary_answer_limit(prereqs.context_window)};
      prereqs.provider = provider_;
    }
    prereqs.model = state.model;
    prereqs.fixed_tokens = fixed_request_tokens(state.system_prompt, state.tools, state.active_tools);
    // A turn's request asks for `max_tokens`; a model that answers no more than its own limit
    // (model_info) takes no more room than that.
    answer_limit = state.model_info ? std::min(inner.max_tokens, state.model_info->max_tokens) : inner.max_tokens;
  });
  prereqs.compaction_threshold =
      prereqs.context_window > prereqs.reserve_tokens ? prereqs.context_window - prereqs.reserve_tokens : 0;
  prereqs.margin = request_margin(prereqs.context_window);
  // An answer limit of half the window or more is taken as half: a service that counts it whole
  // refuses every request anyway, and one that does not still has room for the conversation.
  prereqs.answer_tokens = std::min<std::uint64_t>(answer_limit, prereqs.context_window / 2);

  // The service's own count: what the model's newest credible answer measured, or more after it
  // refused a request judged by that, until newer answers overrule it.
  // A measure read for other settings (a set_model since the path was read) is no measure of these.
  std::optional<MeasuredScale> measured;
  if (known && known->model == prereqs.model && known->window == prereqs.context_window &&
      known->fixed_tokens == prereqs.fixed_tokens) {
    measured = known->measured;
  }
  prereqs.answers =
      model_answers(entries, prereqs.model, prereqs.fixed_tokens, prereqs.context_window, std::move(measured));
  prereqs.counting = evidence.counting(prereqs.answers);
  prereqs.weigh(entries, new_messages);
  return prereqs;
}

std::expected<void, HarnessError> AgentHarness::try_auto_compact(
    const std::vector<tessel_types::AgentMessage>& new_messages, const platform::CancellationToken& token) const {
  const bool enabled = inner_->with([](const HarnessInner& inner) { return inner.auto_compact; });
  if (!enabled) return {};
  const bool hooked = !hooks_.before_compact.empty();

  // The hooks are given the ids of the whole path, and may keep from any entry of it.
  std::optional<KnownCounts> known;
  std::uint64_t fixed_tokens = 0;
  std::uint64_t summaries_sent = 0;
  bool exiting = false;
  const auto [window, model] = inner_->with([&](const HarnessInner& inner) {
    known = inner.known_counts;
    summaries_sent = inner.service_evidence.summaries_sent();
    exiting = inner.service_evidence.exiting();
    fixed_tokens = fixed_request_tokens(inner.state.system_prompt, inner.state.tools, inner.state.active_tools);
    return std::pair{inner.judged_compaction_settings().context_window(), inner.state.model};
  });
  session::SessionResult<CompactionPath> read = CompactionPath{};
  if (hooked) {
    auto whole = session_.read_active_path();
    if (!whole) return std::unexpected(HarnessError(std::move(whole.error())));
    read->entries = std::move(*whole);
  } else {
    read = read_compaction_path(session_, model, window, fixed_tokens, known);
    if (!read) return std::unexpected(HarnessError(std::move(read.error())));
  }
  if (known) inner_->with([&](HarnessInner& inner) { inner.known_counts = std::move(known); });
  const std::vector<SessionEntry>& path = read->entries;
  if (path.empty()) return {};
  const CompactionPrereqs prereqs = compaction_prereqs(path, new_messages, read->known);
  // Over the window as judged, with nothing to cut, the prompt fails unsent, unless the prompt
  // before failed so: then the turn goes as it is, and the service's answer is the evidence.
  const bool over_window = prereqs.history_tokens > prereqs.context_window && !exiting;
  remember_judgement(prereqs);
  // The prompt fails here; where it sent nothing, the next one sends what no lesson withholds, and
  // a refusal it was to compact for still makes the next one compact.
  const auto failed = [&](HarnessError error) -> std::expected<void, HarnessError> {
    inner_->with([&](HarnessInner& inner) {
      if (inner.service_evidence.summaries_sent() == summaries_sent) inner.service_evidence.nothing_sent();
      if (prereqs.counting.must_compact) inner.service_evidence.compaction_failed();
    });
    return std::unexpected(std::move(error));
  };

  // Without hooks the rule is known here, so a prompt that needs no compaction never changes phase.
  if (!hooked) {
    if (!prereqs.due()) return {};
    auto trial = compute_cut_point(path, prereqs.previous_compaction, prereqs.cut_settings(),
                                   prereqs.live_region_start, prereqs.estimated_tokens);
    if (!trial) {
      if (over_window) return failed(no_cut_over_the_window(prereqs));
      return {};
    }
  }

  // An abort before or while the compaction runs ends the prompt, whatever the compaction made of it.
  const auto done = [&]() -> std::expected<void, HarnessError> {
    if (token.is_cancelled()) return std::unexpected(HarnessError(AgentError::Aborted{}));
    return {};
  };
  if (token.is_cancelled()) return done();
  const PhaseSwitch compacting(*this, HarnessPhase::Compacting);

  auto decision = ask_before_compact_hooks(path, prereqs, token);
  // An abort while the hooks decided ends the prompt before the compaction began: with no
  // compaction_start sent, no compaction_end goes out either.
  if (token.is_cancelled()) return done();
  auto compacted = do_compact(path, prereqs, std::move(decision), token);
  // compaction_end goes out while the phase is still Compacting.
  if (compacted) {
    emit(AgentHarnessEvent::CompactionEnd{*compacted, std::nullopt});
    judge_request(prereqs, new_messages);
    return done();
  }
  const HarnessError& error = compacted.error();
  if (is_compaction_error<CompactionError::InsufficientTokens>(error) ||
      is_compaction_error<CompactionError::Skipped>(error)) {
    return done();
  }
  if (is_compaction_error<CompactionError::NoValidBoundary>(error)) {
    if (over_window) return failed(no_cut_over_the_window(prereqs));
    return done();
  }
  emit(AgentHarnessEvent::CompactionEnd{std::nullopt, error.to_string()});
  if (token.is_cancelled()) return std::unexpected(std::move(compacted.error()));
  return failed(std::move(compacted.error()));
}

void AgentHarness::remember_judgement(const CompactionPrereqs& prereqs) const {
  // What the prompt's request is judged to need, for a refusal of it to correct; a refusal after
  // an answer older than the newest is forgotten, and one is acted on once.
  inner_->with([&](HarnessInner& inner) {
    // Without model information the window is a default, not the model's: a refusal is then
    // judged by the figures its words name.
    const bool given = inner.state.model_info.has_value();
    // The lessons are weighed against the answers the judgement saw, as the copy it was made from was.
    inner.service_evidence.answered(prereqs.answers);
    inner.service_evidence.judge(ServiceEvidence::Judgement{
        prereqs.model, prereqs.counting, less(prereqs.request_tokens, prereqs.answer_tokens),
        given ? prereqs.context_window : 0, inner.max_tokens, prereqs.request_tokens, prereqs.input_estimate});
  });
}

void AgentHarness::judge_request(const CompactionPrereqs& judged,
                                 const std::vector<tessel_types::AgentMessage>& new_messages) const {
  // The request goes out over the compacted history, judged as the history was: a refusal of it is
  // measured against that. The live region is all that is weighed.
  auto live = session_.read_active_tail(1);
  if (!live) return;
  CompactionPrereqs after = judged;
  after.weigh(live->entries, new_messages);
  inner_->with([&](HarnessInner& inner) {
    inner.service_evidence.rejudge(less(after.request_tokens, after.answer_tokens), after.request_tokens,
                                   after.input_estimate);
  });
}

tessel_types::BeforeCompactDecision AgentHarness::ask_before_compact_hooks(
    const std::vector<SessionEntry>& entries, const CompactionPrereqs& prereqs,
    const platform::CancellationToken& token) const {
  if (hooks_.before_compact.empty()) return tessel_types::BeforeCompactDecision::Proceed{};
  const auto context = session::build_context_from_entries(entries);
  std::vector<tessel_types::EntryId> entry_ids;
  entry_ids.reserve(entries.size());
  for (const auto& entry : entries) entry_ids.push_back(entry.id);
  // Not waited for once the compaction is aborted.
  const tessel_types::HookWaitScope hook_waits(token);
  return tessel_loop::CompositeBeforeCompactHook(hooks_.before_compact)
      .before_compact(tessel_types::BeforeCompactContext{
          .messages = context.messages,
          .entry_ids = entry_ids,
          .estimated_tokens = prereqs.estimated_tokens,
          .counted_tokens = prereqs.history_tokens,
          .request_tokens = prereqs.request_tokens + prereqs.margin,
          .context_window = prereqs.context_window,
          .reserve_tokens = prereqs.reserve_tokens,
          .keep_recent_tokens = prereqs.keep_recent_tokens,
      });
}

std::expected<CompactionStats, HarnessError> AgentHarness::do_compact(const std::vector<SessionEntry>& entries,
                                                                      const CompactionPrereqs& prereqs,
                                                                      tessel_types::BeforeCompactDecision decision,
                                                                      const platform::CancellationToken& token) const {
  auto default_rule = [&]() -> std::expected<CompactionStats, HarnessError> {
    if (!prereqs.due()) {
      return std::unexpected(HarnessError(CompactionError::InsufficientTokens{}));
    }
    return execute_compaction(entries, prereqs, token);
  };
  using Decision = tessel_types::BeforeCompactDecision;
  if (std::holds_alternative<Decision::Skip>(decision.value)) {
    return std::unexpected(HarnessError(CompactionError::Skipped{}));
  }
  if (std::holds_alternative<Decision::Compact>(decision.value)) return execute_compaction(entries, prereqs, token);
  if (auto* supplied = std::get_if<Decision::Override>(&decision.value)) {
    emit(AgentHarnessEvent::CompactionStart{prereqs.estimated_tokens, prereqs.history_tokens});
    CompactionResult result{std::move(supplied->summary), supplied->first_kept_entry, supplied->tokens_before,
                            supplied->tokens_after};
    return apply_compaction_result(result, {}, true, entries);
  }
  return default_rule();
}

std::expected<CompactionStats, HarnessError> AgentHarness::execute_compaction(
    const std::vector<SessionEntry>& entries, const CompactionPrereqs& prereqs,
    const platform::CancellationToken& token) const {
  const auto planned = compute_cut_point(entries, prereqs.previous_compaction, prereqs.cut_settings(),
                                         prereqs.live_region_start, prereqs.estimated_tokens);
  if (!planned) return std::unexpected(HarnessError(CompactionError::NoValidBoundary{}));
  emit(AgentHarnessEvent::CompactionStart{planned->tokens_before, prereqs.history_tokens});

  const CompactionSummaryConfig& config = prereqs.summary_config;
  // What the summary leaves for the next compaction joins the kept part, which must still fit.
  std::uint64_t kept = 0;
  for (const auto& entry : planned->kept_entries) kept += scaled_tokens_for_entry(entry, prereqs.counting.scale);
  const std::uint64_t left_out_room = less(prereqs.max_kept_tokens, kept);
  CompactionPreparation plan;
  // The prompt's own words, with the heading of a previous summary where there is one: the least a
  // request must hold, whatever it summarises.
  CompactionPreparation bare;
  if (planned->previous_summary) bare.previous_summary.emplace();
  const SummaryAsk ask{
      .provider = prereqs.provider.get(),
      .config = config,
      .system_prompt = kCompactionSystemPrompt,
      .bare_prompt = compaction_prompt_text(bare),
      .fit =
          [&](std::uint64_t estimated_budget) {
            plan = *planned;
            return fit_compaction_prompt(plan, estimated_budget, prereqs.counting.scale, left_out_room);
          },
      .whole_prompt = [&] { return compaction_prompt_text(*planned); },
      .failure = "compaction failed",
      .conversation = prereqs.counting,
  };
  auto answered = request_summary(ask, true, token);
  if (!answered) return std::unexpected(std::move(answered.error()));
  const std::string answer = answered->response.text();
  if (is_blank(answer)) return std::unexpected(summary_failed("empty summary response"));

  tessel_types::AgentMessage summary = tessel_types::CompactionSummaryMessage{
      compaction_summary_text(answer, plan.file_operations), platform::UtcDateTime::now()};
  std::uint64_t tokens_after = estimate_tokens_for_message(summary);
  for (const auto& kept_entry : plan.kept_entries) tokens_after += estimate_tokens_for_entry(kept_entry);
  return apply_compaction_result(
      CompactionResult{std::move(summary), plan.first_kept_entry, plan.tokens_before, tokens_after},
      plan.file_operations, false, entries, plan.kept_entries.empty());
}

namespace {

// The failure of a summary that no request could be planned for under `lessons`: what does not fit.
HarnessError nothing_fits(const ServiceEvidence::SummaryLessons& lessons, std::uint64_t instructions,
                          std::uint64_t whole_prompt) {
  const std::uint64_t budget = summary_input_budget({"", lessons.window, lessons.answer_limit});
  const std::uint64_t counted = lessons.instructions.of(instructions);
  // A size the model refused never stands in the instructions' way: the request is planned with room
  // for them and a little of the conversation whatever the size.
  if (counted > budget) {
    return summary_failed("the summary's instructions alone (~" + std::to_string(counted) +
                          " tokens as its model counts them) exceed summary model input budget of " +
                          std::to_string(budget));
  }
  return summary_failed("conversation too long to summarize: ~" +
                        std::to_string(lessons.conversation.of(whole_prompt)) +
                        " tokens exceeds summary model input budget of " + std::to_string(budget));
}

}  // namespace

std::expected<SummaryAnswer, HarnessError> AgentHarness::request_summary(const SummaryAsk& ask, bool teaches,
                                                                        const platform::CancellationToken& token) const {
  const CompactionSummaryConfig& given = ask.config;
  const std::string& model = given.model;
  const std::uint64_t system_tokens = estimate_tokens_for_text(ask.system_prompt);
  const std::uint64_t instructions = system_tokens + estimate_tokens_for_text(ask.bare_prompt);
  // What this call learns of the summary model: kept for later requests when it teaches, else for
  // this call alone.
  ServiceEvidence local = inner_->with([](const HarnessInner& inner) { return inner.service_evidence; });
  const auto learn = [&](const auto& lesson) {
    lesson(local);
    if (teaches) inner_->with([&](HarnessInner& inner) { lesson(inner.service_evidence); });
  };
  std::optional<std::uint64_t> refused_input;
  // The last refusal of this call, and what it was refused for: once no request is left to send,
  // the call fails with its words, or, where its figures say so, with what cannot fit.
  std::optional<vantor::LlmError> refused_error;
  ServiceEvidence::SummaryLessons refused_under;
  ServiceEvidence::SummaryRefusal refused_for;
  const auto gave_up = [&]() -> HarnessError {
    const TokenScale named =
        raised_after_refusal(refused_under.instructions, refused_for.judged, refused_for.answer_limit, refused_for.figures);
    if (named.of(instructions) > summary_input_budget({model, refused_under.window, refused_under.answer_limit})) {
      refused_under.instructions = named;
      return nothing_fits(refused_under, instructions, instructions);
    }
    return summary_request_failed(ask.failure, *refused_error);
  };
  // The prompt that fits the budget `lessons` leave, none when nothing does.
  const auto planned = [&](const ServiceEvidence::SummaryLessons& lessons) {
    const std::uint64_t budget = summary_input_budget({model, lessons.window, lessons.answer_limit});
    // The instructions as their own scale counts them, the rest as the summary model counts the
    // conversation, and within the size a refusal left it.
    auto estimated_budget =
        instructions + static_cast<std::uint64_t>(static_cast<double>(less(budget, lessons.instructions.of(instructions))) /
                                                  std::max(lessons.conversation.ratio, 1.0));
    // A size refused never leaves less than the instructions and a little of the conversation:
    // instructions that grew since (a previous summary's heading) would otherwise leave no request
    // to send, and the largest one the exit sends, refused, would teach that size again.
    if (lessons.ceiling != 0) {
      estimated_budget = std::min(estimated_budget, std::max(lessons.ceiling, instructions + kLeastSummarised));
    }
    // Whatever the refusal taught, the next request of this call asks for less than it refused.
    if (refused_input) estimated_budget = std::min(estimated_budget, less(*refused_input, *refused_input / 4));
    return ask.fit(estimated_budget);
  };
  for (int attempt = 1;; ++attempt) {
    ServiceEvidence::SummaryLessons lessons =
        local.summary_lessons(model, given.context_window, given.max_tokens, ask.conversation);
    std::optional<std::string> prompt = planned(lessons);
    if (!prompt && !refused_error) {
      // What the evidence says leaves nothing to send: it weighs against itself, so that before long
      // the largest request the model's window allows tests it.
      learn([&](ServiceEvidence& evidence) { evidence.summary_blocked(model); });
      const auto before = lessons;
      lessons = local.summary_lessons(model, given.context_window, given.max_tokens, ask.conversation);
      if (lessons != before) prompt = planned(lessons);
    }
    // The prompt before sent nothing, and the lessons still leave nothing to send: the largest
    // request the window allows tests them.
    if (!prompt && !refused_error && local.exiting()) {
      lessons = local.summary_lessons(model, given.context_window, given.max_tokens, ask.conversation, false);
      prompt = planned(lessons);
    }
    // A request this model refused before, to the byte, is refused again: ask for less.
    std::optional<std::uint64_t> refused_before;
    for (int again = 0; prompt && again < kSummaryAttempts &&
                        local.summary_refused_before(
                            model, ServiceEvidence::summary_request(ask.system_prompt, *prompt, lessons.answer_limit));
         ++again) {
      refused_before = system_tokens + estimate_tokens_for_text(*prompt);
      refused_input = refused_before;
      prompt = planned(lessons);
    }
    if (!prompt && refused_error) return std::unexpected(gave_up());
    if (!prompt && refused_before) {
      return std::unexpected(summary_failed(
          "the summary model has refused this request before (~" +
          std::to_string(lessons.conversation.of(*refused_before)) +
          " tokens as its model counts them), and no smaller one holds its instructions and part of the conversation"));
    }
    if (!prompt) {
      return std::unexpected(
          nothing_fits(lessons, instructions, system_tokens + estimate_tokens_for_text(ask.whole_prompt())));
    }
    const std::uint64_t estimated_input = system_tokens + estimate_tokens_for_text(*prompt);
    const std::size_t fingerprint = ServiceEvidence::summary_request(ask.system_prompt, *prompt, lessons.answer_limit);

    auto request = vantor::ChatRequestBuilder(model)
                       .messages({vantor::Message::System{std::string(ask.system_prompt)},
                                  vantor::Message::User{{vantor::RequestContent::Text{std::move(*prompt)}}}})
                       .max_tokens(lessons.answer_limit)
                       .build();
    if (token.is_cancelled()) return std::unexpected(HarnessError(AgentError::Aborted{}));
    auto answered = summary_chat(*ask.provider, request, token);
    // A cancelled token wins over whatever the abandoned call returned.
    if (token.is_cancelled()) return std::unexpected(HarnessError(AgentError::Aborted{}));
    if (answered) {
      const auto counted = counted_input(answered->usage, lessons.window);
      learn([&](ServiceEvidence& evidence) { evidence.summary_answered(model, counted, estimated_input); });
      return SummaryAnswer{std::move(*answered), estimated_input};
    }
    // Refused: the next request summarises less, by the count the words name, within the window
    // they name, and in any case less than this one, across prompts too.
    const std::optional<std::string> words = refused_summary(answered.error());
    if (!words) return std::unexpected(summary_request_failed(ask.failure, answered.error()));
    const ServiceEvidence::SummaryRefusal refusal{
        fingerprint,
        estimated_input,
        lessons.instructions.of(instructions) + lessons.conversation.of(less(estimated_input, instructions)),
        lessons.answer_limit, read_refusal_figures(*words), instructions};
    learn([&](ServiceEvidence& evidence) { evidence.summary_refused(model, lessons, refusal); });
    // What a branch summary learns stays with its call, but not a body refused: no later request
    // sends it again unless nothing else can be sent.
    if (!teaches) {
      inner_->with([&](HarnessInner& inner) { inner.service_evidence.summary_request_refused(model, fingerprint); });
    }
    refused_input = estimated_input;
    refused_error = std::move(answered.error());
    refused_under = lessons;
    refused_for = refusal;
    if (attempt < kSummaryAttempts) continue;
    return std::unexpected(gave_up());
  }
}

std::expected<CompactionStats, HarnessError> AgentHarness::apply_compaction_result(
    const CompactionResult& result, const std::vector<FileOperation>& file_operations, bool from_hook,
    const std::vector<SessionEntry>& entries, bool keeps_nothing) const {
  auto kept = std::ranges::find_if(entries, [&](const SessionEntry& entry) { return entry.id == result.first_kept_entry; });
  if (kept == entries.end() && !keeps_nothing) {
    return std::unexpected(HarnessError(CompactionError::InvalidFirstKeptEntry{result.first_kept_entry}));
  }
  const auto kept_index = static_cast<std::size_t>(kept - entries.begin());
  const std::size_t live_start = live_region_start(entries);

  session::CompactionEntry entry{result.summary_message, result.first_kept_entry, result.tokens_before, from_hook,
                                 std::nullopt};
  if (!file_operations.empty()) {
    platform::json::Value details = platform::json::Value::array();
    for (const auto& operation : file_operations) details.push_back(operation.to_json());
    entry.details = std::move(details);
  }
  // Keeping nothing, the entry is its own first kept entry: the context after it starts with it.
  auto appended = keeps_nothing ? session_.append_as(result.first_kept_entry, std::move(entry))
                                : session_.append(std::move(entry));
  if (!appended) return std::unexpected(HarnessError(std::move(appended.error())));
  return CompactionStats{result.tokens_before, result.tokens_after,
                         kept_index > live_start ? kept_index - live_start : 0};
}

}  // namespace tessel_agent
