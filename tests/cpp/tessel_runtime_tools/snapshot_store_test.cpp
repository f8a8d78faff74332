/*
 * Tests the tag computed from a list of lines and the in-memory store that keeps such lists by
 * path. Recording returns the tag and replaces an earlier entry, lookup returns an entry and
 * refreshes its age, and invalidation removes it. The remaining tests pin down which spellings of
 * a path share an entry and the two limits, on bytes for one file and on the number of files.
 */
#include "tessel_runtime_tools/snapshot_store.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

namespace tessel_runtime_tools {
namespace {

using Lines = std::vector<std::string>;

// The tags are the first four hex digits of a SHA-256 digest; e3b0 and ba78 begin the digests of
// empty input and of "abc". A separator goes between lines but not after the last, so no lines and
// one empty line share a tag, while "a", "b" differs from "ab".
TEST(ComputeTag, IsTheDigestPrefixOfTheJoinedLines) {
  EXPECT_EQ(compute_tag({}), "e3b0");
  EXPECT_EQ(compute_tag({""}), "e3b0");
  EXPECT_EQ(compute_tag({"abc"}), "ba78");
  EXPECT_EQ(compute_tag({"a", "b"}), "7e18");
  EXPECT_NE(compute_tag({"a", "b"}), compute_tag({"ab"}));
}

TEST(FileSnapshotStore, RecordsLooksUpAndInvalidates) {
  FileSnapshotStore store;
  EXPECT_FALSE(store.lookup("/w/a.txt"));
  EXPECT_EQ(store.record("/w/a.txt", {"a", "b"}), "7e18");
  auto entry = store.lookup("/w/a.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tag, "7e18");
  EXPECT_EQ(entry->lines, (Lines{"a", "b"}));

  // An empty file is still a snapshot: the entry is present with no lines, which differs from
  // having no entry.
  EXPECT_EQ(store.record("/w/a.txt", {}), "e3b0");
  EXPECT_EQ(store.lookup("/w/a.txt")->tag, "e3b0");
  EXPECT_TRUE(store.lookup("/w/a.txt")->lines.empty());

  // Lines kept without their tag are looked up with it, as recorded ones are.
  store.keep("/w/a.txt", {"abc"});
  EXPECT_EQ(store.lookup("/w/a.txt")->tag, "ba78");
  EXPECT_EQ(store.lookup("/w/a.txt")->lines, (Lines{"abc"}));

  store.invalidate("/w/other.txt");
  EXPECT_TRUE(store.lookup("/w/a.txt"));
  store.invalidate("/w/a.txt");
  EXPECT_FALSE(store.lookup("/w/a.txt"));
}

TEST(FileSnapshotStore, LookupRefreshesTheAccessTime) {
  FileSnapshotStore store;
  store.record("a", {"x"});
  auto first = store.lookup("a")->last_access;
  auto second = store.lookup("a")->last_access;
  // Two lookups may fall within one clock tick, so equal times are allowed.
  EXPECT_LE(first, second);
}

struct KeyCase {
  const char* recorded;
  const char* looked_up;
  bool same;
};

class SnapshotKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(SnapshotKeys, PathsAreTheSameKeyWhenTheirComponentsAre) {
  FileSnapshotStore store;
  store.record(GetParam().recorded, {"x"});
  EXPECT_EQ(store.lookup(GetParam().looked_up).has_value(), GetParam().same);
}

// Repeated slashes, an inner "." and a trailing slash make no difference, but a leading "./" and
// the root do. ".." is not folded away, since "src/.." can lead elsewhere when src is a symbolic
// link.
INSTANTIATE_TEST_SUITE_P(Paths, SnapshotKeys,
                         testing::Values(KeyCase{"src/a.txt", "src//a.txt", true},
                                         KeyCase{"src/a.txt", "src/./a.txt", true},
                                         KeyCase{"src/a.txt", "src/a.txt/", true},
                                         KeyCase{"src/a.txt", "./src/a.txt", false},
                                         KeyCase{"src/a.txt", "src/../src/a.txt", false},
                                         KeyCase{"/w/a.txt", "w/a.txt", false},
                                         KeyCase{"/w/a.txt", "//w///a.txt", true}),
                         korvo_testing::label_by(&KeyCase::looked_up));

TEST(FileSnapshotStore, SizeCapCountsOneTerminatorPerLine) {
  FileSnapshotStore store;
  // One line of cap - 1 bytes plus its terminator comes to exactly the cap and is kept. The next
  // list is one byte over.
  Lines at_cap{std::string(FileSnapshotStore::kMaxLineBytes - 1, 'x')};
  Lines over_cap{std::string(FileSnapshotStore::kMaxLineBytes, 'x')};
  store.record("fits", at_cap);
  EXPECT_TRUE(store.lookup("fits"));

  store.record("big", {"small"});
  std::string tag = store.record("big", over_cap);
  EXPECT_EQ(tag, compute_tag(over_cap));
  // The earlier snapshot no longer describes the file and must not pass a tag check.
  EXPECT_FALSE(store.lookup("big"));
}

TEST(FileSnapshotStore, FullStoreEvictsTheLeastRecentlyUsedEntry) {
  FileSnapshotStore store;
  for (int index = 0; index < 30; ++index) store.record("f" + std::to_string(index), {"x"});
  // A lookup counts as use, so f0 moves from oldest to newest and f1 becomes the one to go when a
  // 31st path arrives.
  ASSERT_TRUE(store.lookup("f0"));  // now the most recently used

  store.record("f30", {"x"});
  EXPECT_FALSE(store.lookup("f1"));
  for (int index : {0, 2, 29, 30}) EXPECT_TRUE(store.lookup("f" + std::to_string(index))) << index;

  // Replacing a present path evicts nothing.
  store.record("f2", {"changed"});
  int present = 0;
  for (int index = 0; index <= 30; ++index) present += store.lookup("f" + std::to_string(index)).has_value();
  EXPECT_EQ(present, 30);
  EXPECT_EQ(store.lookup("f2")->lines, Lines{"changed"});
}

}  // namespace
}  // namespace tessel_runtime_tools
