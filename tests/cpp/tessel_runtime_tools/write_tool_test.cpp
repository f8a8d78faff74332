/*
 * Runs WriteTool against a scratch directory and checks the message, the details and the bytes
 * that end up on disk. The tool shares a snapshot store with the test, and in one case with a
 * ReadTool, to show that a successful write drops the path's snapshot and a failed one does not.
 * The other tests cover the order of argument checks, cancellation before anything is created, and
 * how a relative working directory is joined to the path.
 */
#include "tessel_runtime_tools/write_tool.hpp"

#include <gtest/gtest.h>

#include "tessel_runtime_tools/read_tool.hpp"
#include "tessel_runtime_tools/tool_call.hpp"

namespace tessel_runtime_tools {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;
using tessel_runtime_sandbox_os::read_file;

class WriteToolTest : public LocalToolTest {
 protected:
  tessel_types::ToolOutcome write(Value args) const { return call(tool, std::move(args)); }

  WriteTool tool{store};
};

// The byte count is written out by hand instead of taken from content.size(), so the table itself
// states what the tool should report.
struct WriteCase {
  const char* name;
  const char* path;
  std::string content;
  std::size_t bytes;
};

class WriteToolWrites : public WriteToolTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteToolWrites, ReplacesTheFileAndCountsItsBytes) {
  const WriteCase& c = GetParam();
  // Every case starts with this file present, though only EmptiesAFile writes to it. There the old
  // text must vanish completely, leaving 0 bytes.
  tessel_runtime_sandbox_os::write_file(dir.path() / "old.txt", "earlier content\n");
  auto outcome = write(Value{{"path", c.path}, {"content", c.content}});
  const std::string path = path_of(c.path);
  EXPECT_EQ(outcome_text(outcome), "Wrote " + std::to_string(c.bytes) + " bytes to " + path);
  EXPECT_EQ(outcome->details, (Value{{"path", path}, {"bytes", c.bytes}}));
  EXPECT_EQ(read_file(path), c.content);
}

// The accented letter takes two bytes in UTF-8, so the five characters of the first case count as
// 6. The last case starts with none of a, a/b and a/b/c in place.
INSTANTIATE_TEST_SUITE_P(Writes, WriteToolWrites,
                         testing::Values(WriteCase{"CountsUtf8Bytes", "new.txt", "h\u00e9llo", 6},
                                         WriteCase{"EmptiesAFile", "old.txt", "", 0},
                                         WriteCase{"CreatesEveryMissingAncestor", "a/b/c/d.txt", "deep\n", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteToolTest, WriteThenReadShowsTheNewContentAndAnEarlierSnapshotIsGone) {
  ReadTool reader(store);
  tessel_runtime_sandbox_os::write_file(dir.path() / "f.txt", "old\n");
  ASSERT_TRUE(call(reader, Value{{"path", "f.txt"}}));
  ASSERT_TRUE(store->lookup(path_of("f.txt")));

  ASSERT_TRUE(write(Value{{"path", "f.txt"}, {"content", "new one\nsecond"}}));
  // The write removes the entry and does not record the new lines itself; the path has no snapshot
  // until the read below makes one.
  EXPECT_FALSE(store->lookup(path_of("f.txt")));
  auto read = call(reader, Value{{"path", "f.txt"}});
  EXPECT_EQ(outcome_text(read),
            "[" + path_of("f.txt") + "#" + compute_tag({"new one", "second"}) + "]\n1:new one\n2:second");
}

TEST_F(WriteToolTest, FailedWriteKeepsTheSnapshot) {
  fs::create_directory(dir.path() / "sub");
  // The target is a directory, so the write is bound to fail. The entry is put in by hand to show
  // that dropping a snapshot depends on the write having succeeded.
  store->record(path_of("sub"), {"kept"});
  auto outcome = write(Value{{"path", "sub"}, {"content", "x"}});
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(outcome_text(outcome).starts_with("tool execution failed: ")) << outcome_text(outcome);
  EXPECT_TRUE(store->lookup(path_of("sub")));
}

// The parent directory cannot be created because a regular file has its name. That file must come
// through with its content unchanged.
TEST_F(WriteToolTest, ParentThatIsAFileFailsBeforeWriting) {
  tessel_runtime_sandbox_os::write_file(dir.path() / "plain", "file");
  auto outcome = write(Value{{"path", "plain/inner.txt"}, {"content", "x"}});
  EXPECT_TRUE(outcome_text(outcome).starts_with("tool execution failed: ")) << outcome_text(outcome);
  EXPECT_EQ(read_file(dir.path() / "plain"), "file");
}

// With both fields unusable the error names path, and content is reported only once path is a
// string. A wrong type gives the same message as a missing field, and no file appears in any of
// these calls.
TEST_F(WriteToolTest, ArgumentsAreCheckedPathFirst) {
  EXPECT_EQ(outcome_text(write(Value::object())), "invalid arguments: missing string field 'path'");
  EXPECT_EQ(outcome_text(write(Value{{"content", 5}})), "invalid arguments: missing string field 'path'");
  EXPECT_EQ(outcome_text(write(Value{{"path", "f.txt"}})), "invalid arguments: missing string field 'content'");
  EXPECT_EQ(outcome_text(write(Value{{"path", "f.txt"}, {"content", 5}})),
            "invalid arguments: missing string field 'content'");
  EXPECT_FALSE(fs::exists(dir.path() / "f.txt"));
}

TEST_F(WriteToolTest, CancelledCallWritesNothing) {
  auto context = context_for(env);
  context.cancel.cancel();
  auto outcome = tool.execute(Value{{"path", "sub/f.txt"}, {"content", "x"}}, context);
  EXPECT_EQ(outcome_text(outcome), "tool execution failed: operation aborted");
  // Even the parent directory is absent, so cancellation has to be noticed before missing
  // ancestors are created.
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
}

TEST_F(WriteToolTest, RelativeWorkingDirectoryIsJoinedOnce) {
  InDirectory inside(dir.path());
  fs::create_directory("rel");
  auto outcome = tool.execute(Value{{"path", "notes/a.txt"}, {"content", "hi"}},
                              context_for(std::make_shared<tessel_runtime_sandbox_os::OsEnv>("rel")));
  EXPECT_EQ(outcome_text(outcome), "Wrote 2 bytes to rel/notes/a.txt");
  EXPECT_EQ(read_file(dir.path() / "rel/notes/a.txt"), "hi");
  // Joining the working directory twice would put the file at rel/rel/notes/a.txt, and this
  // directory would then exist.
  EXPECT_FALSE(fs::exists(dir.path() / "rel/rel"));
}

TEST(WriteTool, DescribesItself) {
  WriteTool tool;
  expect_plain_user_tool(tool, "write");
  EXPECT_EQ(tool.description(), "Overwrite a file with the given content, creating parent directories as needed.");
  // The keys of each object come out sorted, so content stands before path, while the required
  // array keeps its own order with path first.
  EXPECT_EQ(tool.parameters_schema().dump(),
            R"({"properties":{"content":{"description":"The full new content to write to the file.",)"
            R"("type":"string"},"path":{"description":"Path to the file to write (relative to the working dir or )"
            R"(absolute).","type":"string"}},"required":["path","content"],"type":"object"})");
  EXPECT_EQ(&tool.parameters_schema(), &WriteTool().parameters_schema());
}

}  // namespace
}  // namespace tessel_runtime_tools
