/*
 * Supplies what a session storage need not write itself: the metadata of a new session, a plain
 * path_tail built on path_to_root, and the queries of storages that hold a SessionTree. Each of
 * those queries passes a small function to `query`, which runs it inside read_tree and carries the
 * answer out. Failures of read_tree and of the tree itself reach the caller in the same result
 * type.
 */
#include "tessel_agent/session/storage.hpp"

#include <type_traits>

#include "tessel_agent/session/tree_ops.hpp"

namespace tessel_agent::session {

namespace {

// Tells `query` whether the tree's answer can already carry an error, so that such an answer is
// returned as it is and not wrapped in a second expected.
template <typename T>
struct IsSessionResult : std::false_type {};
template <typename T>
struct IsSessionResult<SessionResult<T>> : std::true_type {};

}  // namespace

SessionMetadata new_session_metadata(std::optional<std::string> name,
                                     std::optional<std::string> model) {
  const auto now = platform::UtcDateTime::now();
  return SessionMetadata{.id = EntryId::generate().to_string(),
                         .name = std::move(name),
                         .created_at = now,
                         .updated_at = now,
                         .model = std::move(model),
                         .active_cursor = std::nullopt,
                         .parent_session_path = std::nullopt};
}

SessionResult<PathTail> SessionStorage::path_tail(const EntryId& id, std::size_t compactions) {
  auto path = path_to_root(id);
  if (!path) return std::unexpected(std::move(path.error()));
  // The rule keeps state, so it is fed each entry once, from the tip towards the root.
  PathTailRule rule(compactions);
  auto start = path->end();
  while (start != path->begin() && !rule.complete_after(*std::prev(start))) --start;
  // The loop stops with `start` just after the completing entry. For e1, e2, c3 (keeping e2), e4
  // and one compaction that is c3, and this step takes in e2, giving e2, c3, e4.
  if (start != path->begin()) --start;
  return PathTail{.entries = {start, path->end()}, .whole = start == path->begin()};
}

// Runs one tree query under the storage's lock; a query that can fail passes its error through.
template <typename Query>
auto TreeBackedStorage::query(Query&& query_tree) {
  using Answer = std::invoke_result_t<Query, const SessionTree&>;
  using Result = std::conditional_t<IsSessionResult<Answer>::value, Answer, SessionResult<Answer>>;
  // The callback of read_tree returns nothing, so the answer leaves through this captured
  // variable. The optional allows an Answer without a default constructor.
  std::optional<Answer> answer;
  if (auto read = read_tree([&](const SessionTree& tree) { answer.emplace(query_tree(tree)); });
      !read) {
    return Result(std::unexpect, std::move(read.error()));
  }
  // Relies on read_tree having run the callback whenever it reports success; otherwise the
  // optional would be empty here.
  return Result(std::move(*answer));
}

// The tree answers with a copy, so the result stays valid once the lock is released.
SessionResult<std::optional<SessionEntry>> TreeBackedStorage::get_entry(const EntryId& id) {
  return query([&](const SessionTree& tree) { return tree.get_entry(id); });
}

SessionResult<std::vector<SessionEntry>> TreeBackedStorage::children(const EntryId& id) {
  return query([&](const SessionTree& tree) { return tree.children(id); });
}

SessionResult<std::vector<EntryId>> TreeBackedStorage::all_leaves() {
  return query([](const SessionTree& tree) { return tree.all_leaves(); });
}

SessionResult<std::vector<SessionEntry>> TreeBackedStorage::path_to_root(const EntryId& id) {
  return query([&](const SessionTree& tree) { return tree.path_to_root(id); });
}

SessionResult<PathTail> TreeBackedStorage::path_tail(const EntryId& id, std::size_t compactions) {
  return query([&](const SessionTree& tree) { return tree.path_tail(id, compactions); });
}

SessionResult<std::optional<EntryId>> TreeBackedStorage::common_ancestor(const EntryId& a,
                                                                         const EntryId& b) {
  return query([&](const SessionTree& tree) { return tree.common_ancestor(a, b); });
}

SessionResult<std::optional<std::string>> TreeBackedStorage::label_at(const EntryId& id) {
  return query([&](const SessionTree& tree) { return tree.label_at(id); });
}

SessionResult<std::vector<std::vector<SessionEntry>>> TreeBackedStorage::paths_to_all_leaves() {
  return query([](const SessionTree& tree) { return tree.paths_to_all_leaves(); });
}

SessionResult<std::vector<EntryId>> TreeBackedStorage::find_entries_by_type(EntryKind kind) {
  return query([&](const SessionTree& tree) { return tree.find_entries_by_type(kind); });
}

SessionResult<std::vector<SessionEntry>> TreeBackedStorage::all_entries() {
  return query([](const SessionTree& tree) { return tree.all_entries(); });
}

}  // namespace tessel_agent::session
