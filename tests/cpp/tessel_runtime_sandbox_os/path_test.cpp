/*
 * Checks the path helpers as pure text: component_key and parent_of share one table of spellings,
 * and join_onto is tested apart. None of the paths needs to exist.
 */
#include "tessel_runtime_sandbox_os/path.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

namespace tessel_runtime_sandbox_os {
namespace {

struct KeyCase {
  const char* path;
  const char* key;
  // An empty string is a parent too: "a.txt" has the parent "", while "/" and "" have none.
  const char* parent;  // nullptr: none
};

class PathComponents : public testing::TestWithParam<KeyCase> {};

TEST_P(PathComponents, KeyAndParentFollowTheComponents) {
  EXPECT_EQ(component_key(GetParam().path), GetParam().key);
  auto parent = parent_of(GetParam().path);
  if (GetParam().parent == nullptr) {
    EXPECT_FALSE(parent.has_value()) << parent->native();
  } else {
    ASSERT_TRUE(parent.has_value());
    // Compares native() text because path equality goes by components and would accept "src//a"
    // for "src/a".
    EXPECT_EQ(parent->native(), GetParam().parent);
  }
}

// Repeated slashes, inner "." parts and trailing slashes vanish, but one leading "." and every
// ".." stay, so "././a" gives "./a".
INSTANTIATE_TEST_SUITE_P(
    Paths, PathComponents,
    testing::Values(KeyCase{"src/a.txt", "src/a.txt", "src"}, KeyCase{"src//a.txt", "src/a.txt", "src"},
                    KeyCase{"src/./a.txt", "src/a.txt", "src"}, KeyCase{"src/a.txt/", "src/a.txt", "src"},
                    KeyCase{"./src/a.txt", "./src/a.txt", "./src"}, KeyCase{"././a", "./a", "."},
                    KeyCase{"src/../src/a.txt", "src/../src/a.txt", "src/../src"},
                    KeyCase{"/work//x/", "/work/x", "/work"}, KeyCase{"/a", "/a", "/"}, KeyCase{"/", "/", nullptr},
                    KeyCase{"//", "/", nullptr}, KeyCase{"a.txt", "a.txt", ""}, KeyCase{"", "", nullptr},
                    KeyCase{".", ".", ""}),
    korvo_testing::label_by(&KeyCase::path));

TEST(JoinOnto, AbsolutePathsStandAloneAndRelativeOnesJoinOnce) {
  EXPECT_EQ(join_onto("/work", "a/b").native(), "/work/a/b");
  EXPECT_EQ(join_onto("/work/", "a").native(), "/work/a");
  EXPECT_EQ(join_onto("/work", "/etc/x").native(), "/etc/x");
  EXPECT_EQ(join_onto(".", "a.txt").native(), "./a.txt");
  EXPECT_EQ(join_onto("", "a.txt").native(), "a.txt");
}

}  // namespace
}  // namespace tessel_runtime_sandbox_os
