#include "tessel_agent/token_count.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"

namespace tessel_agent {

using session::CompactionEntry;
using session::SessionEntry;
using tessel_types::AgentMessage;
using tessel_types::ContentBlock;

namespace {

constexpr std::uint64_t kImageTokens = 250;

}  // namespace

// ---- estimates

std::uint64_t estimate_tokens_for_text(std::string_view text) { return std::max<std::uint64_t>(text.size() / 4, 1); }

std::uint64_t estimate_tokens_for_content_blocks(const std::vector<ContentBlock>& blocks) {
  std::uint64_t total = 0;
  for (const auto& block : blocks) {
    total += std::visit(platform::Overloaded{
                            [](const ContentBlock::Text& text) { return estimate_tokens_for_text(text.text); },
                            [](const ContentBlock::Thinking& thinking) {
                              return estimate_tokens_for_text(thinking.thinking);
                            },
                            [](const ContentBlock::Image&) { return kImageTokens; },
                            [](const ContentBlock::ToolUse& call) {
                              return estimate_tokens_for_text(platform::json::to_text(call.input));
                            },
                            // It goes back to the provider whole.
                            [](const ContentBlock::RedactedThinking& redacted) {
                              return estimate_tokens_for_text(redacted.data);
                            },
                        },
                        block.value);
  }
  return total;
}

namespace {

// The provider's own count of what an answer took, its reasoning within it. A count of 0 is none:
// a service that reports no usage leaves zeros.
std::optional<std::uint64_t> service_output_count(const tessel_types::AssistantMessage& assistant) {
  if (!assistant.usage || assistant.usage->output_tokens == 0) return std::nullopt;
  return assistant.usage->output_tokens;
}

}  // namespace

std::uint64_t estimate_tokens_for_message(const AgentMessage& message) {
  return std::visit(
      platform::Overloaded{
          [](const tessel_types::UserMessage& user) { return estimate_tokens_for_content_blocks(user.content); },
          [](const tessel_types::AssistantMessage& assistant) -> std::uint64_t {
            if (const auto counted = service_output_count(assistant)) return *counted;
            return estimate_tokens_for_content_blocks(assistant.content);
          },
          [](const tessel_types::ToolResultMessage& result) {
            return estimate_tokens_for_content_blocks(result.content);
          },
          [](const tessel_types::BranchSummaryMessage& summary) { return estimate_tokens_for_text(summary.summary); },
          [](const tessel_types::CompactionSummaryMessage& summary) {
            return estimate_tokens_for_text(summary.summary);
          },
          [](const tessel_types::CustomMessage& custom) {
            return estimate_tokens_for_text(platform::json::to_text(custom.data));
          },
      },
      message.value);
}

std::uint64_t estimate_tokens_for_entry(const SessionEntry& entry) {
  const AgentMessage* message = message_of(entry);
  return message == nullptr ? 0 : estimate_tokens_for_message(*message);
}

std::uint64_t estimate_tokens(const std::vector<SessionEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += estimate_tokens_for_entry(entry);
  return total;
}

// ---- the service's count

namespace {

// An assistant message with usage counts what the service counted of it; every other message its text.
bool counted_by_service(const AgentMessage& message) {
  const auto* assistant = std::get_if<tessel_types::AssistantMessage>(&message.value);
  return assistant != nullptr && service_output_count(*assistant).has_value();
}

}  // namespace

std::uint64_t TokenScale::of(std::uint64_t tokens) const {
  if (ratio <= 1.0) return tokens;
  const double scaled = std::ceil(static_cast<double>(tokens) * ratio);
  return scaled >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
}

std::uint64_t scaled_tokens_for_message(const AgentMessage& message, TokenScale scale) {
  const std::uint64_t estimate = estimate_tokens_for_message(message);
  return counted_by_service(message) ? estimate : scale.of(estimate);
}

std::uint64_t scaled_tokens_for_entry(const SessionEntry& entry, TokenScale scale) {
  const AgentMessage* message = message_of(entry);
  return message == nullptr ? 0 : scaled_tokens_for_message(*message, scale);
}

std::optional<std::uint64_t> counted_input(const std::optional<tessel_types::TokenUsage>& usage,
                                           std::uint64_t window) {
  if (!usage) return std::nullopt;
  const std::uint64_t counted =
      std::uint64_t{usage->input_tokens} + usage->cache_read_tokens + usage->cache_creation_tokens;
  if (counted == 0 || counted > window) return std::nullopt;
  return counted;
}

namespace {

// A request as the estimate sees it: its text (every message the service does not report a count
// of), and the output counts of the answers it carries, which the service counted itself.
struct SentEstimate {
  std::uint64_t text = 0;
  std::uint64_t exact = 0;
};

// Two answers of one region whose requests differ by fewer estimated tokens than this tell too
// little apart to weigh the history against the fixed parts.
constexpr std::uint64_t kLeastSlopeTokens = 64;
// The most the fixed parts are taken to count per estimated token, as a refusal raises at most.
constexpr double kMostFixedRatio = 8.0;

// The answer at `index`, when it is one of `model` (of any model without it).
const tessel_types::AssistantMessage* answer_at(const std::vector<SessionEntry>& entries, std::size_t index,
                                                std::optional<std::string_view> model) {
  const AgentMessage* message = message_of(entries[index]);
  const auto* assistant = message == nullptr ? nullptr : std::get_if<tessel_types::AssistantMessage>(&message->value);
  if (assistant == nullptr || (model && assistant->model != *model)) return nullptr;
  return assistant;
}

// The input the answer at `index` reports, when it is credible for `window`.
std::optional<std::uint64_t> credible_count(const std::vector<SessionEntry>& entries, std::size_t index,
                                            std::uint64_t window, std::optional<std::string_view> model) {
  const auto* assistant = answer_at(entries, index, model);
  return assistant == nullptr ? std::nullopt : counted_input(assistant->usage, window);
}

}  // namespace

std::optional<MeasuredRequest> newest_measured_request(const std::vector<SessionEntry>& entries, std::uint64_t window,
                                                       std::optional<std::string_view> model) {
  std::optional<MeasuredRequest> newest;
  for (std::size_t index = entries.size(); index-- > 0 && !newest;) {
    if (auto counted = credible_count(entries, index, window, model)) newest = MeasuredRequest{index, *counted, {}, {}};
  }
  if (!newest) return std::nullopt;
  for (std::size_t before = newest->answer; before-- > 0 && !newest->compaction;) {
    if (compaction_of(entries[before]) != nullptr) newest->compaction = before;
  }
  if (!newest->compaction) return newest;
  const tessel_types::EntryId& first_kept = compaction_of(entries[*newest->compaction])->first_kept_entry;
  for (std::size_t kept = 0; kept < newest->answer; ++kept) {
    if (entries[kept].id == first_kept) newest->first_kept = kept;
  }
  return newest;
}

std::optional<MeasuredScale> measure_scale(const std::vector<SessionEntry>& entries, std::uint64_t fixed_tokens,
                                           std::uint64_t window, std::optional<std::string_view> model) {
  const std::optional<MeasuredRequest> request = newest_measured_request(entries, window, model);
  if (!request) return std::nullopt;

  // Its request: the context the path held before it, as the loop sent it (the last compaction's
  // summary, then the messages from its first kept entry on).
  const CompactionEntry* compaction = request->compaction ? compaction_of(entries[*request->compaction]) : nullptr;
  const std::size_t start = request->first_kept.value_or(0);
  const auto sent_before = [&](std::size_t index) {
    SentEstimate sent;
    const auto add = [&](const AgentMessage& message) {
      (counted_by_service(message) ? sent.exact : sent.text) += estimate_tokens_for_message(message);
    };
    if (compaction != nullptr) add(compaction->summary_message);
    for (std::size_t at = start; at < index; ++at) {
      if (const AgentMessage* earlier = message_of(entries[at])) add(*earlier);
    }
    return sent;
  };
  const std::uint64_t counted = request->counted;
  const SentEstimate sent = sent_before(request->answer);
  const std::uint64_t text = fixed_tokens + sent.text;
  const double ratio =
      text == 0 || counted <= sent.exact ? 1.0 : static_cast<double>(counted - sent.exact) / static_cast<double>(text);
  const double whole = static_cast<double>(counted) / static_cast<double>(std::max<std::uint64_t>(text + sent.exact, 1));
  MeasuredScale measured{entries[request->answer].id, counted, TokenScale{std::max(ratio, 1.0)},
                         TokenScale{std::max(whole, 1.0)}, TokenScale{std::max(ratio, 1.0)}};

  // One ratio charges the fixed parts (a system prompt in a script counted high) to the history
  // beside them. The oldest credible answer sent over the same region measures what the history
  // added since, alone: where that counts less than the one ratio, the rest of the count is the
  // fixed parts' (within what any text counts), and the history is judged by what it adds.
  if (fixed_tokens == 0 || counted <= sent.exact) return measured;
  const std::size_t region = request->compaction ? *request->compaction + 1 : 0;
  for (std::size_t index = region; index < request->answer; ++index) {
    const auto older = credible_count(entries, index, window, model);
    if (!older) continue;
    const SentEstimate then = sent_before(index);
    if (*older <= then.exact || then.text + kLeastSlopeTokens > sent.text) break;
    const double added = static_cast<double>(counted - sent.exact) - static_cast<double>(*older - then.exact);
    const double slope = std::max(added / static_cast<double>(sent.text - then.text), 1.0);
    if (slope >= measured.scale.ratio) break;
    const double rest = static_cast<double>(counted - sent.exact) - slope * static_cast<double>(sent.text);
    const double fixed = std::clamp(rest / static_cast<double>(fixed_tokens), measured.scale.ratio,
                                    std::max(kMostFixedRatio, measured.scale.ratio));
    const double history =
        (static_cast<double>(counted - sent.exact) - fixed * static_cast<double>(fixed_tokens)) /
        static_cast<double>(sent.text);
    measured.scale = TokenScale{std::max(history, 1.0)};
    measured.fixed = TokenScale{fixed};
    break;
  }
  return measured;
}

std::optional<tessel_types::EntryId> newest_answer(const std::vector<SessionEntry>& entries, std::string_view model) {
  for (std::size_t index = entries.size(); index-- > 0;) {
    if (answer_at(entries, index, model) != nullptr) return entries[index].id;
  }
  return std::nullopt;
}

std::uint64_t last_run_added(const std::vector<SessionEntry>& entries, TokenScale scale) {
  std::uint64_t added = 0;
  bool final_answer = true;
  for (std::size_t index = entries.size(); index-- > 0;) {
    const AgentMessage* message = message_of(entries[index]);
    if (message == nullptr) continue;
    if (std::holds_alternative<tessel_types::UserMessage>(message->value)) return added;
    // Compaction and branch summaries open a request; nothing before them is of the last run.
    if (!std::holds_alternative<tessel_types::AssistantMessage>(message->value) &&
        !std::holds_alternative<tessel_types::ToolResultMessage>(message->value)) {
      return added;
    }
    if (final_answer && std::holds_alternative<tessel_types::AssistantMessage>(message->value)) {
      final_answer = false;
      continue;
    }
    final_answer = false;
    added += scaled_tokens_for_message(*message, scale);
  }
  return added;
}

}  // namespace tessel_agent
