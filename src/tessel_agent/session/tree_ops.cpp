/*
 * Holds a session's entries in a map by id, next to a map from each parent id to its ordered child
 * ids, where entries without a parent are listed under the empty key. insert and erase have to
 * keep both maps in step. Downward questions read the child lists, while upward ones go through
 * chain_up, which follows parent links from the tip. `sound_` records whether those chains may be
 * taken to reach a root, which lets path_tail stop early.
 */
#include "tessel_agent/session/tree_ops.hpp"

#include <algorithm>
#include <ranges>

namespace tessel_agent::session {

namespace {

SessionError entry_not_found(const EntryId& id) {
  return SessionError{SessionError::EntryNotFound{id}};
}

}  // namespace

// Expects the entries of a path tip first. Given e4, c3 (keeping e2), e2 and one compaction to
// find, c3 fills the count and makes e2 wanted, and e2 then completes the rule. A first kept entry
// that is not met on the way up stays wanted, so the walk runs on to the root.
bool PathTailRule::complete_after(const SessionEntry& entry) {
  if (met_ < compactions_) {
    if (const auto* compaction = std::get_if<SessionEntryPayload::Compaction>(&entry.payload.value)) {
      ++met_;
      wanted_.push_back(compaction->first_kept_entry);
    }
  }
  // Done after the push above, so a compaction that names itself as first kept is satisfied at
  // once.
  std::erase(wanted_, entry.id);
  return met_ == compactions_ && wanted_.empty();
}

void SessionTree::insert(SessionEntry entry) {
  const EntryId id = entry.id;
  if (auto found = entry_map_.find(id); found != entry_map_.end()) {
    // The entries below the replaced one now hang off another chain, which may loop.
    sound_ = false;
    // Without this the id would stand in two child lists, or twice in the same one.
    unlink_from_parent(id, found->second.parent_id);
  } else if (entry.parent_id && !entry_map_.contains(*entry.parent_id)) {
    // A chain through this entry ends at an id that is not stored. Inserting the parent later does
    // not set the flag back.
    sound_ = false;
  }
  child_ids_[entry.parent_id].push_back(id);
  entry_map_.insert_or_assign(id, std::move(entry));
}

void SessionTree::unlink_from_parent(const EntryId& id, const std::optional<EntryId>& parent_id) {
  if (auto siblings = child_ids_.find(parent_id); siblings != child_ids_.end()) {
    std::erase(siblings->second, id);
  }
}

void SessionTree::erase(const std::unordered_set<EntryId>& ids) {
  for (const EntryId& id : ids) {
    if (auto children = child_ids_.find(id); sound_ && children != child_ids_.end()) {
      // A stored child that is not deleted too would keep a parent link to a missing entry. Once
      // `sound_` is false this test is skipped, so erasing does not make it true again.
      sound_ = std::ranges::all_of(children->second, [&](const EntryId& child) {
        return ids.contains(child) || !entry_map_.contains(child);
      });
    }
    if (auto found = entry_map_.find(id); found != entry_map_.end()) {
      unlink_from_parent(id, found->second.parent_id);
      entry_map_.erase(found);
    }
    child_ids_.erase(std::optional<EntryId>(id));
  }
}

std::optional<SessionEntry> SessionTree::get_entry(const EntryId& id) const {
  auto found = entry_map_.find(id);
  if (found == entry_map_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::vector<SessionEntry> SessionTree::children(const EntryId& id) const {
  std::vector<SessionEntry> result;
  auto list = child_ids_.find(id);
  if (list == child_ids_.end()) {
    return result;
  }
  for (const EntryId& child : list->second) {
    if (auto found = entry_map_.find(child); found != entry_map_.end()) {
      result.push_back(found->second);
    }
  }
  return result;
}

bool SessionTree::is_leaf(const EntryId& id) const {
  auto list = child_ids_.find(id);
  // unlink_from_parent leaves an emptied list in place, so that counts as a leaf too.
  return list == child_ids_.end() || list->second.empty();
}

std::vector<EntryId> SessionTree::all_leaves() const {
  std::vector<EntryId> result;
  for (const auto& [id, entry] : entry_map_) {
    if (is_leaf(id)) {
      result.push_back(id);
    }
  }
  return result;
}

std::expected<std::vector<const SessionEntry*>, SessionError> SessionTree::chain_up(const EntryId& id,
                                                                                  PathTailRule* stop) const {
  std::vector<const SessionEntry*> chain;
  EntryId current = id;
  while (true) {
    auto found = entry_map_.find(current);
    // A chain longer than the number of stored entries has passed one entry twice.
    if (found == entry_map_.end() || chain.size() == entry_map_.size()) {
      // The error names the id where the walk stopped: a missing one, or in a loop one already
      // passed. Two entries that are each other's parent fail on the third step.
      return std::unexpected(entry_not_found(current));
    }
    chain.push_back(&found->second);
    // The entry is pushed before the rule sees it, so the one that completes the tail is part of
    // it.
    if (!found->second.parent_id || (stop != nullptr && stop->complete_after(found->second))) {
      return chain;
    }
    current = *found->second.parent_id;
  }
}

namespace {

std::vector<SessionEntry> root_first(const std::vector<const SessionEntry*>& chain) {
  std::vector<SessionEntry> path;
  path.reserve(chain.size());
  for (const SessionEntry* entry : std::views::reverse(chain)) path.push_back(*entry);
  return path;
}

}  // namespace

std::expected<std::vector<SessionEntry>, SessionError> SessionTree::path_to_root(
    const EntryId& id) const {
  auto chain = chain_up(id);
  if (!chain) {
    return std::unexpected(std::move(chain.error()));
  }
  return root_first(*chain);
}

std::expected<PathTail, SessionError> SessionTree::path_tail(const EntryId& id, std::size_t compactions) const {
  // An early stop could hide a missing ancestor or a loop further up, so without `sound_` the full
  // chain is walked first, and the tail fails where path_to_root would.
  if (!sound_) {
    if (auto whole = chain_up(id); !whole) return std::unexpected(std::move(whole.error()));
  }
  PathTailRule rule(compactions);
  auto chain = chain_up(id, &rule);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return PathTail{.entries = root_first(*chain), .whole = !chain->back()->parent_id};
}

std::expected<std::vector<EntryId>, SessionError> SessionTree::ancestors(const EntryId& id) const {
  auto chain = chain_up(id);
  if (!chain) {
    return std::unexpected(std::move(chain.error()));
  }
  std::vector<EntryId> ids;
  ids.reserve(chain->size());
  // The list starts with `id` itself, so the common ancestor of an entry and one of its
  // descendants is that entry.
  for (const SessionEntry* entry : *chain) {
    ids.push_back(entry->id);
  }
  return ids;
}

std::expected<std::optional<EntryId>, SessionError> SessionTree::common_ancestor(
    const EntryId& a, const EntryId& b) const {
  auto chain_a = ancestors(a);
  if (!chain_a) {
    return std::unexpected(std::move(chain_a.error()));
  }
  auto chain_b = ancestors(b);
  if (!chain_b) {
    return std::unexpected(std::move(chain_b.error()));
  }
  const std::unordered_set<EntryId> on_b(chain_b->begin(), chain_b->end());
  // chain_a runs upwards, so the first hit is the nearest shared entry: with chains a, p, r and b,
  // p, r it is p. Entries under separate roots share none.
  for (const EntryId& id : *chain_a) {
    if (on_b.contains(id)) {
      return id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> SessionTree::label_at(const EntryId& id) const {
  auto list = child_ids_.find(id);
  if (list == child_ids_.end()) {
    return std::nullopt;
  }
  // The first label in the child list decides, even if more follow.
  for (const EntryId& child : list->second) {
    auto found = entry_map_.find(child);
    if (found == entry_map_.end()) {
      continue;
    }
    if (const auto* label = std::get_if<SessionEntryPayload::Label>(&found->second.payload.value)) {
      return label->name;
    }
  }
  return std::nullopt;
}

std::expected<std::vector<std::vector<SessionEntry>>, SessionError>
SessionTree::paths_to_all_leaves() const {
  std::vector<std::vector<SessionEntry>> paths;
  for (const EntryId& leaf : all_leaves()) {
    auto path = path_to_root(leaf);
    // One broken path fails the whole call, and the paths gathered so far are dropped.
    if (!path) {
      return std::unexpected(std::move(path.error()));
    }
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<EntryId> SessionTree::find_entries_by_type(EntryKind kind) const {
  std::vector<EntryId> result;
  for (const auto& [id, entry] : entry_map_) {
    if (entry_kind(entry.payload) == kind) {
      result.push_back(id);
    }
  }
  return result;
}

std::vector<SessionEntry> SessionTree::all_entries() const {
  std::vector<SessionEntry> result;
  result.reserve(entry_map_.size());
  for (const auto& [id, entry] : entry_map_) {
    result.push_back(entry);
  }
  return result;
}

}  // namespace tessel_agent::session
