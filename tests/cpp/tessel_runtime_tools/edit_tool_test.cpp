/*
 * Checks EditTool against real files in a scratch directory: how it parses operations, applies
 * them to numbered lines, and refuses an edit whose tag no longer fits the file. A typical test
 * writes a file, reads it through ReadTool to get a tag, edits, and then compares the message, the
 * file and the snapshot in the shared store. An edit takes effect as a whole or not at all, so the
 * failure tests also confirm that the file kept its content. The tag is compared with what the
 * file holds now, not with the stored snapshot, and several tests exist to hold that line.
 */
#include "tessel_runtime_tools/edit_tool.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tessel_runtime_tools/bash_tool.hpp"
#include "tessel_runtime_tools/read_tool.hpp"
#include "tessel_runtime_tools/tool_call.hpp"
#include "tessel_runtime_tools/write_tool.hpp"

namespace tessel_runtime_tools {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;
using tessel_runtime_sandbox_os::read_file;
using tessel_runtime_sandbox_os::write_file;

// Five lines with a final line feed; the bounds and counts expected below, such as len=5, follow
// from this content.
const std::string kFiveLines = "one\ntwo\nthree\nfour\nfive\n";

// Fixture whose edit tool and read tool use one store, so that a read and a later edit see the
// same snapshots, as they would in one session.
class EditToolTest : public LocalToolTest {
 protected:
  tessel_types::ToolOutcome edit(Value args) const { return call(tool, std::move(args)); }
  // Reads through the read tool of the same store and returns the tag it printed.
  std::string read_tag(const char* name) const {
    // The outcome is dereferenced without a check, so the named file must exist and be readable
    // before this is called. It also has a side effect the tests use: the read records a snapshot
    // in the store.
    return call(ReadTool(store), Value{{"path", name}})->details["tag"].get<std::string>();
  }

  EditTool tool{store};
};

// One list of operations applied to kFiveLines. The final_lines count matters only for rows that
// succeed, so failing rows leave it at 0.
struct OperationsCase {
  const char* name;
  Value operations;
  std::string result;  // the file afterwards, or the failure text (the file then stays as it was)
  std::size_t final_lines = 0;
};

class EditToolOperations : public EditToolTest, public testing::WithParamInterface<OperationsCase> {};

// The same body serves both kinds of row, and the outcome itself picks the branch. A row that went
// the wrong way is still caught, because its result would then be compared with the wrong kind of
// text.
TEST_P(EditToolOperations, AppliesTheOperationsInOrderOrChangesNothing) {
  const OperationsCase& c = GetParam();
  write_file(dir.path() / "f.txt", kFiveLines);
  auto outcome = edit(Value{{"path", "f.txt"}, {"operations", c.operations}});
  const std::string path = path_of("f.txt");
  if (!outcome) {
    EXPECT_EQ(outcome_text(outcome), "tool execution failed: " + c.result);
    EXPECT_EQ(read_file(path), kFiveLines);
    // No read came before the edit, so the store started without this path, and a failed edit must
    // not add it.
    EXPECT_FALSE(store->lookup(path));
    return;
  }
  EXPECT_EQ(read_file(path), c.result);
  // The count is of operations, not of changed lines, and the first length is that of the file
  // before any of them ran.
  EXPECT_EQ(outcome_text(outcome), "Edited " + path + ": " + std::to_string(c.operations.size()) +
                                       " operation(s) applied, 5 lines \u2192 " + std::to_string(c.final_lines) +
                                       " lines");
  EXPECT_EQ(outcome->details, (Value{{"path", path},
                                     {"operations", c.operations.size()},
                                     {"original_lines", 5},
                                     {"final_lines", c.final_lines}}));
  // The written lines are the file's snapshot now.
  auto recorded = store->lookup(path);
  // Stops here if nothing was recorded, since the next line dereferences the entry.
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->lines.size(), c.final_lines);
}

// Replaces the lines from start to end, both 1-based and inclusive, with any number of new ones:
// swap(2, 3, {"x"}) turns five lines into four. The parameters are unsigned, so rows that need a
// negative or fractional number build their JSON by hand.
Value swap(std::uint64_t start, std::uint64_t end, std::vector<std::string> lines) {
  return Value{{"type", "swap"}, {"start", start}, {"end", end}, {"lines", lines}};
}
// Puts the new lines before line start. A start one past the last line appends, which makes 6 the
// largest valid value for a file of five lines.
Value insert(std::uint64_t start, std::vector<std::string> lines) {
  return Value{{"type", "insert"}, {"start", start}, {"lines", lines}};
}
// Named remove because delete is a reserved word; the JSON still carries "delete". Both ends are
// inclusive, so remove(2, 2) drops a single line.
Value remove(std::uint64_t start, std::uint64_t end) { return Value{{"type", "delete"}, {"start", start}, {"end", end}}; }

