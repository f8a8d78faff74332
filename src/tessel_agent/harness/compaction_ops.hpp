#pragma once
// The records of the harness's compaction operation: which model writes the summary, what one
// compaction of a path needs, and what a summary produces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel_agent/harness/compaction_settings.hpp"
#include "tessel_agent/harness/service_evidence.hpp"
#include "tessel_agent/session/types.hpp"
#include "tessel_types/identity.hpp"
#include "tessel_types/messages.hpp"
#include "vantor/provider.hpp"

namespace tessel_agent {

// The most a compaction summary may answer, whatever its model's limit.
inline constexpr std::uint32_t kCompactionSummaryMaxTokens = 4096;

// The model that writes the summary; `max_tokens` is what its request allows the answer.
struct CompactionSummaryConfig {
  std::string model;
  std::uint32_t context_window = 0;
  std::uint32_t max_tokens = 0;
};

// What a summary may answer: the summary model's own limit, but no more than a summary needs and
// no more than a quarter of its window, so that the rest holds what it summarises. The main
// model's answer limit (64,000 tokens, say) would leave a summary no room.
inline std::uint32_t summary_answer_limit(std::uint32_t context_window, std::uint32_t max_tokens) {
  return std::min({max_tokens, kCompactionSummaryMaxTokens, context_window / 4});
}

inline std::uint64_t less(std::uint64_t from, std::uint64_t amount) { return from > amount ? from - amount : 0; }

// What a summary request may hold, in its model's count: the window less the summary's answer
// limit and the margin every request leaves.
inline std::uint64_t summary_input_budget(const CompactionSummaryConfig& config) {
  return less(less(config.context_window, config.max_tokens), request_margin(config.context_window));
}

// How many times one summary is asked for when the request is refused as too long, each time
// with less to summarise.
inline constexpr int kSummaryAttempts = 3;

// One summary to ask for: the model and texts of its request, and how its prompt is fitted.
struct SummaryAsk {
  // Read only when the request is sent: a prompt that fits no budget needs none.
  const vantor::Provider* provider = nullptr;
  CompactionSummaryConfig config;
  std::string_view system_prompt;
  // The prompt with nothing to summarise: what the summary needs whatever it summarises.
  std::string bare_prompt;
  // The prompt within a budget in estimated tokens, none when nothing fits.
  std::function<std::optional<std::string>(std::uint64_t)> fit;
  // The prompt with everything in it, to say how much it needs when nothing fits.
  std::function<std::string()> whole_prompt;
  // What a failed request is reported as ("compaction failed").
  std::string_view failure;
  // How the conversation to summarise counts for its own model, which the summary model's own
  // evidence may overrule.
  ServiceEvidence::Counting conversation;
};

// A summary model's answer, and what its request was judged to hold in estimated tokens.
struct SummaryAnswer {
  vantor::ChatResponse response;
  std::uint64_t estimated_input = 0;
};

// Everything the compaction of one path needs, read once.
struct CompactionPrereqs {
  CompactionSummaryConfig summary_config;
  std::shared_ptr<const vantor::Provider> provider;
  // The conversation's model, whose count `counting` is.
  std::string model;
  // The settings the three numbers below come from, to name them in a failure.
  AutoCompactSettings settings;
  std::uint64_t reserve_tokens = 0;
  std::uint64_t keep_recent_tokens = 0;
  std::uint32_t context_window = 0;
  // The context window less the reserve, 0 when the reserve is larger.
  std::uint64_t compaction_threshold = 0;
  // Left free of every request: see request_margin.
  std::uint64_t margin = 0;
  // The estimate of the system prompt and tools a request carries.
  std::uint64_t fixed_tokens = 0;
  // The part of a request that is its answer limit, which a service names apart from the input it
  // counted.
  std::uint64_t answer_tokens = 0;

  // What the path shows of the model's answers, and how the service counts this conversation.
  ServiceEvidence::Answers answers;
  ServiceEvidence::Counting counting;

  // The path as weighed (see weigh).
  std::optional<session::CompactionEntry> previous_compaction;
  std::size_t live_region_start = 0;
  // The previous summary plus every entry of the live region.
  std::uint64_t estimated_tokens = 0;
  // The history (previous summary and live region) as the service counts it.
  std::uint64_t history_tokens = 0;
  // The prompt's first request's input as estimated, whatever the scale.
  std::uint64_t input_estimate = 0;
  // What the prompt's first request needs of the window: the history, the new messages, the
  // system prompt and tools, and the answer limit.
  std::uint64_t request_tokens = 0;
  // What the run's later requests are expected to add to its first: what the runs were seen to add,
  // but at most half the room the window leaves the conversation.
  std::uint64_t run_room = 0;
  // The most a compaction may keep so that the request after it fits: the window less the margin,
  // the new messages, the system prompt and tools, the answer limit and the summary's; and no more
  // than half the room the conversation has beside the fixed parts of a request, less the summary's,
  // so that the prompts after it have the other half.
  std::uint64_t max_kept_tokens = 0;

  // Weighs the history of `entries`, an active path or its end from the last compaction on, and
  // the request that sends it with `new_messages`, by the figures above.
  void weigh(const std::vector<session::SessionEntry>& entries,
             const std::vector<tessel_types::AgentMessage>& new_messages);

  // The most a request may need: the window, or less where a request that needed that much was
  // refused.
  std::uint64_t request_room() const {
    return counting.request_ceiling == 0 ? context_window
                                         : std::min<std::uint64_t>(context_window, counting.request_ceiling);
  }
  // Whether the history is to be compacted: after a refusal, when the request, with the room its
  // run's later requests are expected to add, would not fit the room it has, and when the history
  // passes the threshold.
  bool due() const {
    return counting.must_compact || request_tokens + run_room + margin > request_room() ||
           history_tokens > compaction_threshold;
  }
  // The cut settings: the kept part in the service's count and within the window's room.
  CompactionSettings cut_settings() const {
    return {reserve_tokens, keep_recent_tokens, counting.scale, max_kept_tokens};
  }
};

// What a summary produces: the message that stands for the summarised history.
struct CompactionResult {
  tessel_types::AgentMessage summary_message;
  tessel_types::EntryId first_kept_entry;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
};

}  // namespace tessel_agent
