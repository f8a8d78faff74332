#pragma once
// The interface through which the rest of the system reads and changes one session, and the
// factory of new sessions. Operations block their caller (the storages take no cancellation
// token). Each operation of one storage runs under that storage's single lock, so two never
// interleave; a sequence of operations is not atomic as a whole.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel_agent/session/types.hpp"

namespace tessel_agent::session {

class SessionTree;

template <typename T>
using SessionResult = std::expected<T, SessionError>;

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;

  virtual SessionResult<SessionMetadata> metadata() = 0;
  // A fresh time-ordered id; takes no lock and touches nothing stored.
  virtual EntryId create_entry_id() { return EntryId::generate(); }
  // Stores the entry as given and adds it to the end of its parent's children; the cursor stays.
  virtual SessionResult<void> append_entry(SessionEntry entry) = 0;
  virtual SessionResult<std::optional<SessionEntry>> get_entry(const EntryId& id) = 0;
  virtual SessionResult<std::vector<SessionEntry>> children(const EntryId& id) = 0;
  // In no defined order.
  virtual SessionResult<std::vector<EntryId>> all_leaves() = 0;
  virtual SessionResult<std::optional<EntryId>> active_cursor() = 0;
  // The id is not tested against the stored entries.
  virtual SessionResult<void> set_active_cursor(const EntryId& id) = 0;
  virtual SessionResult<std::vector<SessionEntry>> path_to_root(const EntryId& id) = 0;
  // The end of `path_to_root(id)` that holds its last `compactions` compaction entries and the
  // entry each keeps first (`PathTailRule`); the whole path when it holds fewer or such an entry
  // is not on it. Fails as `path_to_root` does. This default reads the whole path.
  virtual SessionResult<PathTail> path_tail(const EntryId& id, std::size_t compactions);
  virtual SessionResult<std::optional<EntryId>> common_ancestor(const EntryId& a,
                                                                const EntryId& b) = 0;
  virtual SessionResult<std::optional<std::string>> label_at(const EntryId& id) = 0;
  virtual SessionResult<std::vector<std::vector<SessionEntry>>> paths_to_all_leaves() = 0;
  // In no defined order; a code above 10 selects nothing.
  virtual SessionResult<std::vector<EntryId>> find_entries_by_type(EntryKind kind) = 0;
  virtual SessionResult<void> update_metadata_name(std::optional<std::string> name) = 0;
  virtual SessionResult<void> update_metadata_model(std::optional<std::string> model) = 0;
  // Removes exactly these entries (a caller removing a branch passes its whole subtree); clears
  // the cursor when it names one of them, and never moves it elsewhere.
  virtual SessionResult<void> delete_entries(const std::vector<EntryId>& ids) = 0;
  // In no defined order.
  virtual SessionResult<std::vector<SessionEntry>> all_entries() = 0;
};

class SessionRepo {
 public:
  virtual ~SessionRepo() = default;
  // A new, empty session: a fresh version-7 id, both times now, no cursor.
  virtual SessionResult<std::shared_ptr<SessionStorage>> create(std::optional<std::string> name,
                                                                std::optional<std::string> model) = 0;
};

// The metadata of a session made now: a fresh version-7 id as text, both times the same instant,
// no cursor, no parent session path.
SessionMetadata new_session_metadata(std::optional<std::string> name,
                                     std::optional<std::string> model);

// The queries that both storages answer the same way from their tree; a storage supplies the
// locked access to its tree (loading it first where it must).
class TreeBackedStorage : public SessionStorage {
 public:
  SessionResult<std::optional<SessionEntry>> get_entry(const EntryId& id) final;
  SessionResult<std::vector<SessionEntry>> children(const EntryId& id) final;
  SessionResult<std::vector<EntryId>> all_leaves() final;
  SessionResult<std::vector<SessionEntry>> path_to_root(const EntryId& id) final;
  // Walks no further up the path than its end.
  SessionResult<PathTail> path_tail(const EntryId& id, std::size_t compactions) final;
  SessionResult<std::optional<EntryId>> common_ancestor(const EntryId& a, const EntryId& b) final;
  SessionResult<std::optional<std::string>> label_at(const EntryId& id) final;
  SessionResult<std::vector<std::vector<SessionEntry>>> paths_to_all_leaves() final;
  SessionResult<std::vector<EntryId>> find_entries_by_type(EntryKind kind) final;
  SessionResult<std::vector<SessionEntry>> all_entries() final;

 protected:
  // Runs `read` over the tree while holding the storage's lock.
  virtual SessionResult<void> read_tree(const std::function<void(const SessionTree&)>& read) = 0;

 private:
  template <typename Query>
  auto query(Query&& query_tree);
};

}  // namespace tessel_agent::session
