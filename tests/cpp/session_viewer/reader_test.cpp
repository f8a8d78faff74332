/*
 * Checks how session directories on disk become SessionData and then JSON. The tests build a
 * directory, mostly with make_session from the texts of meta_json and entry, and hand it to
 * read_sessions, which takes a root or a single session, or to read_one_session. Failures have two
 * sizes: a bad meta.json fails its session, which a root then skips with a warning, while a bad
 * entry line costs that line alone. The remaining tests look at what is worked out from the parent
 * links and the cursor: branches, labels and the active index.
 */
#include "session_viewer/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace session_viewer {
namespace {

namespace fs = std::filesystem;
using tessel_runtime_sandbox_os::TestDir;
using tessel_runtime_sandbox_os::write_file;

// Nothing is escaped: the arguments go into the JSON as they stand. The extra text lands between
// the last value and the closing brace, so it must bring its own leading comma, as in
// ,"active_cursor":"c".
std::string meta_json(std::string_view id, std::string_view updated_at, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","created_at":"2026-01-15T09:00:00Z","updated_at":")" +
         std::string(updated_at) + "\"" + std::string(extra) + "}";
}

// One entry line; `parent` empty makes a root entry.
std::string entry(std::string_view id, std::string_view parent, std::string_view payload = R"({"entry_type":"unknown"})") {
  std::string parent_text = parent.empty() ? "null" : "\"" + std::string(parent) + "\"";
  // The payload is raw JSON, so a test can break it on purpose, and the closing line feed lets
  // entries be joined with + into a whole file.
  return R"({"id":")" + std::string(id) + R"(","parent_id":)" + parent_text +
         R"(,"timestamp":"2026-01-15T09:30:00Z","payload":)" + std::string(payload) + "}\n";
}

// Empty entries still make an empty file; a test that wants the file missing has to remove it
// afterwards.
fs::path make_session(const fs::path& dir, std::string_view meta, std::string_view entries) {
  fs::create_directories(dir);
  write_file(dir / "meta.json", meta);
  write_file(dir / "entries.jsonl", entries);
  return dir;
}

std::vector<std::vector<std::string>> paths_of(const SessionData& session) {
  std::vector<std::vector<std::string>> paths;
  for (const Branch& branch : session.branches) paths.push_back(branch.path);
  return paths;
}

TEST(ReadSessions, RootSkipsABadSessionWithOneWarningAndPutsTheNewestFirst) {
  TestDir root;
  make_session(root.path() / "older", meta_json("s-older", "2026-01-15T10:00:00Z"), entry("a", ""));
  make_session(root.path() / "newer", meta_json("s-newer", "2026-01-15T11:00:00+00:00"), "");
  make_session(root.path() / "bad", "{\"id\":", "");
  // A directory without meta.json and a plain file are no sessions and give no warning either.
  fs::create_directories(root.path() / "no-meta");
  write_file(root.path() / "loose.txt", "not a session");
  // Followed, the link would add s-older a second time and make three sessions.
  fs::create_directory_symlink(root.path() / "older", root.path() / "linked");  // not followed

  testing::internal::CaptureStderr();
  auto data = read_sessions(root.path());
  const std::string warnings = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(data.has_value()) << data.error().message();
  // The expected paths are canonical because the temporary directory may itself lie behind a link.
  EXPECT_EQ(data->root, fs::canonical(root.path()).native());
  ASSERT_EQ(data->sessions.size(), 2u);
  EXPECT_EQ(data->sessions[0].meta.id, "s-newer");
  EXPECT_EQ(data->sessions[1].meta.id, "s-older");
  const std::string bad = (fs::canonical(root.path()) / "bad").native();
  EXPECT_EQ(warnings, "warning: skip session " + bad + ": parse meta.json in " + bad + "\n");
}

