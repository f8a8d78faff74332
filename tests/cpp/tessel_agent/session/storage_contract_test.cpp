// The behaviour every session storage shares: the tree operations, the cursor and the deletion
// rule, run against each implementation.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "support.hpp"
#include "support/removed_on_signal.hpp"
#include "tessel_agent/session/jsonl.hpp"
#include "tessel_agent/session/memory.hpp"

namespace session_test {
namespace {

namespace fs = std::filesystem;

struct StorageKind {
  // Ends up in the names of the generated tests, so it has to be unique and made of letters,
  // digits and underscores.
  std::string name;
  // Makes a new, empty session. The directory is the caller's and is used only by the kind that
  // writes files.
  std::function<std::shared_ptr<SessionStorage>(const fs::path& scratch)> make;
};

// Every kind listed here runs through the whole contract, so another implementation joins by
// adding its name and maker.
std::vector<StorageKind> storage_kinds() {
  return {
      {"InMemory",
       [](const fs::path&) -> std::shared_ptr<SessionStorage> {
         return *InMemorySessionRepo().create(std::nullopt, std::nullopt);
       }},
      {"Jsonl",
       [](const fs::path& scratch) -> std::shared_ptr<SessionStorage> {
         return *JsonlSessionRepo(scratch).create(std::nullopt, std::nullopt);
       }},
  };
}

// Keeps the order of the entries, since paths and child lists are checked for order; `as_set` is
// for results whose order the contract leaves open.
std::vector<EntryId> ids_of(const std::vector<SessionEntry>& entries) {
  std::vector<EntryId> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

std::set<EntryId> as_set(const std::vector<EntryId>& ids) { return {ids.begin(), ids.end()}; }

class StorageContract : public ::testing::TestWithParam<StorageKind> {
 protected:
  void SetUp() override {
    scratch_directory_.emplace(fs::temp_directory_path() / ("korvo-session-" + EntryId::generate().to_string()));
    scratch_ = scratch_directory_->path();
    storage_ = GetParam().make(scratch_);
  }
  void TearDown() override {
    // The storage is let go before its directory, so an implementation with files is not left
    // holding a directory that has been cleared away.
    storage_.reset();
    scratch_directory_.reset();
  }

  // The assertion ends only this helper when it fails. The test is marked as failed but runs on
  // with the entry missing, so the first failure reported is the one to look at.
  void add(SessionEntry e) { ASSERT_TRUE(storage_->append_entry(std::move(e)).has_value()); }
  // 1 -> 2 -> 3, and 1 -> 4: the shape most tests start from.
  void add_small_tree() {
    add(entry(1, std::nullopt));
    add(entry(2, 1));
    add(entry(3, 2));
    add(entry(4, 1));
  }
  std::string error_text(const SessionError& error) { return error.to_string(); }

  fs::path scratch_;
  std::optional<test_support::ScratchDirectory> scratch_directory_;
  std::shared_ptr<SessionStorage> storage_;
};

TEST_P(StorageContract, NewSessionIsEmpty) {
  EXPECT_EQ(*storage_->active_cursor(), std::nullopt);
  EXPECT_TRUE(storage_->all_entries()->empty());
  EXPECT_TRUE(storage_->all_leaves()->empty());
  EXPECT_TRUE(storage_->paths_to_all_leaves()->empty());
  EXPECT_TRUE(storage_->children(id(1))->empty());
  EXPECT_EQ(*storage_->label_at(id(1)), std::nullopt);
  // An unknown id is an empty answer here and for the children and the label, not an error;
  // `path_to_root` treats it as an error.
  EXPECT_EQ(*storage_->get_entry(id(1)), std::nullopt);
}

TEST_P(StorageContract, AppendStoresTheEntryAndLeavesTheCursor) {
  const SessionEntry root = entry(1, std::nullopt, label("kept as given"));
  add(root);
  EXPECT_EQ(*storage_->get_entry(id(1)), root);
  // Moving the cursor is a separate step left to the caller. An append that moved it would change
  // which path is active.
  EXPECT_EQ(*storage_->active_cursor(), std::nullopt);
}

TEST_P(StorageContract, PathToRootWalksUpFromTheEntry) {
  add_small_tree();
  EXPECT_EQ(ids_of(*storage_->path_to_root(id(1))), std::vector{id(1)});
  // The walk climbs from 3 through 2 to 1, but the result is handed back root first.
  EXPECT_EQ(ids_of(*storage_->path_to_root(id(3))), (std::vector{id(1), id(2), id(3)}));
  auto unknown = storage_->path_to_root(id(9));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(error_text(unknown.error()), "entry not found: " + id(9).to_string());
}

TEST_P(StorageContract, DeletedParentBreaksTheChainsBelowIt) {
  add_small_tree();
  add(entry(5, 3));
  // Deletion neither removes the descendants nor hangs them on the grandparent. Entry 3 still
  // names 2 as its parent, so paths from 3 and from 5 below it both stop at 2.
  ASSERT_TRUE(storage_->delete_entries({id(2)}).has_value());
  for (std::uint8_t below : {3, 5}) {
    auto path = storage_->path_to_root(id(below));
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(error_text(path.error()), "entry not found: " + id(2).to_string());
  }
  EXPECT_EQ(ids_of(*storage_->children(id(1))), std::vector{id(4)});
  // The path to leaf 4 is still whole, but the broken one to leaf 5 fails the entire call; no
  // partial list is returned.
  EXPECT_FALSE(storage_->paths_to_all_leaves().has_value());
}

TEST_P(StorageContract, CommonAncestor) {
  add_small_tree();
  add(entry(7, std::nullopt));  // a second root
  struct Case {
    std::uint8_t a, b;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {3, 4, 1},             // cousins meet at the root
      {2, 4, 1},             // siblings meet at their parent
      {2, 3, 2},             // an entry and its descendant
      {3, 2, 2},             // either way round
      {3, 3, 3},             // an entry is its own ancestor
      {3, 7, std::nullopt},  // two roots share nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << " and " << int(c.b));
    auto expected = c.expected ? std::optional<EntryId>(id(*c.expected)) : std::nullopt;
    // Having no common ancestor is a successful empty answer, as for 3 and 7 under separate roots.
    // An id that is not stored is an error, which the check after the loop covers.
    EXPECT_EQ(*storage_->common_ancestor(id(c.a), id(c.b)), expected);
  }
  auto unknown = storage_->common_ancestor(id(3), id(9));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(error_text(unknown.error()), "entry not found: " + id(9).to_string());
}

TEST_P(StorageContract, LabelAtTakesTheEarliestLabelChild) {
  add(entry(1, std::nullopt));
  add(entry(2, 1, label("alpha")));
  add(entry(3, 1, label("beta")));
  add(entry(4, std::nullopt));
  // The first child of 4 is no label, so the search has to pass over it and go on to 6 to find
  // "gamma".
  add(entry(5, 4, SessionEntryPayload::Custom{"note", nullptr}));
  add(entry(6, 4, label("gamma")));
  add(entry(7, 6, label("below")));
  EXPECT_EQ(*storage_->label_at(id(1)), "alpha");
  EXPECT_EQ(*storage_->label_at(id(4)), "gamma");
  EXPECT_EQ(*storage_->label_at(id(6)), "below");  // a label's own payload does not count
  EXPECT_EQ(*storage_->label_at(id(7)), std::nullopt);
}

TEST_P(StorageContract, ChildrenKeepTheOrderTheyWereAdded) {
  add(entry(1, std::nullopt));
  // 9, 3, 6 is neither ascending nor descending, so children sorted by id, as 3, 6, 9, would fail.
  for (std::uint8_t child : {9, 3, 6}) add(entry(child, 1));
  EXPECT_EQ(ids_of(*storage_->children(id(1))), (std::vector{id(9), id(3), id(6)}));
}

TEST_P(StorageContract, LeavesAndPaths) {
  add_small_tree();
  EXPECT_EQ(as_set(*storage_->all_leaves()), (std::set{id(3), id(4)}));
  auto paths = *storage_->paths_to_all_leaves();
  std::set<std::vector<EntryId>> shapes;
  for (const auto& path : paths) shapes.insert(ids_of(path));
  EXPECT_EQ(shapes, (std::set<std::vector<EntryId>>{{id(1), id(2), id(3)}, {id(1), id(4)}}));

  ASSERT_TRUE(storage_->delete_entries({id(3), id(4)}).has_value());
  // Entry 2 has lost its only child and becomes a leaf. Entry 1 lost 4 but still has 2, so it does
  // not.
  EXPECT_EQ(as_set(*storage_->all_leaves()), (std::set{id(2)}));
}

TEST_P(StorageContract, DeleteEntriesRule) {
  add_small_tree();
  ASSERT_TRUE(storage_->set_active_cursor(id(3)).has_value());

  ASSERT_TRUE(storage_->delete_entries({}).has_value());
  EXPECT_EQ(storage_->all_entries()->size(), 4u);
  EXPECT_EQ(*storage_->active_cursor(), id(3));

  // Names one id twice and one that is not stored. Neither is an error, and just entry 4 goes,
  // leaving 1, 2 and 3 and the cursor on 3.
  ASSERT_TRUE(storage_->delete_entries({id(4), id(4), id(9)}).has_value());
  EXPECT_EQ(as_set(ids_of(*storage_->all_entries())), (std::set{id(1), id(2), id(3)}));
  EXPECT_EQ(*storage_->active_cursor(), id(3));

  ASSERT_TRUE(storage_->delete_entries({id(3)}).has_value());
  // The cursor is cleared, not moved to parent 2; choosing a new position is left to the caller.
  EXPECT_EQ(*storage_->active_cursor(), std::nullopt);
}

TEST_P(StorageContract, CursorIsNotCheckedAgainstTheEntries) {
  ASSERT_TRUE(storage_->set_active_cursor(id(9)).has_value());
  EXPECT_EQ(*storage_->active_cursor(), id(9));
  // The cursor may point at nothing, so code that reads it has to expect this lookup to fail.
  EXPECT_FALSE(storage_->path_to_root(id(9)).has_value());
}

TEST_P(StorageContract, ParentCycleEndsEveryWalk) {
  // 1 -> 2 -> 3 -> 1 plus a leaf 4 under 3, and 5 its own parent: only a damaged file holds this.
  add(entry(1, 3));
  // Entry 1 was stored naming parent 3 before 3 existed. An append does not check its parent,
  // which is what lets this test build the loop.
  add(entry(2, 1));
  add(entry(3, 2));
  add(entry(4, 3));
  add(entry(5, 5));
  // The three starts lie on the loop, outside it and leading into it, and on the shortest loop
  // there is. Each walk has to notice the repeat and report an entry not found instead of running
  // on.
  for (std::uint8_t start : {1, 4, 5}) {
    SCOPED_TRACE(int(start));
    auto path = storage_->path_to_root(id(start));
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(std::holds_alternative<SessionError::EntryNotFound>(path.error().value));
  }
  EXPECT_FALSE(storage_->common_ancestor(id(4), id(2)).has_value());
  EXPECT_FALSE(storage_->paths_to_all_leaves().has_value());
}

TEST_P(StorageContract, RepeatedIdReplacesTheEarlierEntry) {
  add(entry(1, std::nullopt));
  add(entry(2, std::nullopt));
  add(entry(3, 1, label("first")));
  // Moves entry 3 from parent 1 to parent 2. The old parent's child list has to forget it, or 1
  // would still lead to an entry that no longer names it.
  add(entry(3, 2, label("second")));
  EXPECT_TRUE(storage_->children(id(1))->empty());
  EXPECT_EQ(ids_of(*storage_->children(id(2))), std::vector{id(3)});
  // Four appends but three entries, since the repeated id took the place of the earlier one.
  EXPECT_EQ(storage_->all_entries()->size(), 3u);
  EXPECT_EQ(*storage_->label_at(id(2)), "second");

  // The same parent this time: adding the id to the child list without dropping the old mention
  // would list 3 twice.
  add(entry(3, 2, label("third")));
  EXPECT_EQ(ids_of(*storage_->children(id(2))), std::vector{id(3)});
}

TEST_P(StorageContract, FindEntriesByKind) {
  add(entry(1, std::nullopt, SessionEntryPayload::Unknown{}));
  add(entry(2, 1, SessionEntryPayload::Custom{"note", {{"pinned", true}}}));
  add(entry(3, 2, label("l")));
  EXPECT_EQ(*storage_->find_entries_by_type(EntryKind::Unknown), std::vector{id(1)});
  EXPECT_EQ(*storage_->find_entries_by_type(EntryKind::Custom), std::vector{id(2)});
  EXPECT_EQ(*storage_->find_entries_by_type(EntryKind::Label), std::vector{id(3)});
  // A kind that no stored entry has gives an empty list and not an error.
  EXPECT_TRUE(storage_->find_entries_by_type(static_cast<EntryKind>(11))->empty());
}

TEST_P(StorageContract, MetadataSetters) {
  ASSERT_TRUE(storage_->update_metadata_name("named").has_value());
  ASSERT_TRUE(storage_->update_metadata_model("m1").has_value());
  EXPECT_EQ(storage_->metadata()->name, "named");
  EXPECT_EQ(storage_->metadata()->model, "m1");
  // An absent value clears the model; it does not mean leaving it unchanged.
  ASSERT_TRUE(storage_->update_metadata_model(std::nullopt).has_value());
  EXPECT_EQ(storage_->metadata()->model, std::nullopt);
}

// The end of a path read up to what its last compactions keep: entry n hangs off n - 1, and a
// compaction is written as "C" followed by the entry it keeps first.
struct TailCase {
  // Only a leading "C" has a meaning. The other letters mark positions for the reader and are
  // stored as plain session info.
  std::vector<std::string> path;
  std::size_t compactions;
  std::uint8_t first;  // of the tail; 1 is the whole path
};

// In `u a u a C3 u a C6 u` the compactions are entries 5 and 8. Asked for one, the tail starts at
// 6, which entry 8 keeps, and is 6 to 9. Asked for two, it starts at 3, which entry 5 keeps, and
// is 3 to 9. When the path has fewer compactions than asked for, or the kept entry is not on it,
// the tail is the whole path.
TEST_P(StorageContract, PathTailEndsWhereTheLastCompactionsKeep) {
  const std::vector<TailCase> cases = {
      {{"u", "a", "u", "a"}, 1, 1},                                // no compaction
      {{"u", "a", "u", "a", "C3", "u", "a"}, 1, 3},                // the live region
      {{"u", "a", "u", "a", "C3", "u", "a"}, 2, 1},                // fewer compactions than asked
      {{"u", "a", "u", "a", "C42", "u", "a"}, 1, 1},               // kept entry not on the path
      {{"u", "a", "u", "a", "C5", "u", "a"}, 1, 5},                // a compaction keeping nothing
      {{"u", "a", "u", "a", "C3", "u", "a", "C6", "u"}, 1, 6},
      {{"u", "a", "u", "a", "C3", "u", "a", "C6", "u"}, 2, 3},
      {{"u", "a", "u", "a", "C3", "u", "a", "C2", "u"}, 1, 2},     // kept from before the last region
      {{"C1", "a", "u"}, 1, 1},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(index);
    const TailCase& tail_case = cases[index];
    // A directory for each case, so that the sessions on disk start out apart; the in-memory kind
    // ignores it.
    fs::create_directories(scratch_ / std::to_string(index));
    const auto storage = GetParam().make(scratch_ / std::to_string(index));
    // Raised before each append, so after the loop it is the number of the last entry, from which
    // the tail is read.
    std::uint8_t n = 0;
    for (const std::string& kind : tail_case.path) {
      ++n;
      SessionEntryPayload payload = SessionEntryPayload::SessionInfo{kind};
      if (kind[0] == 'C') {
        // The digits after the "C" are the number of the kept entry, so "C42" keeps 42, an entry
        // none of these paths has.
        payload = CompactionEntry{.summary_message = tessel_types::CompactionSummaryMessage{},
                                  .first_kept_entry = id(static_cast<std::uint8_t>(std::stoi(kind.substr(1))))};
      }
      ASSERT_TRUE(storage->append_entry(entry(n, n == 1 ? std::nullopt : std::optional<std::uint8_t>(n - 1),
                                              std::move(payload))));
    }
    auto tail = storage->path_tail(id(n), tail_case.compactions);
    ASSERT_TRUE(tail.has_value());
    const auto whole = *storage->path_to_root(id(n));
    // The full path serves as the reference. `first` counts from 1, so a value of 3 skips two
    // entries and compares everything from the third on.
    EXPECT_EQ(tail->entries, std::vector(whole.begin() + (tail_case.first - 1), whole.end()));
    // Tells the caller whether there is anything above the tail. It is true for "C1" as well,
    // where a compaction was found but keeps from the root.
    EXPECT_EQ(tail->whole, tail_case.first == 1);
  }
}

TEST_P(StorageContract, PathTailFailsAsThePathDoesOnABrokenChain) {
  // 1 <- 2 <- 3 <- 4 (a compaction keeping 3) <- 5: the tail 3..5 lies below every break made above.
  const auto chain = [&](SessionStorage& storage) {
    for (std::uint8_t n = 1; n <= 5; ++n) {
      SessionEntryPayload payload = SessionEntryPayload::SessionInfo{"x"};
      if (n == 4) payload = CompactionEntry{.summary_message = tessel_types::CompactionSummaryMessage{}, .first_kept_entry = id(3)};
      ASSERT_TRUE(storage.append_entry(entry(n, n == 1 ? std::nullopt : std::optional<std::uint8_t>(n - 1), payload)));
    }
    // Entries 3, 4 and 5, checked while the chain is whole, so the failures below come from the
    // break and not from a chain built wrongly.
    ASSERT_EQ(storage.path_tail(id(5), 1)->entries.size(), 3u);
  };
  chain(*storage_);
  // The tail itself is untouched by this deletion. The call still has to fail, so a result that
  // stops at 3 may be given only once the chain above it is known to reach a root.
  ASSERT_TRUE(storage_->delete_entries({id(1)}).has_value());
  auto broken = storage_->path_tail(id(5), 1);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(error_text(broken.error()), "entry not found: " + id(1).to_string());
  EXPECT_EQ(error_text(storage_->path_tail(id(9), 1).error()), "entry not found: " + id(9).to_string());

  // The root written again under another parent closes a loop above the tail.
  fs::create_directories(scratch_ / "loop");
  const auto looped_storage = GetParam().make(scratch_ / "loop");
  chain(*looped_storage);
  // Replaces the root, so that 1 names 2 and 2 names 1. Climbing from 5 goes 4, 3, 2, 1 and back
  // to 2, a loop that lies wholly above the tail and still has to be found.
  ASSERT_TRUE(looped_storage->append_entry(entry(1, 2)));
  auto looped = looped_storage->path_tail(id(5), 1);
  ASSERT_FALSE(looped.has_value());
  EXPECT_TRUE(std::holds_alternative<SessionError::EntryNotFound>(looped.error().value));
}

// Runs each test of the contract once per storage kind, with the kind's name in the test's name,
// so a failure tells which implementation broke the rule.
INSTANTIATE_TEST_SUITE_P(Storages, StorageContract, ::testing::ValuesIn(storage_kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace session_test
