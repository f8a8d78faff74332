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

// The user prompt of a branch summary whose request, its system prompt included, stays within
// `input_budget` estimated tokens: a conversation too long for it is cut in its middle, keeping
// how it began (the last compaction's summary) and how it ends. None when the fixed texts alone
// leave no room.
std::optional<std::string> fit_branch_summary_prompt(const std::string& conversation, std::uint64_t input_budget) {
  const std::uint64_t system = estimate_tokens_for_text(kBranchSummarySystemPrompt);
  std::string whole = branch_summary_prompt(conversation);
  if (system + estimate_tokens_for_text(whole) <= input_budget) return whole;
  if (input_budget <= system) return std::nullopt;
  // A text of n bytes counts n / 4 tokens: the prompt may take this many bytes.
  const std::uint64_t prompt_bytes = (input_budget - system) * 4 + 3;
  const std::size_t fixed = whole.size() - conversation.size();
  if (prompt_bytes <= fixed) return std::nullopt;
  return branch_summary_prompt(cut_to(conversation, prompt_bytes - fixed));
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

  // What is summarised is what the model would be sent of this path: the last compaction's summary
  // and the entries from its first kept one. What that summary stands for no longer fits the
  // window, a branch that compaction carried on from the root holding many windows' worth.
  const CompactionPrereqs prereqs = compaction_prereqs(*path, {});
  std::vector<SessionEntry> summarised;
  if (prereqs.previous_compaction) {
    summarised.push_back(SessionEntry{path->front().id, std::nullopt, path->front().timestamp,
                                      Payload(prereqs.previous_compaction->summary_message)});
  }
  summarised.insert(summarised.end(), path->begin() + static_cast<std::ptrdiff_t>(prereqs.live_region_start),
                    path->end());
  const std::string conversation = format_entries_as_text(summarised);

  // The request is sized as a compaction's summary is, for the harness's model and window: a turn's
  // max_tokens (16, say) is no measure of what a summary needs.
  const CompactionSummaryConfig config = inner_->with([&](const HarnessInner& inner) {
    return CompactionSummaryConfig{inner.state.model, prereqs.context_window,
                                   inner.own_summary_answer_limit(prereqs.context_window)};
  });
  const SummaryAsk ask{
      .provider = provider_.get(),
      .config = config,
      .system_prompt = kBranchSummarySystemPrompt,
      .bare_prompt = branch_summary_prompt({}),
      .fit = [&](std::uint64_t estimated_budget) { return fit_branch_summary_prompt(conversation, estimated_budget); },
      .whole_prompt = [&] { return branch_summary_prompt(conversation); },
      .failure = "branch summary failed",
      .conversation = prereqs.counting,
  };
  // What a refusal teaches stays with this call: one refusal's figures, kept for compaction,
  // could fail every compaction after it.
  auto answered = request_summary(ask, false, token);
  if (!answered) return std::unexpected(std::move(answered.error()));

  session::BranchSummaryEntry entry{leaf, path->front().id, answered->response.text(), estimate_tokens(*path)};
  if (auto appended = session_.append(entry); !appended) return session_failure(std::move(appended));
  emit(AgentHarnessEvent::BranchSummarized{leaf, entry.summary});
  return entry;
}

}  // namespace tessel_agent
