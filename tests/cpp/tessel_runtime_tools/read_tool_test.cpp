/*
 * Runs ReadTool on real files, directories and a FIFO in a scratch directory and compares the
 * returned text and details with exact values. The tool shares its snapshot store with the test,
 * which can therefore see what a read recorded or dropped. Small text files take a path that shows
 * a tagged header and records the file's lines; files over 4 MiB take one that reads a limited
 * window, gives no tag and leaves no snapshot. Small helpers build both the files and the expected
 * text, so a window is described just by its first and last line number.
 */
#include "tessel_runtime_tools/read_tool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "tessel_runtime_tools/tool_call.hpp"

namespace tessel_runtime_tools {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;
using tessel_runtime_sandbox_os::write_file;

// "line1\nline2\n..." with a final line feed.
std::string numbered_file(std::size_t count) {
  std::string text;
  for (std::size_t n = 1; n <= count; ++n) text += "line" + std::to_string(n) + "\n";
  return text;
}

// The same lines as numbered_file gives, but split and without their line feeds, which is the form
// the store holds and compute_tag takes. The two must stay in step, or the tags expected below no
// longer match the files written.
std::vector<std::string> numbered_lines(std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t n = 1; n <= count; ++n) lines.push_back("line" + std::to_string(n));
  return lines;
}

// "{n}:line{n}" for n from first to last, joined by line feeds.
std::string shown_lines(std::size_t first, std::size_t last) {
  // When first is above last the loop never runs and the result is empty, which the empty file
  // cases use with 1 and 0. The separator goes before each line but the first, so no line feed
  // ends the text and a note can supply its own.
  std::string text;
  for (std::size_t n = first; n <= last; ++n) {
    if (n > first) text += '\n';
    text += std::to_string(n) + ":line" + std::to_string(n);
  }
  return text;
}

// The store is a member of the base class and so is built before the tool that takes it here.
// Using the same store on both sides is what lets a test call lookup after a read.
class ReadToolTest : public LocalToolTest {
 protected:
  tessel_types::ToolOutcome read(Value args) const { return call(tool, std::move(args)); }

  ReadTool tool{store};
};

// One window request and the lines it should show. The file always holds numbered lines, so
// file_lines fixes its text, its tag and the recorded snapshot.
struct WindowCase {
  const char* name;
  std::size_t file_lines;
  Value args;  // besides "path"
  std::size_t first_shown;
  std::size_t last_shown;  // below first_shown when nothing is shown
  std::string note;
};

// The fixture already derives from testing::Test through LocalToolTest, so the parameter comes in
// through WithParamInterface; TestWithParam would bring in a second testing::Test base.
class ReadToolWindows : public ReadToolTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(ReadToolWindows, ShowsTheWindowUnderTheTaggedHeaderWithItsNote) {
  const WindowCase& c = GetParam();
  write_file(dir.path() / "f.txt", numbered_file(c.file_lines));
  // GetParam returns a const reference, so the path is added to a copy of the arguments.
  Value args = c.args;
  args["path"] = "f.txt";
  auto outcome = read(args);
  ASSERT_TRUE(outcome) << outcome_text(outcome);

  const std::string path = path_of("f.txt");
  // The tag covers the whole file, not just the window: reads of different windows of an unchanged
  // file give the same tag.
  const std::string tag = compute_tag(numbered_lines(c.file_lines));
  EXPECT_EQ(outcome_text(outcome), "[" + path + "#" + tag + "]\n" + shown_lines(c.first_shown, c.last_shown) + c.note);
  // The details are compared as one object, so a key that is added, renamed or lost fails here as
  // well as a wrong value.
  EXPECT_EQ(outcome->details, (Value{{"path", path},
                                     {"total_lines", c.file_lines},
                                     {"start_line", c.first_shown},
                                     {"end_line", c.last_shown},
                                     {"raw", false},
                                     {"tag", tag}}));
  EXPECT_FALSE(outcome->terminate);
  ASSERT_EQ(outcome->content.size(), 1u);

  auto recorded = store->lookup(path);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->tag, tag);
  EXPECT_EQ(recorded->lines, numbered_lines(c.file_lines));
}