TEST(ReadSessions, EqualUpdateTimesKeepTheListingOrder) {
  TestDir root;
  for (const char* name : {"a", "b", "c", "d"}) {
    make_session(root.path() / name, meta_json(name, "2026-01-15T10:00:00Z"), "");
  }
  std::vector<std::string> listed;
  // The order of a directory listing is not specified, so it is read back here instead of assumed.
  // A sort by time that is not stable could break it.
  for (const auto& item : fs::directory_iterator(root.path())) listed.push_back(item.path().filename().native());

  auto data = read_sessions(root.path());
  ASSERT_TRUE(data.has_value());
  std::vector<std::string> read;
  for (const SessionData& session : data->sessions) read.push_back(session.meta.id);
  EXPECT_EQ(read, listed);
}

TEST(ReadSessions, SessionDirectoryGivenDirectlyAndRelative) {
  TestDir root;
  const fs::path dir = make_session(root.path() / "one", meta_json("s1", "2026-01-15T10:00:00Z"), "");
  // A missing entries file reads as a session without entries, not as a failure.
  fs::remove(dir / "entries.jsonl");
  fs::rename(dir / "meta.json", dir / "real-meta.json");
  fs::create_symlink(dir / "real-meta.json", dir / "meta.json");  // a link to a file counts

  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call,
  // before an ASSERT can leave the test.
  fs::current_path(root.path());
  auto data = read_sessions("one");
  fs::current_path(previous);

  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->root, fs::canonical(dir).native());
  ASSERT_EQ(data->sessions.size(), 1u);
  const SessionData& session = data->sessions[0];
  EXPECT_EQ(session.meta.id, "s1");
  EXPECT_TRUE(session.entries.empty());
  EXPECT_TRUE(session.branches.empty());
  EXPECT_FALSE(session.active_index.has_value());
}

TEST(ReadSessions, FailuresOfTheRootAndOfASingleSession) {
  TestDir root;
  write_file(root.path() / "file", "x");
  // Valid JSON but no object, so the failure comes from the shape of the value and not from its
  // syntax.
  const fs::path single = make_session(root.path() / "single", "\"a string\"", "");
  const std::string single_text = fs::canonical(single).native();

  testing::internal::CaptureStderr();
  auto missing = read_sessions(root.path() / "missing");
  auto not_a_dir = read_sessions(root.path() / "file");
  auto bad_single = read_sessions(single);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a single session fails without a warning

  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "canonicalize root");
  EXPECT_FALSE(missing.error().cause().empty());
  ASSERT_FALSE(not_a_dir.has_value());
  // The path of a plain file resolves, so this failure comes one step later than the one above, at
  // the listing.
  EXPECT_EQ(not_a_dir.error().message(), "read_dir " + fs::canonical(root.path() / "file").native());
  ASSERT_FALSE(bad_single.has_value());
  EXPECT_EQ(bad_single.error().message(), "parse meta.json in " + single_text);
  EXPECT_NE(bad_single.error().cause().find("struct SessionMeta"), std::string::npos) << bad_single.error().cause();
}

TEST(ReadSessions, RootWithoutSessionsGivesAnEmptyList) {
  TestDir root;
  write_file(root.path() / "meta.json.bak", "{}");
  fs::create_directories(root.path() / ".hidden-but-empty");
  auto data = read_sessions(root.path());
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->sessions.empty());
}

struct BadSessionCase {
  const char* name;
  std::string meta;
  std::string entries;
  std::string message;      // with {dir} and {entries} for the paths
  std::string cause_holds;  // a piece of the cause, or empty
};

class BadSession : public testing::TestWithParam<BadSessionCase> {};

TEST_P(BadSession, FailsWithItsMessage) {
  TestDir root;
  const fs::path dir = make_session(root.path() / "s", GetParam().meta, GetParam().entries);
  std::string message = GetParam().message;
  for (auto [key, value] : {std::pair{std::string("{dir}"), dir.native()},
                            std::pair{std::string("{entries}"), (dir / "entries.jsonl").native()}}) {
    // A key that the message does not hold is passed over. The path put in is the one given to
    // read_one_session, not a canonical one as in the messages of read_sessions.
    if (auto at = message.find(key); at != std::string::npos) message.replace(at, key.size(), value);
  }
  auto session = read_one_session(dir);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), message);
  // An empty cause_holds is found at 0 in any text, so such a case leaves the cause open.
  EXPECT_NE(session.error().cause().find(GetParam().cause_holds), std::string::npos) << session.error().cause();
}

