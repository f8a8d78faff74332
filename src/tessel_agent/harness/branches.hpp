#pragma once
// What the harness reports about the branches of its session tree, and the fixed texts of the
// branch-summary request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/datetime.hpp"
#include "tessel_types/identity.hpp"

namespace tessel_agent {

// One branch: the path from the root to one leaf.
struct BranchInfo {
  tessel_types::EntryId leaf_id;
  // The label attached to the leaf, else the label of the nearest labelled branch point on the path.
  std::optional<std::string> label;
  // Entries on the path, root and leaf included, of every kind.
  std::uint64_t message_count = 0;
  // The leaf's timestamp.
  platform::UtcDateTime last_activity;
  // The recorded branch summary that covers the most of this path: the one whose summarised
  // entry lies deepest on it, the newest among equals.
  std::optional<std::string> summary;

  friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

extern const std::string_view kBranchSummarySystemPrompt;

// The user prompt of the branch-summary request around the rendered conversation.
std::string branch_summary_prompt(std::string_view conversation);

// The output limit of a branch-summary request for a harness's `max_tokens`.
inline constexpr std::uint32_t kBranchSummaryMaxTokens = 4096;

}  // namespace tessel_agent