const std::string kOutOfBounds200 =
    "\n(out of bounds: offset 200 exceeds 100 lines; use :1 to start from the beginning or :99 for the last line)";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Windows, ReadToolWindows,
    testing::Values(
        WindowCase{"DefaultWindowIs300Lines", 1000, Value::object(), 1, 300, ""},
        WindowCase{"PaginatedAddsOneLeadingAndThreeTrailing", 100, Value{{"offset", 10}, {"limit", 5}}, 9, 17, ""},
        WindowCase{"PaginatedFromTheFirstLine", 100, Value{{"offset", 1}, {"limit", 5}}, 1, 8, ""},
        WindowCase{"OffsetAloneIsPaginated", 100, Value{{"offset", 50}}, 49, 100, ""},
        WindowCase{"LimitZeroKeepsTheContext", 100, Value{{"offset", 50}, {"limit", 0}}, 49, 52, ""},
        WindowCase{"OffsetZeroActsAsOne", 100, Value{{"offset", 0}, {"limit", 2}}, 1, 5, ""},
        WindowCase{"OffsetPastTheEnd", 100, Value{{"offset", 200}}, 100, 100, kOutOfBounds200},
        WindowCase{"LimitPastTheEnd", 100, Value{{"offset", 98}, {"limit", 5}}, 97, 100,
                   "\n(use :99 to read the last line)"},
        WindowCase{"LimitAlonePastTheEnd", 3, Value{{"limit", 10}}, 1, 3, "\n(use :2 to read the last line)"},
        WindowCase{"EmptyFile", 0, Value::object(), 1, 0, ""},
        WindowCase{"EmptyFileWithALimit", 0, Value{{"limit", 1}}, 1, 0,
                   "\n(out of bounds: offset 1 exceeds 0 lines; use :1 to start from the beginning or :1 for the last "
                   "line)"},
        WindowCase{"HugeNumbersSaturate", 100, Value{{"offset", kMax}, {"limit", kMax}}, 100, 100,
                   "\n(out of bounds: offset 18446744073709551615 exceeds 100 lines; use :1 to start from the "
                   "beginning or :99 for the last line)"},
        WindowCase{"WrongTypesCountAsNotGiven", 400, Value{{"offset", -3}, {"limit", 2.5}, {"raw", "yes"}}, 1, 300,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadToolTest, RawShowsBareLinesKeepsTheNoteAndDropsTheSnapshot) {
  write_file(dir.path() / "f.txt", numbered_file(3));
  // A normal read comes first so that there is a snapshot to lose; otherwise the last check would
  // pass even if raw reads left the store alone.
  ASSERT_TRUE(read(Value{{"path", "f.txt"}}));
  ASSERT_TRUE(store->lookup(path_of("f.txt")));

  auto outcome = read(Value{{"path", "f.txt"}, {"offset", 2}, {"limit", 5}, {"raw", true}});
  EXPECT_EQ(outcome_text(outcome), "line1\nline2\nline3\n(use :2 to read the last line)");
  EXPECT_EQ(outcome->details["tag"], Value());
  EXPECT_EQ(outcome->details["raw"], Value(true));
  EXPECT_FALSE(store->lookup(path_of("f.txt")));
}

TEST_F(ReadToolTest, CarriageReturnsAreNeitherShownNorRecorded) {
  write_file(dir.path() / "crlf.txt", "a\r\nb\r\n");
  auto outcome = read(Value{{"path", "crlf.txt"}});
  // The tag is computed from the stripped lines, so a file with CRLF endings gets the same tag as
  // its LF twin.
  const std::string tag = compute_tag({"a", "b"});
  EXPECT_EQ(outcome_text(outcome), "[" + path_of("crlf.txt") + "#" + tag + "]\n1:a\n2:b");
  EXPECT_EQ(store->lookup(path_of("crlf.txt"))->lines, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReadToolTest, WithoutAStoreThereIsNoHeaderAndNoTag) {
  write_file(dir.path() / "f.txt", "x\n");
  auto outcome = ReadTool().execute(Value{{"path", "f.txt"}}, context_for(env));
  EXPECT_EQ(outcome_text(outcome), "1:x");
  EXPECT_EQ(outcome->details["tag"], Value());
}

TEST_F(ReadToolTest, FileOfExactlyTheThresholdIsShownTaggedButNotRecorded) {
  // 4 MiB without a final line feed: the small-file path, but one byte over the store's cap.
  std::string text(4 * 1024 * 1024, 'a');
  // Splits the text into lines of 1000 and 4193303 bytes. With one terminator counted for each,
  // that makes 1000 + 1 + 4193303 + 1 = 4194305 bytes, one more than 4 MiB.
  text[1000] = '\n';
  write_file(dir.path() / "edge.txt", text);
  auto outcome = read(Value{{"path", "edge.txt"}, {"limit", 1}});
  const std::vector<std::string> lines{text.substr(0, 1000), text.substr(1001)};
  EXPECT_EQ(outcome_text(outcome), "[" + path_of("edge.txt") + "#" + compute_tag(lines) + "]\n1:" + lines[0] + "\n2:" +
                                       lines[1]);
  EXPECT_FALSE(store->lookup(path_of("edge.txt")));
}

// Files over 4 MiB: 2 MiB lines, so that few lines make a large file.
std::string large_file(std::size_t line_count, std::size_t line_bytes) {
  std::string text;
  for (std::size_t n = 1; n <= line_count; ++n) text += std::string(line_bytes, static_cast<char>('a' + n % 26)) + "\n";
  return text;
}

TEST_F(ReadToolTest, LargeFileShowsALimitedWindowWithoutHeaderOrNote) {
  write_file(dir.path() / "big.txt", numbered_file(600000));  // over 5 MiB
  ASSERT_GT(fs::file_size(dir.path() / "big.txt"), 5u * 1024 * 1024);
  const std::string path = path_of("big.txt");

  // On this path the window is a count of lines from the first one shown: one leading, the limit
  // and three trailing. The default limit gives 1 + 300 + 3 = 304 even at offset 1, where no
  // leading line exists, while the small file path would stop at 303.
  auto first = read(Value{{"path", "big.txt"}, {"offset", 1}});
  EXPECT_EQ(outcome_text(first), shown_lines(1, 304));
  EXPECT_EQ(first->details, (Value{{"path", path},
                                   {"total_lines", 304},
                                   {"start_line", 1},
                                   {"end_line", 304},
                                   {"raw", false},
                                   {"tag", nullptr},
                                   {"large_file", true},
                                   {"paginated", true}}));

  // The same 304 lines come back without any offset or limit, unlike the plain 300 of a small
  // file; only the paginated flag tells the two calls apart.
  auto whole = read(Value{{"path", "big.txt"}});
  EXPECT_EQ(outcome_text(whole), shown_lines(1, 304));
  EXPECT_EQ(whole->details["paginated"], Value(false));

  // One leading line, the limit, and three more; only the lines read are counted.
  auto later = read(Value{{"path", "big.txt"}, {"offset", 1000}, {"limit", 2}, {"raw", true}});
  EXPECT_EQ(outcome_text(later), "line999\nline1000\nline1001\nline1002\nline1003\nline1004");
  EXPECT_EQ(later->details["start_line"], Value(999));
  EXPECT_EQ(later->details["end_line"], Value(1004));
  EXPECT_EQ(later->details["total_lines"], Value(1004));
  EXPECT_FALSE(store->lookup(path));
}

TEST_F(ReadToolTest, LargeFileOffsetPastTheReadableWindow) {
  write_file(dir.path() / "big.txt", large_file(3, 2 * 1024 * 1024));
  // The file has 3 lines, so offset 10 lies past its end. Nothing is shown, and start_line keeps
  // the requested start less the leading line, 10 - 1 = 9, which leaves it above end_line. The
  // paginated key is absent from this result.
  auto outcome = read(Value{{"path", "big.txt"}, {"offset", 10}});
  EXPECT_EQ(outcome_text(outcome),
            "(out of bounds: offset 10 is past the readable window of 3 lines; use :1 to start from the beginning)");
  EXPECT_EQ(outcome->details, (Value{{"path", path_of("big.txt")},
                                     {"total_lines", 3},
                                     {"start_line", 9},
                                     {"end_line", 3},
                                     {"raw", false},
                                     {"tag", nullptr},
                                     {"large_file", true}}));
}

TEST_F(ReadToolTest, FileThatGrewPastTheThresholdLosesItsSnapshot) {
  write_file(dir.path() / "grows.txt", "small\n");
  ASSERT_TRUE(read(Value{{"path", "grows.txt"}}));
  ASSERT_TRUE(store->lookup(path_of("grows.txt")));
  // The path stays the same while the content goes from one short line to about 6 MiB. The large
  // file path records nothing, so it must remove the old entry, whose tag would otherwise still
  // vouch for content that is gone.
  write_file(dir.path() / "grows.txt", large_file(3, 2 * 1024 * 1024));
  auto outcome = read(Value{{"path", "grows.txt"}, {"limit", 1}});
  EXPECT_EQ(outcome->details["large_file"], Value(true));
  EXPECT_FALSE(store->lookup(path_of("grows.txt")));
}

TEST_F(ReadToolTest, BinaryFilesAreReportedBySizeOnEitherPath) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Both files begin with readable lines and
  // turn binary only later, so judging by the first line would not be enough.
  std::string small = "ok\n\xff\xfe";
  std::string big = large_file(3, 2 * 1024 * 1024) + "\xff";
  for (const std::string& content : {small, big}) {
    write_file(dir.path() / "bin", content);
    // Recorded by hand for each file, so that the final check shows the binary result itself
    // dropping the entry.
    store->record(path_of("bin"), {"earlier"});
    auto outcome = read(Value{{"path", "bin"}});
    EXPECT_EQ(outcome_text(outcome), "[Binary file, " + std::to_string(content.size()) + " bytes]");
    EXPECT_EQ(outcome->details, (Value{{"path", path_of("bin")}, {"bytes", content.size()}, {"binary", true}}));
    EXPECT_FALSE(store->lookup(path_of("bin")));
  }
}

// Only regular files are read: a device reports size 0 yet may never end, and a FIFO may never
// be written to.
TEST_F(ReadToolTest, SpecialFilesAreRefusedWithoutBeingRead) {
  // Opening a FIFO for reading normally blocks until a writer opens it, and none does here, so a
  // tool that skipped the file type check would hang this test.
  ASSERT_EQ(::mkfifo(path_of("fifo").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/null"), path_of("fifo")}) {
    EXPECT_EQ(outcome_text(read(Value{{"path", path}})), "tool execution failed: io error: not a regular file: " + path);
    EXPECT_FALSE(store->lookup(path));
  }
}

// A large file is read no further than its window, also when it turns out binary: memory stays
// bounded by what is shown, not by the file.
TEST_F(ReadToolTest, LargeFilesAreNotHeldInMemory) {
  constexpr off_t kLarge = 256 * 1024 * 1024;
  write_file(dir.path() / "big.txt", "first\nsecond\n" + numbered_file(8));
  // Growing a file with truncate fills it with zero bytes, normally without using disk space for
  // them. The ten short lines at the start are more than the window for limit 1 needs, so reading
  // can stop before the huge run of zeros that has no line feed.
  ASSERT_EQ(::truncate(path_of("big.txt").c_str(), kLarge), 0);
  write_file(dir.path() / "big.bin", "\xff\xfe\n");
  ASSERT_EQ(::truncate(path_of("big.bin").c_str(), kLarge), 0);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto text = read(Value{{"path", "big.txt"}, {"limit", 1}});
  auto binary = read(Value{{"path", "big.bin"}});
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(outcome_text(text).starts_with("1:first\n2:second")) << outcome_text(text);
  EXPECT_EQ(outcome_text(binary), "[Binary file, " + std::to_string(kLarge) + " bytes]");
  // Linux gives ru_maxrss in KiB, hence the factor 1024. It is a peak for the whole process, so
  // the difference is the growth past any earlier peak, and it must stay under 64 MiB for two
  // files of 256 MiB.
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, kLarge / 4) << "the peak memory grew with the file";
}

TEST_F(ReadToolTest, DirectoryListsTwelveEntriesByNameThenTruncates) {
  fs::create_directory(dir.path() / "d");
  // Eleven files in no sorted order, plus the two directories below, make 13 entries. The empty
  // file "ab" is listed without a size, and a directory gets a slash in place of one.
  for (const char* name : {"m", "b", "ab", "a", "k", "j", "i", "h", "g", "f", "e"}) {
    write_file(dir.path() / "d" / name, name == std::string("ab") ? "" : "12345");
  }
  fs::create_directory(dir.path() / "d" / "c");
  fs::create_directory(dir.path() / "d" / "zz");  // the 13th, cut off
  auto outcome = read(Value{{"path", "d"}});
  EXPECT_EQ(outcome_text(outcome),
            "a (5 bytes)\nab\nb (5 bytes)\nc/\ne (5 bytes)\nf (5 bytes)\ng (5 bytes)\nh (5 bytes)\ni (5 bytes)\n"
            "j (5 bytes)\nk (5 bytes)\nm (5 bytes)\n... (truncated)");
  EXPECT_EQ(outcome->details, (Value{{"path", path_of("d")}, {"is_dir", true}}));

  // Leaves exactly 12 entries, the most that are listed without the truncation line.
  fs::remove(dir.path() / "d" / "m");
  EXPECT_FALSE(outcome_text(read(Value{{"path", "d"}})).ends_with("(truncated)"));
}

TEST_F(ReadToolTest, EmptyDirectory) {
  fs::create_directory(dir.path() / "empty");
  EXPECT_EQ(outcome_text(read(Value{{"path", "empty"}})), "(empty directory)");
}

TEST_F(ReadToolTest, FailuresTellTheModelWhatWentWrong) {
  EXPECT_EQ(outcome_text(read(Value::object())), "invalid arguments: missing string field 'path'");
  EXPECT_EQ(outcome_text(read(Value{{"path", 3}})), "invalid arguments: missing string field 'path'");
  EXPECT_EQ(outcome_text(read(Value{{"path", "nope.txt"}})), "tool execution failed: path not found: " + path_of("nope.txt"));

  write_file(dir.path() / "f.txt", "x\n");
  // The read helper makes a fresh context for each call, so a cancelled one has to be passed to
  // execute directly. The token is cancelled before the call, and neither text nor a snapshot may
  // result.
  auto context = context_for(env);
  context.cancel.cancel();
  EXPECT_EQ(outcome_text(tool.execute(Value{{"path", "f.txt"}}, context)), "tool execution failed: operation aborted");
  EXPECT_FALSE(store->lookup(path_of("f.txt")));
}

TEST_F(ReadToolTest, RelativePathsShowTheWorkingDirectoryPrefixAndKeyTheSnapshot) {
  // Must come before the relative paths below, which are resolved against the process's current
  // directory. Its destructor restores the old one when the test ends.
  InDirectory inside(dir.path());
  fs::create_directory("src");
  write_file("src/a.txt", "hello\n");
  auto outcome = tool.execute(Value{{"path", "src/a.txt"}},
                              context_for(std::make_shared<tessel_runtime_sandbox_os::OsEnv>(".")));

  const std::string tag = compute_tag({"hello"});
  EXPECT_EQ(outcome_text(outcome), "[./src/a.txt#" + tag + "]\n1:hello");
  EXPECT_EQ(outcome->details["path"], Value("./src/a.txt"));
  // The store has to be asked with the path as shown: "src/a.txt" without the leading "./" is a
  // different key.
  EXPECT_EQ(store->lookup("./src/a.txt")->tag, tag);
}

TEST(ReadTool, DescribesItself) {
  ReadTool tool;
  expect_plain_user_tool(tool, "read");
  EXPECT_EQ(tool.description(),
            "Read a file (with hashline anchoring when a snapshot store is attached) or list a directory.");
  EXPECT_EQ(tool.parameters_schema().dump(),
            R"({"properties":{"limit":{"description":"Maximum number of lines to return starting at `offset`.",)"
            R"("type":"integer"},"offset":{"description":"1-indexed starting line. When given together with )"
            R"(`limit`, the returned range is expanded by 1 leading and 3 trailing context lines.","type":"integer"},)"
            R"("path":{"description":"Path to the file or directory to read (relative to the working dir or )"
            R"(absolute).","type":"string"},"raw":{"default":false,"description":"If true, emit plain text with no )"
            R"(header or line numbers and skip snapshot recording.","type":"boolean"}},"required":["path"],)"
            R"("type":"object"})");
  // Two separate tools return the very same schema object, so it is shared between instances and
  // not built for each one.
  EXPECT_EQ(&tool.parameters_schema(), &ReadTool().parameters_schema());
}

}  // namespace
}  // namespace tessel_runtime_tools
