#pragma once
// The settings that decide whether and where automatic compaction cuts a history, and what they
// amount to for the context window in force.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessel_agent/compaction.hpp"
#include "tessel_agent/harness/options.hpp"

namespace tessel_agent {

// The harness's context window when no model information says otherwise.
inline constexpr std::uint32_t kDefaultContextWindow = 200000;

struct AutoCompactSettings {
  // Fills every field from the options of a harness about to be built.
  static AutoCompactSettings of(const AgentHarnessOptions& options);

  bool auto_compact = false;
  // Supplies the context window.
  std::optional<ModelInfo> model_info;
  // The two amounts as given; an absent one takes the default for the window (below).
  std::optional<std::uint32_t> reserve_tokens;
  std::optional<std::uint32_t> keep_recent_tokens;

  // `model_info`'s window (0 included), otherwise kDefaultContextWindow.
  std::uint32_t context_window() const;
  // An amount left unset is its fixed default or a quarter of the window, whichever is smaller:
  // the fixed defaults suit a large window, while in a small one they left no room for a cut.
  std::uint64_t reserve() const;
  std::uint64_t keep_recent() const;

  // Why automatic compaction cannot work under these settings, naming what to change; none when
  // it is off or a history that outgrows the window has a cut (given a user message to cut at).
  std::optional<std::string> unworkable() const;
  // Why a history of `estimated_tokens`, over the window, had no cut: the settings involved.
  std::string no_cut_reason(std::uint64_t estimated_tokens) const;
};

// Room a request leaves free of what it is judged to need, as no judgement is exact to the token:
// a fiftieth of the window, and at least 16 tokens.
std::uint64_t request_margin(std::uint64_t context_window);

// What the services said of their own counts that the session does not hold, for compaction to
// judge by: a refused request leaves nothing in the session, and a summary's usage is not stored.
struct ServiceCounts {
  // What the last prompt's compaction step judged its request to need, by which answer's count and
  // for which model; the window is 0 when no model information gives it.
  struct Judgement {
    std::string model;
    std::optional<tessel_types::EntryId> anchor;
    TokenScale scale;
    std::uint64_t request_tokens = 0;
    std::uint64_t context_window = 0;
    // The request's input alone, without its answer limit: what a refusal's count is set against.
    std::uint64_t input_tokens = 0;
    // The answer limit the request asks for, which a refusal may name only within a total.
    std::uint64_t answer_limit = 0;
  };
  // A request refused as too long after that judgement: whether the next prompt must compact
  // before it sends again, until a newer answer is on the path.
  struct Refusal {
    std::optional<tessel_types::EntryId> anchor;
    bool compact = true;
  };
  // The least a model was shown to count by its refusals: kept, on every branch and after every
  // answer, while that model is in use, as an answer's count measures only the text it was sent.
  // Without model information, the window is learned the same way: a refused request held more
  // than the window, so the window is taken to be below what it held (0: none learned).
  struct Learned {
    std::string model;
    TokenScale scale;
    std::uint64_t window = 0;
  };
  // The summary model's scale: from its last answer's usage, and no less than its refusals taught.
  struct SummaryScale {
    std::string model;
    TokenScale measured;
    TokenScale refused;
    TokenScale scale() const { return {std::max(measured.ratio, refused.ratio)}; }
  };
  std::optional<Judgement> judged;
  std::optional<Refusal> refusal;
  std::optional<Learned> learned;
  std::optional<SummaryScale> summary;

  // A request of the judged prompt was refused as too long, in `words`.
  void refused(std::string_view words);
  // The ratio `model` is judged by at least.
  double least_ratio(std::string_view model) const;
  // The window `model` was shown to have below the one it is judged by, if any.
  std::optional<std::uint64_t> learned_window(std::string_view model) const;
};

// `scale` raised after a request judged at `judged_tokens` of input, asking for `answer_limit`,
// was refused by a window of `window` in `words`: to the share of the judgement that the request's
// input takes where the words name it or a total it lies in (never lowered), else by the share the
// window takes and at least a quarter; by at most eight times either way.
TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                std::uint64_t window, std::string_view words);
// The same, from the figures already read from the words.
TokenScale raised_after_refusal(TokenScale scale, std::uint64_t judged_tokens, std::uint64_t answer_limit,
                                std::uint64_t window, const RefusalFigures& figures);

}  // namespace tessel_agent
