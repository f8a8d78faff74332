#pragma once
// The two tables of a session tree and the operations that both storages run over them:
// `entry_map` (id to entry) and `child_ids` (parent id, absent for the roots, to the ids hanging
// off it in the order they were added). Results are copies the caller owns.
//
// A parent chain that returns to an entry it already passed (only a damaged session file can
// hold one) ends every walk with `EntryNotFound`, never a loop.
//
// The end of a path can be read without walking the rest of it only while every parent chain is
// known to reach a root: the tree counts as sound while each entry came after its parent and none
// was replaced or left without its parent by a deletion. Once it is not, every read of a path
// walks the whole chain first, so that a broken one fails as it always did.

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessel_agent/session/types.hpp"

namespace tessel_agent::session {

// Where the end of a path that holds its last `compactions` compaction entries, and the entry
// each of them keeps first, begins: fed the path's entries from the newest up, it says after
// which one the end is complete. With one compaction that end is the path's live region, from
// which the model's context is rebuilt. Never complete when the path holds fewer compactions or
// a first kept entry that is not above them on the path: the end is then the whole path.
class PathTailRule {
 public:
  explicit PathTailRule(std::size_t compactions) : compactions_(compactions) {}
  bool complete_after(const SessionEntry& entry);

 private:
  std::size_t compactions_;
  std::size_t met_ = 0;
  std::vector<EntryId> wanted_;
};

class SessionTree {
 public:
  using EntryMap = std::unordered_map<EntryId, SessionEntry>;
  using ChildIds = std::unordered_map<std::optional<EntryId>, std::vector<EntryId>>;

  // Adds the entry at the end of its parent's list. An entry whose id is already stored replaces
  // that entry and leaves the former one's place in its parent's list.
  void insert(SessionEntry entry);

  // Removes the entries with these ids from `entry_map` and from their parents' lists, and
  // drops the list under each id; the children of a removed entry stay. Whether the cursor goes
  // too is the caller's business.
  void erase(const std::unordered_set<EntryId>& ids);

  const EntryMap& entry_map() const { return entry_map_; }
  const ChildIds& child_ids() const { return child_ids_; }
  std::size_t size() const { return entry_map_.size(); }

  std::optional<SessionEntry> get_entry(const EntryId& id) const;
  // In the order they were added; ids that are not stored are passed over.
  std::vector<SessionEntry> children(const EntryId& id) const;
  bool is_leaf(const EntryId& id) const;
  std::vector<EntryId> all_leaves() const;
  // Root first, the given entry last; fails with the first id of the chain that is not stored.
  std::expected<std::vector<SessionEntry>, SessionError> path_to_root(const EntryId& id) const;
  // The end of `path_to_root(id)` that `PathTailRule(compactions)` marks, walking no further up
  // than it; fails as `path_to_root` does.
  std::expected<PathTail, SessionError> path_tail(const EntryId& id, std::size_t compactions) const;
  // The given id first, then its parent, up to the root.
  std::expected<std::vector<EntryId>, SessionError> ancestors(const EntryId& id) const;
  // The deepest entry on both chains (an entry is its own ancestor); absent under two roots.
  std::expected<std::optional<EntryId>, SessionError> common_ancestor(const EntryId& a,
                                                                      const EntryId& b) const;
  // The name of the earliest-added label entry hanging directly off the entry.
  std::optional<std::string> label_at(const EntryId& id) const;
  std::expected<std::vector<std::vector<SessionEntry>>, SessionError> paths_to_all_leaves() const;
  std::vector<EntryId> find_entries_by_type(EntryKind kind) const;
  std::vector<SessionEntry> all_entries() const;

 private:
  // The entries from `id` up to its root, the given entry first; with `stop`, no further up than
  // the entry after which it is complete.
  std::expected<std::vector<const SessionEntry*>, SessionError> chain_up(const EntryId& id,
                                                                         PathTailRule* stop = nullptr) const;
  void unlink_from_parent(const EntryId& id, const std::optional<EntryId>& parent_id);

  EntryMap entry_map_;
  ChildIds child_ids_;
  // Every parent chain reaches a root (see above).
  bool sound_ = true;
};

}  // namespace tessel_agent::session
