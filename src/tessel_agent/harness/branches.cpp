// Branch operations of a harness: fork, navigation, deletion, the branch list and branch
// summaries.

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "tessel_agent/harness/core.hpp"

namespace tessel_agent {

using session::SessionEntry;
using tessel_types::AgentError;
using tessel_types::CompactionError;
using tessel_types::EntryId;
using tessel_types::HarnessError;
using tessel_types::HarnessPhase;
using Payload = session::SessionEntryPayload;

const std::string_view kBranchSummarySystemPrompt =
    "You are a context summarization assistant. Summarize the provided conversation branch concisely, preserving "
    "goals, decisions, and next steps.";

std::string branch_summary_prompt(std::string_view conversation) {
  std::string prompt = "Here is the conversation branch to summarize:\n\n<conversation>\n";
  prompt += conversation;
  prompt +=
      "\n</conversation>\n\nProduce a concise summary of what was accomplished in this branch, key decisions made, "
      "and any outstanding work.";
  return prompt;
}

namespace {

// The session error of a failed result, as the harness reports it.
template <typename T>
std::unexpected<HarnessError> session_failure(session::SessionResult<T> result) {
  return std::unexpected(HarnessError(std::move(result.error())));
}

}  // namespace

std::expected<EntryId, HarnessError> AgentHarness::fork_branch(const EntryId& from_entry,
                                                               std::optional<std::string> label) const {
  auto phase = enter_phase(HarnessPhase::Branching);
  if (!phase) return std::unexpected(std::move(phase.error()));
  auto forked = session_.fork_branch(from_entry, label);
  if (!forked) return session_failure(std::move(forked));
  emit(AgentHarnessEvent::BranchForked{from_entry, *forked, std::move(label)});
  return *forked;
}

std::expected<void, HarnessError> AgentHarness::navigate_tree(const EntryId& target) const {
  auto phase = enter_phase(HarnessPhase::Branching);
  if (!phase) return std::unexpected(std::move(phase.error()));
  auto metadata = session_.metadata();
  if (!metadata) return std::unexpected(HarnessError(std::move(metadata.error())));
  const EntryId from = metadata->active_cursor.value_or(target);
  if (auto moved = session_.navigate_to(target); !moved) return session_failure(std::move(moved));
  emit(AgentHarnessEvent::BranchSwitched{from, target});
  return {};
}

std::expected<void, HarnessError> AgentHarness::delete_branch(const EntryId& leaf) const {
  auto phase = enter_phase(HarnessPhase::Branching);
  if (!phase) return std::unexpected(std::move(phase.error()));
  if (auto deleted = session_.delete_branch(leaf); !deleted) return session_failure(std::move(deleted));
  emit(AgentHarnessEvent::BranchDeleted{leaf});
  return {};
}

std::expected<std::vector<BranchInfo>, HarnessError> AgentHarness::list_branches() const {
  const auto& storage = session_.storage();
  auto paths = storage->paths_to_all_leaves();
  if (!paths) return session_failure(std::move(paths));

  // Every entry lies on some path, so the summaries of the whole session are among them.
  std::unordered_map<EntryId, const SessionEntry*> summaries;
  for (const auto& path : *paths) {
    for (const auto& entry : path) {
      if (std::holds_alternative<Payload::BranchSummary>(entry.payload.value)) summaries.emplace(entry.id, &entry);
    }
  }

  std::vector<BranchInfo> branches;
  for (const auto& path : *paths) {
    if (path.empty()) continue;
    const SessionEntry& leaf = path.back();
    auto label = storage->label_at(leaf.id);
    if (!label) return session_failure(std::move(label));
    BranchInfo info{.leaf_id = leaf.id,
                    .label = std::move(*label),
                    .message_count = path.size(),
                    .last_activity = leaf.timestamp,
                    .summary = std::nullopt};
    std::unordered_map<EntryId, std::size_t> depth;
    for (std::size_t index = 0; index < path.size(); ++index) depth.emplace(path[index].id, index);
    // A leaf carries no label entry of its own (a label hangs below the entry it names), so the
    // branch is named by the fork that started it.
    for (auto entry = path.rbegin(); entry != path.rend() && !info.label; ++entry) {
      const auto* point = std::get_if<Payload::BranchPoint>(&entry->payload.value);
      if (point != nullptr && point->label) info.label = point->label;
    }
    const SessionEntry* best = nullptr;
    std::size_t best_depth = 0;
    for (const auto& [id, entry] : summaries) {
      const auto& summary = std::get<Payload::BranchSummary>(entry->payload.value);
      auto found = depth.find(summary.leaf_id);
      if (found == depth.end()) continue;
      if (best == nullptr || found->second > best_depth ||
          (found->second == best_depth && entry->timestamp > best->timestamp)) {
        best = entry;
        best_depth = found->second;
      }
    }
    if (best != nullptr) info.summary = std::get<Payload::BranchSummary>(best->payload.value).summary;
    branches.push_back(std::move(info));
  }
  return branches;
}

std::expected<session::BranchSummaryEntry, HarnessError> AgentHarness::generate_branch_summary(
    const EntryId& leaf) const {
  // A child of whatever token the slot holds (a workflow step's), placed in the slot for the
  // length of the call, so that `abort` ends a summary request that hangs. Taken only once the
  // phase is ours (a busy harness's slot is its run's), and given back before the phase is.
  auto outer = inner_->with([](const HarnessInner& inner) { return inner.abort_token; });
  platform::CancellationToken token = outer ? outer->child_token() : platform::CancellationToken();
  auto phase = enter_phase(HarnessPhase::Branching);
  if (!phase) return std::unexpected(std::move(phase.error()));
  AbortTokenGuard token_guard(*this, token);

  auto path = session_.storage()->path_to_root(leaf);
  if (!path) return session_failure(std::move(path));
  if (path->empty()) return std::unexpected(HarnessError(tessel_types::SessionError::EntryNotFound{leaf}));

  auto [model, max_tokens] =
      inner_->with([](const HarnessInner& inner) { return std::pair(inner.state.model, inner.max_tokens); });
  auto request = vantor::ChatRequestBuilder(std::move(model))
                     .messages({vantor::Message::System{std::string(kBranchSummarySystemPrompt)},
                                vantor::Message::User{{vantor::RequestContent::Text{
                                    branch_summary_prompt(format_entries_as_text(*path))}}}})
                     .max_tokens(std::min(max_tokens, kBranchSummaryMaxTokens))
                     .build();
  if (token.is_cancelled()) return std::unexpected(HarnessError(AgentError::Aborted{}));
  auto answered = summary_chat(*provider_, request, token);
  // A cancelled token wins over whatever the abandoned call returned.
  if (token.is_cancelled()) return std::unexpected(HarnessError(AgentError::Aborted{}));
  if (!answered) return std::unexpected(summary_request_failed("branch summary failed", answered.error()));

  session::BranchSummaryEntry entry{leaf, path->front().id, answered->text(), estimate_tokens(*path)};
  if (auto appended = session_.append(entry); !appended) return session_failure(std::move(appended));
  emit(AgentHarnessEvent::BranchSummarized{leaf, entry.summary});
  return entry;
}

}  // namespace tessel_agent