INSTANTIATE_TEST_SUITE_P(
    Operations, EditToolOperations,
    testing::Values(
        OperationsCase{"SwapOneLineForTwo", Value::array({swap(2, 3, {"x"})}), "one\nx\nfour\nfive\n", 4},
        OperationsCase{"SwapWithNoLinesDeletes", Value::array({swap(1, 4, {})}), "five\n", 1},
        OperationsCase{"InsertOnePastTheEndAppends", Value::array({insert(6, {"six", "seven"})}),
                       kFiveLines + "six\nseven\n", 7},
        OperationsCase{"InsertFurtherIsOutOfBounds", Value::array({insert(7, {"x"})}),
                       "insert out of bounds: start=7, len=5"},
        OperationsCase{"LaterOperationsSeeEarlierOnes", Value::array({insert(1, {"zero"}), remove(2, 2)}),
                       "zero\ntwo\nthree\nfour\nfive\n", 5},
        OperationsCase{"DeleteEverythingLeavesALineFeed", Value::array({remove(1, 5)}), "\n", 0},
        OperationsCase{"NoOperationsRewritesTheLines", Value::array(), kFiveLines, 5},
        OperationsCase{"ArrayForm", Value::array({Value::array({"swap", 1, 1, Value::array({"ONE"})}),
                                                  Value::array({"delete", 5, 5})}),
                       "ONE\ntwo\nthree\nfour\n", 4},
        OperationsCase{"SwapStartZero", Value::array({swap(0, 1, {"x"})}), "swap out of bounds: start=0, end=1, len=5"},
        OperationsCase{"InsertStartZero", Value::array({insert(0, {"x"})}), "insert out of bounds: start=0, len=5"},
        OperationsCase{"DeleteStartZero", Value::array({remove(0, 1)}), "delete out of bounds: start=0, end=1, len=5"},
        OperationsCase{"SwapEndBeforeStart", Value::array({swap(3, 2, {})}), "swap out of bounds: start=3, end=2, len=5"},
        OperationsCase{"DeletePastTheEnd", Value::array({remove(5, 6)}), "delete out of bounds: start=5, end=6, len=5"},
        OperationsCase{"BoundsUseTheLengthAtThatPoint", Value::array({insert(1, {"a", "b"}), swap(1, 1, {"c"}), remove(1, 8)}),
                       "delete out of bounds: start=1, end=8, len=7"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty operation list still rewrites the file, so the line ends change although no line does:
// "a\r\nb" comes out as "a\nb\n".
TEST_F(EditToolTest, CarriageReturnsAndAMissingFinalLineFeedAreNormalised) {
  write_file(dir.path() / "crlf.txt", "a\r\nb");
  ASSERT_TRUE(edit(Value{{"path", "crlf.txt"}, {"operations", Value::array()}}));
  EXPECT_EQ(read_file(dir.path() / "crlf.txt"), "a\nb\n");
}

// Arguments that must be refused, with the complete error text. Unlike OperationsCase it covers
// the shape of the call, not whether the line numbers fit the file.
struct ArgumentsCase {
  const char* name;
  Value args;
  std::string text;
};

class EditToolArguments : public EditToolTest, public testing::WithParamInterface<ArgumentsCase> {};

// A valid file is in place for each row, so a refusal can come only from the arguments, and the
// file's content shows that nothing was written.
TEST_P(EditToolArguments, RefusesBeforeTouchingTheFile) {
  write_file(dir.path() / "f.txt", kFiveLines);
  EXPECT_EQ(outcome_text(edit(GetParam().args)), GetParam().text);
  EXPECT_EQ(read_file(dir.path() / "f.txt"), kFiveLines);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, EditToolArguments,
    testing::Values(
        ArgumentsCase{"NoPath", Value{{"operations", Value::array()}}, "invalid arguments: missing string field 'path'"},
        ArgumentsCase{"NoOperations", Value{{"path", "f.txt"}}, "invalid arguments: missing array field 'operations'"},
        ArgumentsCase{"OperationsNotAnArray", Value{{"path", "f.txt"}, {"operations", "swap"}},
                      "invalid arguments: invalid operations: invalid type: string \"swap\", expected a sequence"},
        ArgumentsCase{"UnknownKind", Value{{"path", "f.txt"}, {"operations", Value::array({Value{{"type", "move"}}})}},
                      "invalid arguments: invalid operations: unknown variant `move`, expected one of `swap`, "
                      "`insert`, `delete`"},
        ArgumentsCase{"MissingField", Value{{"path", "f.txt"}, {"operations", Value::array({Value{{"type", "delete"}, {"start", 1}}})}},
                      "invalid arguments: invalid operations: missing field `end`"},
        ArgumentsCase{"NegativeStart",
                      Value{{"path", "f.txt"}, {"operations", Value::array({Value{{"type", "delete"}, {"start", -1}, {"end", 2}}})}},
                      "invalid arguments: invalid operations: invalid value: integer `-1`, expected usize"},
        ArgumentsCase{"FractionalStart",
                      Value{{"path", "f.txt"}, {"operations", Value::array({Value{{"type", "delete"}, {"start", 1.5}, {"end", 2}}})}},
                      "invalid arguments: invalid operations: invalid type: floating point `1.5`, expected usize"},
        ArgumentsCase{"ArrayFormTooLong", Value{{"path", "f.txt"}, {"operations", Value::array({Value::array({"delete", 1, 1, 1})})}},
                      "invalid arguments: invalid operations: invalid length 3, expected 2 elements in sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditToolTest, TagFromTheLastReadAppliesTheEditAndRecordsTheResult) {
  write_file(dir.path() / "f.txt", kFiveLines);
  const std::string tag = read_tag("f.txt");
  auto outcome = edit(Value{{"path", "f.txt"}, {"tag", tag}, {"operations", Value::array({remove(1, 1)})}});
  ASSERT_TRUE(outcome) << outcome_text(outcome);
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "two\nthree\nfour\nfive\n");
  // The store now holds the tag of the edited lines, so a following edit can go on without another
  // read. compute_tag takes the lines without their line feeds.
  EXPECT_EQ(store->lookup(path_of("f.txt"))->tag, compute_tag({"two", "three", "four", "five"}));
}

// Repeats the tag the caller gave and nothing about the right one. Handing out the current tag
// would let a caller retry without reading the new content.
std::string stale_text(const std::string& given, const std::string& path) {
  return "tool execution failed: stale snapshot: tag " + given + " does not match the current content of " + path +
         "; read the file again";
}

TEST_F(EditToolTest, StaleTagIsRefusedWithoutNamingTheCurrentOne) {
  write_file(dir.path() / "f.txt", kFiveLines);
  const std::string tag = read_tag("f.txt");
  // The first edit uses up the tag: it was right for five lines, and the file now has four.
  ASSERT_TRUE(edit(Value{{"path", "f.txt"}, {"tag", tag}, {"operations", Value::array({remove(1, 1)})}}));

  // Tries the outdated tag and then one that did not come from a read. Both must get the same
  // message, and neither may delete a further line.
  for (const std::string& given : {tag, std::string("ABCD")}) {
    auto outcome = edit(Value{{"path", "f.txt"}, {"tag", given}, {"operations", Value::array({remove(1, 1)})}});
    EXPECT_EQ(outcome_text(outcome), stale_text(given, path_of("f.txt")));
    EXPECT_EQ(read_file(dir.path() / "f.txt"), "two\nthree\nfour\nfive\n");
  }
}

TEST_F(EditToolTest, UppercaseTagDoesNotMatch) {
  write_file(dir.path() / "f.txt", "abc\n");
  const std::string tag = read_tag("f.txt");
  // Pins the exact tag so that "BA78" below differs from it in letter case alone. If the hash ever
  // changes, the test stops here instead of passing for the wrong reason.
  ASSERT_EQ(tag, "ba78");
  auto outcome = edit(Value{{"path", "f.txt"}, {"tag", "BA78"}, {"operations", Value::array()}});
  EXPECT_TRUE(outcome_text(outcome).starts_with("tool execution failed: stale snapshot: tag BA78")) << outcome_text(outcome);
}

// The tag is checked against the file itself: a snapshot dropped by a write or evicted by reads
// of other files must not let an old tag through.
TEST_F(EditToolTest, TagIsCheckedAgainstTheFileWhenNoSnapshotIsLeft) {
  write_file(dir.path() / "f.txt", kFiveLines);
  const std::string tag = read_tag("f.txt");
  ASSERT_TRUE(call(WriteTool(store), Value{{"path", "f.txt"}, {"content", "fresh\n"}}));
  // A write through the write tool drops the snapshot, so the edit below has no stored tag to
  // compare with and must go to the file.
  ASSERT_FALSE(store->lookup(path_of("f.txt")));
  EXPECT_EQ(outcome_text(edit(Value{{"path", "f.txt"}, {"tag", tag}, {"operations", Value::array({insert(2, {"more"})})}})),
            stale_text(tag, path_of("f.txt")));
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "fresh\n");

  write_file(dir.path() / "g.txt", kFiveLines);
  const std::string old_tag = read_tag("g.txt");
  // Reading kMaxEntries other files after g.txt asks the store to hold one entry more than it can,
  // which pushes out the oldest, the one for g.txt. Each name must be distinct, or the count would
  // fall short.
  for (std::size_t index = 0; index < FileSnapshotStore::kMaxEntries; ++index) {
    const std::string name = "other" + std::to_string(index);
    write_file(dir.path() / name, "x\n");
    read_tag(name.c_str());
  }
  ASSERT_FALSE(store->lookup(path_of("g.txt"))) << "the snapshot was evicted";
  // Written directly, past the tools, so the store learns nothing of the change.
  write_file(dir.path() / "g.txt", "changed since\n");
  EXPECT_EQ(outcome_text(edit(Value{{"path", "g.txt"}, {"tag", old_tag}, {"operations", Value::array({remove(1, 1)})}})),
            stale_text(old_tag, path_of("g.txt")));
  EXPECT_EQ(read_file(dir.path() / "g.txt"), "changed since\n");

  // The tag of what the file holds is accepted without a snapshot.
  auto outcome = edit(Value{{"path", "g.txt"}, {"tag", compute_tag({"changed since"})},
                            {"operations", Value::array({insert(2, {"more"})})}});
  // The file has one line, so insert(2, ...) is one past the end and appends.
  ASSERT_TRUE(outcome) << outcome_text(outcome);
  EXPECT_EQ(read_file(dir.path() / "g.txt"), "changed since\nmore\n");
}

// Ways the file can change after the model read it, outside this tool and its store.
struct ChangeCase {
  const char* name;
  // Gets the environment as well as the path, so that a change can be made by running another tool
  // in the same directory.
  std::function<void(const fs::path& file, const std::shared_ptr<const tessel_types::ExecutionEnv>& env)> change;
};

class EditToolChangedUnderneath : public EditToolTest, public testing::WithParamInterface<ChangeCase> {};

// Each change happens between the read and the edit without the store being told, so the snapshot
// still carries the old tag. Trusting that snapshot would let the edit overwrite work the caller
// has not seen.
TEST_P(EditToolChangedUnderneath, RefusesTheTaggedEditAndLeavesTheFileAlone) {
  write_file(dir.path() / "f.txt", kFiveLines);
  const std::string tag = read_tag("f.txt");
  GetParam().change(dir.path() / "f.txt", env);
  const std::string changed = read_file(dir.path() / "f.txt");
  // Guards the test itself: if the change had no effect, the tag would still match and the refusal
  // below would mean nothing.
  ASSERT_NE(changed, kFiveLines);

  auto outcome = edit(Value{{"path", "f.txt"}, {"tag", tag}, {"operations", Value::array({swap(1, 1, {"mine"})})}});
  EXPECT_EQ(outcome_text(outcome), stale_text(tag, path_of("f.txt")));
  EXPECT_EQ(read_file(dir.path() / "f.txt"), changed);
  // Nothing the model has not seen is recorded, so no tag of the changed content is handed out.
  EXPECT_EQ(store->lookup(path_of("f.txt"))->tag, tag);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, EditToolChangedUnderneath,
    testing::Values(ChangeCase{"AnotherProcess", [](const fs::path& file, const auto&) { write_file(file, "other\n"); }},
                    ChangeCase{"TheBashTool",
                               [](const fs::path&, const auto& env) {
                                 // An ASSERT inside a lambda leaves only the lambda, so the test
                                 // body goes on; its own check that the content changed then stops
                                 // it.
                                 ASSERT_TRUE(BashTool().execute(Value{{"command", "echo appended >> f.txt"}},
                                                                context_for(env)));
                               }},
                    ChangeCase{"AnotherStore",
                               [](const fs::path&, const auto& env) {
                                 // A separate store records the result of this edit, leaving the
                                 // fixture's store with the outdated snapshot. The edit gives no
                                 // tag, so it is accepted without a prior read.
                                 ASSERT_TRUE(EditTool(std::make_shared<FileSnapshotStore>())
                                                 .execute(Value{{"path", "f.txt"}, {"operations", Value::array({remove(2, 3)})}},
                                                          context_for(env)));
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditToolTest, FailuresOfTheEnvironmentAreReported) {
  EXPECT_EQ(outcome_text(edit(Value{{"path", "missing.txt"}, {"operations", Value::array()}})),
            "tool execution failed: path not found: " + path_of("missing.txt"));
  // The byte 0xff cannot occur in UTF-8, so the file exists and opens but cannot be treated as
  // text.
  write_file(dir.path() / "bin", "\xff\n");
  EXPECT_EQ(outcome_text(edit(Value{{"path", "bin"}, {"operations", Value::array()}})),
            "tool execution failed: invalid utf-8 in " + path_of("bin"));
}

TEST_F(EditToolTest, RelativeWorkingDirectoryIsJoinedOnce) {
  // The environment's directory "rel" is relative to the process's own, which therefore has to be
  // the scratch directory while this test runs.
  InDirectory inside(dir.path());
  fs::create_directory("rel");
  write_file("rel/a.txt", "x\n");
  auto relative = std::make_shared<tessel_runtime_sandbox_os::OsEnv>("rel");
  auto read = ReadTool(store).execute(Value{{"path", "a.txt"}}, context_for(relative));
  auto outcome = tool.execute(
      Value{{"path", "a.txt"}, {"tag", read->details["tag"]}, {"operations", Value::array({insert(1, {"w"})})}},
      context_for(relative));
  // The path is shown with the working directory joined once. A second join would name
  // rel/rel/a.txt, which does not exist.
  EXPECT_EQ(outcome_text(outcome), "Edited rel/a.txt: 1 operation(s) applied, 1 lines \u2192 2 lines");
  EXPECT_EQ(read_file(dir.path() / "rel/a.txt"), "w\nx\n");
}

TEST(EditTool, DescribesItself) {
  EditTool tool;
  expect_plain_user_tool(tool, "edit");
  EXPECT_EQ(tool.description(),
            "Apply line-level swap/insert/delete operations to a file, with hashline tag verification.");
  // Compares the whole serialized schema, so any change to a description, a bound or a required
  // field has to be repeated here.
  EXPECT_EQ(
      tool.parameters_schema().dump(),
      R"({"properties":{"operations":{"description":"Ordered list of edit operations (swap/insert/delete). Line )"
      R"(numbers are 1-indexed and refer to the state after prior operations.","items":{"oneOf":[{"properties":)"
      R"({"end":{"minimum":1,"type":"integer"},"lines":{"items":{"type":"string"},"type":"array"},"start":)"
      R"({"minimum":1,"type":"integer"},"type":{"const":"swap"}},"required":["type","start","end","lines"],)"
      R"("type":"object"},{"properties":{"lines":{"items":{"type":"string"},"type":"array"},"start":{"minimum":1,)"
      R"("type":"integer"},"type":{"const":"insert"}},"required":["type","start","lines"],"type":"object"},)"
      R"({"properties":{"end":{"minimum":1,"type":"integer"},"start":{"minimum":1,"type":"integer"},"type":)"
      R"({"const":"delete"}},"required":["type","start","end"],"type":"object"}],"type":"object"},"type":"array"},)"
      R"("path":{"description":"Path to the file to edit (relative to the working dir or absolute).",)"
      R"("type":"string"},"tag":{"description":"Optional 4-hex content-hash tag from a prior read. When present )"
      R"(and a snapshot store is attached, the edit is rejected if the tag does not match the current )"
      R"(snapshot.","type":"string"}},"required":["path","operations"],"type":"object"})");
  // The same object must come back from a second, temporary tool: the schema is shared and does
  // not live in the instance.
  EXPECT_EQ(&tool.parameters_schema(), &EditTool().parameters_schema());
}

}  // namespace
}  // namespace tessel_runtime_tools
