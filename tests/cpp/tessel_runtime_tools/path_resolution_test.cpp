/*
 * Checks how a tool's path argument is combined with the environment's working directory. The
 * first suite covers resolve_path as a plain joining of text; the fixture tests then pass the two
 * forms in ToolPath to a real OsEnv. One form, resolved, is for display, and for_env is the one
 * handed to the environment, which keeps a relative working directory from being joined twice.
 */
#include "tessel_runtime_tools/path_resolution.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/case_names.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace tessel_runtime_tools {
namespace {

namespace fs = std::filesystem;
using tessel_runtime_sandbox_os::TestDir;

struct ResolveCase {
  const char* working_dir;
  const char* path;
  const char* resolved;
};

class ResolvePath : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePath, JoinsRelativePathsOnceAndKeepsAbsoluteOnes) {
  EXPECT_EQ(resolve_path(GetParam().working_dir, GetParam().path).native(), GetParam().resolved);
}

// The join does not tidy anything: "." and ".." stay, and "~" is an ordinary directory name. A
// trailing slash on the directory does not produce a second one.
INSTANTIATE_TEST_SUITE_P(Paths, ResolvePath,
                         testing::Values(ResolveCase{"/work", "notes/a.md", "/work/notes/a.md"},
                                         ResolveCase{"/work", "/tmp/x", "/tmp/x"},
                                         ResolveCase{"/work", "../up", "/work/../up"},
                                         ResolveCase{"/work", "~/notes", "/work/~/notes"},
                                         ResolveCase{"/work", "./a/../b", "/work/./a/../b"},
                                         ResolveCase{"/work/", "a", "/work/a"},
                                         ResolveCase{".", "a.txt", "./a.txt"},
                                         ResolveCase{"rel", "a.txt", "rel/a.txt"}),
                         korvo_testing::label_by(&ResolveCase::path));

// Runs in a scratch directory so that a relative working directory means something.
class RelativeWorkingDir : public testing::Test {
 protected:
  // Changes the directory of the whole process, so the old one is saved first. TearDown returns to
  // it before the members, dir_ among them, are destroyed.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("rel");
  }
  void TearDown() override { fs::current_path(previous_); }

  TestDir dir_;
  fs::path previous_;
  platform::CancellationToken token_;
};

TEST_F(RelativeWorkingDir, ToolPathReachesTheFileJoinedOnce) {
  tessel_runtime_sandbox_os::OsEnv env("rel");
  ToolPath path = resolve_tool_path(env, "notes/a.txt");
  EXPECT_EQ(path.resolved.native(), "rel/notes/a.txt");
  // Only "rel" exists at this point, so the environment has to create "notes" itself.
  ASSERT_TRUE(env.write_file(path.for_env, "hello", token_));
  EXPECT_EQ(tessel_runtime_sandbox_os::read_file(dir_.path() / "rel/notes/a.txt"), "hello");
  // A second join would have put the file below rel/rel.
  EXPECT_FALSE(fs::exists(dir_.path() / "rel/rel"));

  // What the environment reports names the same path the tool shows.
  ToolPath missing = resolve_tool_path(env, "missing.txt");
  EXPECT_EQ(env.read_text_file(missing.for_env, token_).error().to_string(), "path not found: rel/missing.txt");

  ToolPath absolute = resolve_tool_path(env, (dir_.path() / "rel/notes/a.txt").native());
  // An absolute path needs no joining, so both forms agree.
  EXPECT_EQ(absolute.for_env, absolute.resolved);
  EXPECT_EQ(env.read_text_file(absolute.for_env, token_).value(), "hello");
}

TEST_F(RelativeWorkingDir, DotWorkingDirShowsThePrefixAndReadsTheSameFile) {
  tessel_runtime_sandbox_os::OsEnv env(".");
  tessel_runtime_sandbox_os::write_file(dir_.path() / "a.txt", "same");
  ToolPath path = resolve_tool_path(env, "a.txt");
  EXPECT_EQ(path.resolved.native(), "./a.txt");
  EXPECT_EQ(env.read_text_file(path.for_env, token_).value(), "same");
  // With "." even the displayed form can be passed back, since joining it again gives "././a.txt",
  // the same file. With "rel" that would not hold.
  EXPECT_EQ(env.read_text_file(path.resolved, token_).value(), "same");
}

}  // namespace
}  // namespace tessel_runtime_tools
