#pragma once
// The records of the harness's compaction operation: which model writes the summary, what one
// compaction of a path needs, and what a summary produces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tessel_agent/harness/compaction_settings.hpp"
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

// Everything the compaction of one path needs, read once.
struct CompactionPrereqs {
  CompactionSummaryConfig summary_config;
  std::optional<session::CompactionEntry> previous_compaction;
  std::shared_ptr<const vantor::Provider> provider;
  // The settings the three numbers below come from, to name them in a failure.
  AutoCompactSettings settings;
  std::uint64_t reserve_tokens = 0;
  std::uint64_t keep_recent_tokens = 0;
  std::uint32_t context_window = 0;
  std::size_t live_region_start = 0;
  // The previous summary plus every entry of the live region.
  std::uint64_t estimated_tokens = 0;
  // The context window less the reserve, 0 when the reserve is larger.
  std::uint64_t compaction_threshold = 0;
};

// What a summary produces: the message that stands for the summarised history.
struct CompactionResult {
  tessel_types::AgentMessage summary_message;
  tessel_types::EntryId first_kept_entry;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
};

}  // namespace tessel_agent