const std::string kGoodMeta = meta_json("s", "2026-01-15T10:00:00Z");

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSession,
    testing::Values(
        BadSessionCase{"MetaNotAnObject", "42", "", "parse meta.json in {dir}", "struct SessionMeta"},
        BadSessionCase{"MetaMissingUpdatedAt", R"({"id":"s","created_at":"2026-01-15T09:00:00Z"})", "",
                       "parse meta.json in {dir}", "updated_at"},
        BadSessionCase{"MetaKeyTwice", meta_json("s", "2026-01-15T10:00:00Z", R"(,"id":"t")"), "",
                       "parse meta.json in {dir}", "duplicate field"},
        BadSessionCase{"MetaTimeNotRfc3339", meta_json("s", "yesterday"), "", "parse meta.json in {dir}", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct SkippedLineCase {
  const char* name;
  std::string entries;
  std::vector<std::string> ids;  // the entries still shown
  std::string warning;           // with {entries} for the path
};

class SkippedLine : public testing::TestWithParam<SkippedLineCase> {};

// A line that cannot be read costs that line only: the session shows the rest, and standard
// error names the file and the line.
TEST_P(SkippedLine, ShowsTheRestOfTheSessionWithAWarning) {
  TestDir root;
  const fs::path dir = make_session(root.path() / "s", kGoodMeta, GetParam().entries);
  std::string warning = GetParam().warning;
  // 9 is the length of {entries}. Each warning in the table must hold it, as replace() throws when
  // find() gives npos.
  warning.replace(warning.find("{entries}"), 9, (dir / "entries.jsonl").native());
  testing::internal::CaptureStderr();
  auto session = read_one_session(dir);
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  std::vector<std::string> ids;
  for (const SessionEntry& shown : session->entries) ids.push_back(shown.id);
  EXPECT_EQ(ids, GetParam().ids);
  // Comparing just the start lets a case leave out the parser's words; the count of line feeds
  // below then holds the output to a single warning.
  EXPECT_TRUE(warnings.starts_with(warning)) << warnings;
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
}

// Lines count from 1 and blank ones count as well: in BadThirdLineAfterBlankSecond the second line
// holds just white space and the fault is reported at 3, and in LineHoldsANumber the 7 follows an
// empty first line. The torn line still ends in a line feed, which is what keeps the entry after
// it whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkippedLine,
    testing::Values(
        // A write cut short by a crash, and the store's next append after it on a line of its own.
        SkippedLineCase{"TornLineBetweenWholeOnes", entry("a", "") + "{\"id\":\"b\",\"parent_id\":\"a\",\"ti\n" + entry("c", "a"),
                        {"a", "c"}, "warning: skip {entries} line 2: "},
        SkippedLineCase{"BadThirdLineAfterBlankSecond", entry("a", "") + "  \t\r\n{\"id\":", {"a"},
                        "warning: skip {entries} line 3: "},
        SkippedLineCase{"LineHoldsANumber", "\n7\n" + entry("a", ""), {"a"},
                        "warning: skip {entries} line 2: invalid type: integer `7`"},
        SkippedLineCase{"TextAfterTheValue",
                        R"({"id":"a","timestamp":"2026-01-15T09:30:00Z","payload":{}} {})" "\n" + entry("b", ""), {"b"},
                        "warning: skip {entries} line 1: trailing characters"},
        SkippedLineCase{"MissingPayload", R"({"id":"a","timestamp":"2026-01-15T09:30:00Z"})", {},
                        "warning: skip {entries} line 1: missing field `payload`"},
        SkippedLineCase{"IdTwiceInALine", R"({"id":"a","id":"b","timestamp":"2026-01-15T09:30:00Z","payload":{}})", {},
                        "warning: skip {entries} line 1: duplicate field `id`"},
        SkippedLineCase{"LineNotUtf8", entry("a", "", "{\"entry_type\":\"\xff\"}") + entry("b", ""), {"b"},
                        "warning: skip {entries} line 1: stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadOneSession, UnreadableMetaIsAReadFailure) {
  TestDir root;
  const fs::path dir = root.path() / "s";
  fs::create_directories(dir / "meta.json");  // a directory where the file should be
  auto session = read_one_session(dir);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "read meta.json in " + dir.native());
}

TEST(ReadOneSession, LinesEndingInCrLfAndBlankLinesRead) {
  TestDir root;
  std::string lines = entry("a", "");
  lines.insert(lines.size() - 1, "\r");
  // U+3000 is a wide space: a line of Unicode white space is as blank as an empty one.
  lines += "\n\u3000\n" + entry("b", "a");
  lines.pop_back();  // a last line without its line end still counts
  const fs::path dir = make_session(root.path() / "s", kGoodMeta, lines);
  auto session = read_one_session(dir);
  ASSERT_TRUE(session.has_value()) << session.error().message() << ": " << session.error().cause();
  ASSERT_EQ(session->entries.size(), 2u);
  EXPECT_EQ(session->entries[1].parent_id, "a");
}

TEST(ReadOneSession, LinearSessionGivesOneBranchThroughEveryEntry) {
  TestDir root;
  const fs::path dir = make_session(root.path() / "s", meta_json("s", "2026-01-15T10:00:00Z", R"(,"active_cursor":"c")"),
                                    entry("a", "") + entry("b", "a") + entry("c", "b"));
  auto session = read_one_session(dir);
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ(session->branches.size(), 1u);
  EXPECT_EQ(session->branches[0].path, (std::vector<std::string>{"a", "b", "c"}));
  // Active because the cursor names c, the last entry of the path.
  EXPECT_TRUE(session->branches[0].is_active);
  EXPECT_FALSE(session->branches[0].label.has_value());
  // An index into the entries, from 0, not into the branches.
  EXPECT_EQ(session->active_index, 2u);
}

TEST(ReadOneSession, TreeBranchesLabelsAndTheActiveCursor) {
  // root ─ fork ─┬─ msg      (a message leaf below a label entry: no label)
  //              ├─ mark     (a label leaf: labelled)
  //              └─ point    (a branch point leaf carrying a label: no label)
  // orphan (its parent is not in the file) ─ tail
  TestDir root;
  const std::string entries =
      entry("root", "") + entry("fork", "root") + entry("tag", "fork", R"({"entry_type":"label","name":"up"})") +
      entry("msg", "tag", R"({"entry_type":"message","role":"user","content":[]})") +
      entry("mark", "fork", R"({"entry_type":"label","name":"checkpoint"})") +
      entry("point", "fork", R"({"entry_type":"branch_point","from":"fork","label":"side"})") +
      entry("orphan", "gone") + entry("tail", "orphan", R"({"entry_type":"made_up","x":[1,2.5]})");
  const fs::path dir =
      make_session(root.path() / "s", meta_json("s", "2026-01-15T10:00:00Z", R"(,"active_cursor":"fork")"), entries);
  auto session = read_one_session(dir);
  ASSERT_TRUE(session.has_value());
  // One path for each entry that no other names as its parent, in the file order of those entries:
  // msg, mark, point, tail. tag is merely passed through on the way to msg. orphan begins a path
  // because its parent cannot be found.
  EXPECT_EQ(paths_of(*session), (std::vector<std::vector<std::string>>{{"root", "fork", "tag", "msg"},
                                                                       {"root", "fork", "mark"},
                                                                       {"root", "fork", "point"},
                                                                       {"orphan", "tail"}}));
  // The cursor stands on fork, which lies on three of the paths but ends none of them.
  for (const Branch& branch : session->branches) EXPECT_FALSE(branch.is_active);
  EXPECT_FALSE(session->branches[0].label.has_value());
  EXPECT_EQ(session->branches[1].label, "checkpoint");
  EXPECT_FALSE(session->branches[2].label.has_value());
  EXPECT_EQ(session->active_index, 1u);
  EXPECT_TRUE(platform::json::same(session->entries[7].payload,
                                   platform::json::parse(R"({"entry_type":"made_up","x":[1,2.5]})").value()));
}

TEST(ReadOneSession, CursorNamingNoEntryGivesNoActiveIndex) {
  TestDir root;
  const fs::path dir = make_session(
      root.path() / "s", meta_json("s", "2026-01-15T10:00:00Z", R"(,"active_cursor":"elsewhere")"), entry("a", ""));
  auto session = read_one_session(dir);
  ASSERT_TRUE(session.has_value());
  // A cursor that leads nowhere is no failure: the session reads and its branch is there, just not
  // active.
  EXPECT_FALSE(session->active_index.has_value());
  EXPECT_FALSE(session->branches.at(0).is_active);
}

TEST(ReadOneSession, LoopsOfParentLinksEndTheWalk) {
  // x and y name each other as parents, z hangs below x, s is its own parent and w hangs below it.
  TestDir root;
  const fs::path dir = make_session(root.path() / "s", kGoodMeta,
                                    entry("x", "y") + entry("y", "x") + entry("z", "x") + entry("s", "s") + entry("w", "s"));
  auto session = read_one_session(dir);
  ASSERT_TRUE(session.has_value());
  // z and w are the leaves, as x, y and s are each named as a parent. From z the walk goes to x
  // and y and stops because y leads back to x; root first, this is y, x, z. From w it goes to s
  // and stops at the link of s to itself. A walk that did not notice a repeat would never end.
  EXPECT_EQ(paths_of(*session), (std::vector<std::vector<std::string>>{{"y", "x", "z"}, {"s", "w"}}));
}

TEST(ReadOneSession, RepeatedIdLinksToTheLaterEntry) {
  TestDir root;
  const fs::path dir = make_session(root.path() / "s", meta_json("s", "2026-01-15T10:00:00Z", R"(,"active_cursor":"p")"),
                                    entry("r1", "") + entry("r2", "") + entry("p", "r1") + entry("p", "r2") + entry("c", "p"));
  auto session = read_one_session(dir);
  ASSERT_TRUE(session.has_value());
  // c names p, an id borne by two entries, and the later one, below r2, wins. r1 ends no path of
  // its own, since the first p names it as parent, and neither p is a leaf, since c names their
  // id.
  EXPECT_EQ(paths_of(*session), (std::vector<std::vector<std::string>>{{"r2", "p", "c"}}));
  EXPECT_EQ(session->active_index, 2u);  // the first entry bearing the cursor's id
}

TEST(ViewerDataJson, AllKeysSortedWithNullsAndUtcTimes) {
  TestDir root;
  // The keys extra and more are unknown and do not reach the output. The entry has no parent_id
  // and comes out with null, like the absent optional keys of the meta.
  const fs::path dir = make_session(
      root.path() / "s",
      R"({"id":"s","created_at":"2026-01-15T11:00:00.5+02:00","updated_at":"2026-01-15T09:30:00.125318042Z","extra":1})",
      R"({"timestamp":"2026-01-15T09:30:00.250004Z","id":"a","payload":{"z":1.0,"a":null,"entry_type":"custom"},"more":true})"
      "\n");
  auto data = read_sessions(dir);
  ASSERT_TRUE(data.has_value());
  // Times turn to UTC: 11:00:00.5 at +02:00 is 09:00:00.500Z. The fraction .5 grows to three
  // digits, while .250004 and .125318042 keep their six and nine. The payload's 1.0 does not
  // become 1, and its keys are sorted like the rest.
  const std::string expected =
      R"({"root":")" + fs::canonical(dir).native() +
      R"(","sessions":[{"active_index":null,"branches":[{"is_active":false,"label":null,"path":["a"]}],)"
      R"("entries":[{"id":"a","parent_id":null,"payload":{"a":null,"entry_type":"custom","z":1.0},)"
      R"("timestamp":"2026-01-15T09:30:00.250004Z"}],)"
      R"("meta":{"active_cursor":null,"created_at":"2026-01-15T09:00:00.500Z","id":"s","model":null,"name":null,)"
      R"("parent_session_path":null,"updated_at":"2026-01-15T09:30:00.125318042Z"}}]})";
  std::string text;
  platform::json::TextOutput(text).value(to_json_value(*data));
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace session_viewer
