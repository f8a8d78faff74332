#pragma once
// A session kept wholly in memory: every harness built by the Python builder holds one. It lives
// as long as the last holder of its storage handle; nothing of it is written anywhere.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tessel_agent/session/storage.hpp"
#include "tessel_agent/session/tree_ops.hpp"

namespace tessel_agent::session {

// Only the tree walks can fail (with `EntryNotFound`); every other operation succeeds, also for
// ids that are not stored. `append_entry` and `set_active_cursor` advance `updated_at`; the
// metadata setters and `delete_entries` do not.
class InMemorySessionStorage final : public TreeBackedStorage {
 public:
  // The metadata is taken as given, whatever it holds.
  explicit InMemorySessionStorage(SessionMetadata metadata);

  SessionResult<SessionMetadata> metadata() override;
  SessionResult<void> append_entry(SessionEntry entry) override;
  SessionResult<std::optional<EntryId>> active_cursor() override;
  SessionResult<void> set_active_cursor(const EntryId& id) override;
  SessionResult<void> update_metadata_name(std::optional<std::string> name) override;
  SessionResult<void> update_metadata_model(std::optional<std::string> model) override;
  SessionResult<void> delete_entries(const std::vector<EntryId>& ids) override;

 protected:
  SessionResult<void> read_tree(const std::function<void(const SessionTree&)>& read) override;

 private:
  std::mutex mutex_;
  SessionMetadata metadata_;
  SessionTree tree_;
};

class InMemorySessionRepo final : public SessionRepo {
 public:
  // Never fails.
  SessionResult<std::shared_ptr<SessionStorage>> create(std::optional<std::string> name,
                                                        std::optional<std::string> model) override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<SessionStorage>> sessions_;
};

}  // namespace tessel_agent::session
