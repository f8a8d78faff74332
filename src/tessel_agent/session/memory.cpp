/*
 * Keeps one session's metadata and entry tree in process memory, behind a single mutex. Writers
 * change the tree or the metadata directly, while the tree queries of the base class come in
 * through read_tree, which runs their callback with that mutex held. The repo makes such storages
 * and files a shared handle under the session id, using a mutex of its own that guards only its
 * map.
 */
#include "tessel_agent/session/memory.hpp"

namespace tessel_agent::session {

InMemorySessionStorage::InMemorySessionStorage(SessionMetadata metadata)
    : metadata_(std::move(metadata)) {}

SessionResult<SessionMetadata> InMemorySessionStorage::metadata() {
  std::lock_guard lock(mutex_);
  return metadata_;
}

SessionResult<void> InMemorySessionStorage::append_entry(SessionEntry entry) {
  std::lock_guard lock(mutex_);
  tree_.insert(std::move(entry));
  metadata_.updated_at = platform::UtcDateTime::now();
  return {};
}

SessionResult<std::optional<EntryId>> InMemorySessionStorage::active_cursor() {
  std::lock_guard lock(mutex_);
  return metadata_.active_cursor;
}

SessionResult<void> InMemorySessionStorage::set_active_cursor(const EntryId& id) {
  std::lock_guard lock(mutex_);
  metadata_.active_cursor = id;
  metadata_.updated_at = platform::UtcDateTime::now();
  return {};
}

SessionResult<void> InMemorySessionStorage::update_metadata_name(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  metadata_.name = std::move(name);
  return {};
}

SessionResult<void> InMemorySessionStorage::update_metadata_model(
    std::optional<std::string> model) {
  std::lock_guard lock(mutex_);
  metadata_.model = std::move(model);
  return {};
}

SessionResult<void> InMemorySessionStorage::delete_entries(const std::vector<EntryId>& ids) {
  // Built before the lock is taken, so hashing the ids does not hold up other callers.
  const std::unordered_set<EntryId> doomed(ids.begin(), ids.end());
  std::lock_guard lock(mutex_);
  tree_.erase(doomed);
  if (metadata_.active_cursor && doomed.contains(*metadata_.active_cursor)) {
    metadata_.active_cursor.reset();
  }
  return {};
}

SessionResult<void> InMemorySessionStorage::read_tree(
    const std::function<void(const SessionTree&)>& read) {
  std::lock_guard lock(mutex_);
  // The mutex is not recursive, so `read` must not call back into this storage.
  read(tree_);
  return {};
}

SessionResult<std::shared_ptr<SessionStorage>> InMemorySessionRepo::create(
    std::optional<std::string> name, std::optional<std::string> model) {
  SessionMetadata metadata = new_session_metadata(std::move(name), std::move(model));
  // Copied out first, because the metadata is moved into the storage on the next line.
  const std::string session_id = metadata.id;
  auto storage = std::make_shared<InMemorySessionStorage>(std::move(metadata));
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(session_id, storage);
  return storage;
}

}  // namespace tessel_agent::session
