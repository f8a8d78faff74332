// What only the in-memory storage and its repository promise: the metadata's update times and
// the shape of a new session.

#include <gtest/gtest.h>

#include "support.hpp"
#include "tessel_agent/session/memory.hpp"

namespace session_test {
namespace {

// Both times lie years back, so a change stamped with the current clock is strictly later and the
// test needs no waiting to tell the two apart.
SessionMetadata old_metadata() {
  const auto long_ago = *platform::UtcDateTime::parse_rfc3339("2020-01-01T00:00:00Z");
  return SessionMetadata{.id = "s", .created_at = long_ago, .updated_at = long_ago};
}

TEST(InMemorySessionStorage, AppendAndCursorMovesAdvanceUpdatedAt) {
  using Change = std::function<void(SessionStorage&)>;
  const std::pair<const char*, Change> advancing[] = {
      {"append_entry", [](SessionStorage& s) { ASSERT_TRUE(s.append_entry(entry(1, std::nullopt))); }},
      {"set_active_cursor", [](SessionStorage& s) { ASSERT_TRUE(s.set_active_cursor(id(1))); }},
  };
  // Names, models and deletions leave the update time alone. The deletion names an entry the empty
  // storage does not hold, which is accepted as a success.
  const std::pair<const char*, Change> keeping[] = {
      {"update_metadata_name", [](SessionStorage& s) { ASSERT_TRUE(s.update_metadata_name("n")); }},
      {"update_metadata_model", [](SessionStorage& s) { ASSERT_TRUE(s.update_metadata_model("m")); }},
      {"delete_entries", [](SessionStorage& s) { ASSERT_TRUE(s.delete_entries({id(1)})); }},
  };
  for (const auto& [name, change] : advancing) {
    SCOPED_TRACE(name);
    // A new storage for each change, so that one change's effect on the time cannot be taken for
    // another's.
    InMemorySessionStorage storage(old_metadata());
    change(storage);
    EXPECT_GT(storage.metadata()->updated_at, old_metadata().updated_at);
    EXPECT_EQ(storage.metadata()->created_at, old_metadata().created_at);
  }
  for (const auto& [name, change] : keeping) {
    SCOPED_TRACE(name);
    InMemorySessionStorage storage(old_metadata());
    change(storage);
    EXPECT_EQ(storage.metadata()->updated_at, old_metadata().updated_at);
  }
}

TEST(InMemorySessionRepo, CreatesEmptySessionsWithFreshIds) {
  InMemorySessionRepo repo;
  auto first = *repo.create("named", "model-a");
  auto second = *repo.create(std::nullopt, std::nullopt);
  const SessionMetadata meta = *first->metadata();
  EXPECT_EQ(meta.name, "named");
  EXPECT_EQ(meta.model, "model-a");
  EXPECT_EQ(meta.created_at, meta.updated_at);
  EXPECT_EQ(meta.active_cursor, std::nullopt);
  EXPECT_EQ(meta.parent_session_path, std::nullopt);
  auto parsed = EntryId::from_str(meta.id);
  ASSERT_TRUE(parsed.has_value());
  // Printing the parsed id gives the same text back, so the session id is already in the canonical
  // form of an entry id.
  EXPECT_EQ(parsed->to_string(), meta.id);
  // Index 14 is the first character of the third group: 8 digits, a dash, 4 digits and a dash come
  // before it.
  EXPECT_EQ(meta.id[14], '7');  // version nibble

  EXPECT_NE(second->metadata()->id, meta.id);
  // Appending to the first session and finding the second still empty shows that sessions of one
  // repository do not share entries.
  ASSERT_TRUE(first->append_entry(entry(1, std::nullopt)));
  EXPECT_TRUE(second->all_entries()->empty());
}

}  // namespace
}  // namespace session_test
