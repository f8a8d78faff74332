#pragma once
// How many tokens a conversation takes: the estimate of session entries (one token is taken to be
// 4 bytes of UTF-8 text; images count 250; an assistant message whose usage reports output counts
// that output, its reasoning included: the services count it within), and the service's own count,
// read from what its answers report of their requests. Pure functions: no input or output, no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tessel_agent/session/types.hpp"
#include "tessel_types/content.hpp"
#include "tessel_types/identity.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_agent {

std::uint64_t estimate_tokens_for_text(std::string_view text);
std::uint64_t estimate_tokens_for_content_blocks(const std::vector<tessel_types::ContentBlock>& blocks);
std::uint64_t estimate_tokens_for_message(const tessel_types::AgentMessage& message);
// A message entry counts its message; every other entry 0.
std::uint64_t estimate_tokens_for_entry(const session::SessionEntry& entry);
std::uint64_t estimate_tokens(const std::vector<session::SessionEntry>& entries);

// How a service counts against the estimate: `ratio` of its tokens per estimated token of text (at
// least 1, as the estimate is never judged too high). An assistant message that carries usage
// counts its output as the service counted it, unscaled. The default is the plain estimate.
struct TokenScale {
  double ratio = 1.0;

  // `tokens` estimated tokens of text as the service counts them, rounded up.
  std::uint64_t of(std::uint64_t tokens) const;

  friend bool operator==(const TokenScale&, const TokenScale&) = default;
};
std::uint64_t scaled_tokens_for_message(const tessel_types::AgentMessage& message, TokenScale scale);
// A message entry counts its message; every other entry 0.
std::uint64_t scaled_tokens_for_entry(const session::SessionEntry& entry, TokenScale scale);

// The input a service reports it counted for a request (cached input counted once), when that can
// be what an answered request held: none for a count of 0 (no count) and for one above `window`
// (no answered request held more than its window).
std::optional<std::uint64_t> counted_input(const std::optional<tessel_types::TokenUsage>& usage,
                                           std::uint64_t window);

// The newest answer of `entries` whose count is credible for `window` (see counted_input: the last
// credible count stands until a newer one replaces it), and where the request it answered began:
// the last compaction before it, whose summary that request opened with, and the index of that
// compaction's first kept entry when the entries hold it before the answer. None when no answer
// reports a credible count.
// With `model`, only that model's answers are read: each model is measured by its own answers.
struct MeasuredRequest {
  std::size_t answer = 0;
  std::uint64_t counted = 0;
  std::optional<std::size_t> compaction;
  std::optional<std::size_t> first_kept;
};
std::optional<MeasuredRequest> newest_measured_request(const std::vector<session::SessionEntry>& entries,
                                                       std::uint64_t window,
                                                       std::optional<std::string_view> model = std::nullopt);

// The ratio between what the service counted as the input of the newest answer on the path that
// reports one and the estimate of that answer's request: the context the path held before it plus
// `fixed_tokens` (the estimate of the system prompt and tools). An answer whose count is no count
// (0, or more than `window`) is passed over for an older one: the last credible measure stands.
// None when no answer reports a credible count.
// `whole` is the count of that request against its whole estimate, answers included: the figure for
// a text that is no part of the conversation (a summary's instructions), as an answer's output count
// that falls short of what its text counts as input would charge the whole gap to a few short prompts.
// `fixed` is the scale of the fixed parts: `scale` unless the oldest credible answer sent over the same
// region shows the history adds less per estimated token than the one ratio (at least 64 estimated
// tokens apart), when the rest of the count is the fixed parts' (at most eight times their estimate)
// and `scale` is what the history adds.
struct MeasuredScale {
  tessel_types::EntryId answer;
  // What the service counted as that answer's input.
  std::uint64_t counted = 0;
  TokenScale scale;
  TokenScale whole;
  TokenScale fixed;
};
std::optional<MeasuredScale> measure_scale(const std::vector<session::SessionEntry>& entries,
                                           std::uint64_t fixed_tokens, std::uint64_t window,
                                           std::optional<std::string_view> model = std::nullopt);

// The newest answer of `model` on `entries`, whatever it reports.
std::optional<tessel_types::EntryId> newest_answer(const std::vector<session::SessionEntry>& entries,
                                                   std::string_view model);
// What the last run of `entries` added beyond its first request, as `scale` counts it: the answers
// and tool results after its prompt, but its final answer, which no request of it carried.
std::uint64_t last_run_added(const std::vector<session::SessionEntry>& entries, TokenScale scale);

}  // namespace tessel_agent
