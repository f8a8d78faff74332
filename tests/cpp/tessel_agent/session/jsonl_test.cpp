// Sessions on disk: the two files, lazy loading around damaged lines, appends after a torn line,
// deletions that rewrite the log, and what still works when the log cannot be read.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "platform/log.hpp"
#include "support.hpp"
#include "support/removed_on_signal.hpp"
#include "tessel_agent/session/json_forms.hpp"
#include "tessel_agent/session/jsonl.hpp"

namespace session_test {
namespace {

namespace fs = std::filesystem;

// Opened in binary so that carriage returns and stray bytes are compared as they lie on disk. A
// file that cannot be opened gives an empty string, with no error raised, so a missing file and an
// empty one look alike here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Replaces the whole file in place, so a test can put down damaged or half-written contents that
// the storage itself would not produce.
void write_file(const fs::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename().string());
  return names;
}

std::set<EntryId> ids_of(const std::vector<SessionEntry>& entries) {
  std::set<EntryId> ids;
  for (const auto& e : entries) ids.insert(e.id);
  return ids;
}

// Masking with `perms::all` keeps the read, write and execute bits and drops set-group-ID and the
// like, which a directory may inherit from its parent and which would upset an exact comparison.
fs::perms permissions(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

class JsonlSession : public ::testing::Test {
 protected:
  // The generated id gives each test its own directory, so tests running at the same time do not
  // see each other's files.
  void SetUp() override {
    scratch_.emplace(fs::temp_directory_path() / ("korvo-jsonl-" + EntryId::generate().to_string()));
    root_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  // A session directory holding the given log, opened by a fresh storage object.
  std::shared_ptr<JsonlSessionStorage> open_with_log(std::string_view log) {
    // Kept in the fixture because `reopen` and the assertions look there later. An existing
    // directory is accepted, so a second call in one test replaces the log and leaves a
    // `meta.json` already there in place.
    dir_ = root_ / "session";
    fs::create_directories(dir_);
    write_file(dir_ / "entries.jsonl", log);
    // The result is dereferenced unchecked, so this helper is for opens that must succeed; a test
    // of a failing open calls `open` itself.
    return *JsonlSessionStorage::open(dir_, new_session_metadata(std::nullopt, "m"));
  }
  // Needs `dir_` set first, normally by `open_with_log`. The storage it returns has loaded nothing
  // yet, so what it reports comes from the files and not from the memory of an earlier storage.
  std::shared_ptr<JsonlSessionStorage> reopen() {
    return *JsonlSessionStorage::open(dir_, new_session_metadata(std::nullopt, std::nullopt));
  }
  // Records of other log targets are dropped, so that counting the result counts what this storage
  // logged and nothing from its surroundings.
  std::vector<platform::log::CapturedRecord> warnings(const platform::log::Capture& capture) {
    auto records = capture.records();
    std::erase_if(records, [](const auto& r) { return r.target != "tessel_agent::session::jsonl"; });
    return records;
  }

  fs::path root_;
  std::optional<test_support::ScratchDirectory> scratch_;
  // Empty until `open_with_log` or the test itself sets it; tests that go through a repository
  // work out the session's directory from its id instead.
  fs::path dir_;
};

// The text carries no line feed. Callers add the ending themselves, which is how they build CRLF
// lines, torn lines and logs without a final line feed.
std::string line(std::uint8_t n, std::optional<std::uint8_t> parent, SessionEntryPayload payload = label("l")) {
  return entry_to_line(entry(n, parent, std::move(payload)));
}

TEST_F(JsonlSession, NewSessionHoldsOnlyItsMetadataUntilTheFirstAppend) {
  // Neither directory exists yet, so creating the session also has to create the parents of its
  // directory.
  JsonlSessionRepo repo(root_ / "deeper" / "still");
  auto storage = *repo.create("named", "model-a");
  // A copy taken before the append; the checks after it compare against these values to tell what
  // changed on disk and what changed in memory.
  const SessionMetadata meta = *storage->metadata();
  const fs::path dir = root_ / "deeper" / "still" / meta.id;
  EXPECT_EQ(names_in(dir), std::set<std::string>{"meta.json"});
  EXPECT_EQ(read_file(dir / "meta.json"), metadata_to_pretty(meta));
  EXPECT_EQ(meta.created_at, meta.updated_at);
  EXPECT_EQ(meta.active_cursor, std::nullopt);
  EXPECT_TRUE(storage->all_entries()->empty());
  EXPECT_EQ(permissions(dir), fs::perms::owner_all);
  EXPECT_EQ(permissions(dir / "meta.json"), fs::perms::owner_read | fs::perms::owner_write);

  const SessionEntry root = entry(1, std::nullopt);
  ASSERT_TRUE(storage->append_entry(root));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"entries.jsonl", "meta.json"}));
  EXPECT_EQ(read_file(dir / "entries.jsonl"), entry_to_line(root) + "\n");
  EXPECT_EQ(permissions(dir / "entries.jsonl"), fs::perms::owner_read | fs::perms::owner_write);
  // The new update time waits in memory for the next write of meta.json.
  EXPECT_EQ(read_file(dir / "meta.json"), metadata_to_pretty(meta));
  // Not strictly greater, because two clock readings this close together may be equal.
  EXPECT_GE(storage->metadata()->updated_at, meta.updated_at);
}

TEST_F(JsonlSession, OpenKeepsTheStoredMetadata) {
  JsonlSessionRepo repo(root_);
  auto created = *repo.create("first", std::nullopt);
  const SessionMetadata stored = *created->metadata();
  // The metadata passed in differs from the stored one in name and model, so equality below shows
  // that `meta.json` wins and the argument serves only a directory without one.
  auto reopened = *JsonlSessionStorage::open(root_ / stored.id, new_session_metadata("other", "x"));
  EXPECT_EQ(*reopened->metadata(), stored);
}

// A writer killed while it replaced meta.json or rewrote the log left its temporary file; the
// next storage of that session removes it, and nothing else.
TEST_F(JsonlSession, OpenRemovesTheTemporaryFilesOfKilledWriters) {
  auto storage = open_with_log("");
  // Taken from the directory after the first open, so the check holds whatever files an open
  // leaves there by itself.
  const std::set<std::string> before = names_in(dir_);
  write_file(dir_ / ".meta.json.0123456789abcdef.tmp", "{\"id\":");
  write_file(dir_ / ".entries.jsonl.0123456789abcdef.tmp", "{");
  // Shares the `.tmp` ending but not the hidden `.meta.json.` or `.entries.jsonl.` beginning, so a
  // cleanup that went by the ending alone would delete it and fail the test.
  write_file(dir_ / "notes.tmp", "mine");
  storage = reopen();
  std::set<std::string> expected = before;
  expected.insert("notes.tmp");
  EXPECT_EQ(names_in(dir_), expected);
}

// A task's sessions sit at several depths below its directory (a step's own, its sub-agents');
// each loses what killed writers left, and nothing outside the tree is reached through a link.
TEST_F(JsonlSession, SweepBelowARootReachesEverySessionAndNothingOutside) {
  const fs::path step = root_ / "task" / "a-1";
  const fs::path outside = root_ / "outside";
  for (const fs::path& dir : {step / "s1", step / "sub-agents" / "s2", outside}) {
    fs::create_directories(dir);
    write_file(dir / ".meta.json.0123456789abcdef.tmp", "{\"id\":");
    write_file(dir / ".entries.jsonl.0123456789abcdef.tmp", "{");
    write_file(dir / "notes.tmp", "mine");
  }
  // A link inside the tree that leads to `outside`. A sweep that followed it would also clear the
  // two temporaries there.
  fs::create_directory_symlink(outside, step / "linked");
  // Two sessions with two temporaries each make 4. Following the link would give 6, and taking
  // `notes.tmp` as well would raise the count further.
  EXPECT_EQ(remove_stale_session_temporaries(root_ / "task"), 4u);
  EXPECT_EQ(names_in(step / "s1"), std::set<std::string>{"notes.tmp"});
  EXPECT_EQ(names_in(step / "sub-agents" / "s2"), std::set<std::string>{"notes.tmp"});
  EXPECT_EQ(names_in(outside).size(), 3u);
  // A root that does not exist counts as nothing to remove and is not an error.
  EXPECT_EQ(remove_stale_session_temporaries(root_ / "missing"), 0u);
}

TEST_F(JsonlSession, LoadsValidLinesAroundDamagedOnes) {
  // Has to exist before the first query, because the log is read then and the warning is issued
  // during that read.
  platform::log::Capture capture;
  auto storage = open_with_log(line(1, std::nullopt) + "\n" +  //
                               "   \n" +                        // blank
                               line(2, 1) + "\r\n" +            // CRLF
                               R"({"id":"0194d1e0-5c2a-7a10)" + "\n" +  // torn
                               "  " + line(3, 2));              // no final line feed
  EXPECT_EQ(ids_of(*storage->all_entries()), (std::set{id(1), id(2), id(3)}));
  auto logged = warnings(capture);
  // The log has five lines, of which 1, 2 and 3 load. One record for the other two means that the
  // blank line is passed over silently and only the torn one is reported.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, platform::log::Level::Warn);
  EXPECT_TRUE(logged[0].message().starts_with("session entry unparseable, skipping: "));
  EXPECT_TRUE(logged[0].message().ends_with("; path: \"" + (dir_ / "entries.jsonl").string() + "\""))
      << logged[0].message();
  // Loaded once: later queries do not warn again.
  EXPECT_TRUE(storage->children(id(1)).has_value());
  EXPECT_EQ(warnings(capture).size(), 1u);
}

TEST_F(JsonlSession, LaterLineWithTheSameIdWins) {
  auto storage = open_with_log(line(1, std::nullopt) + "\n" + line(2, 1, label("old")) + "\n" +
                               line(2, 1, label("new")) + "\n");
  EXPECT_EQ(storage->all_entries()->size(), 2u);
  // A single child shows that the replaced entry also left the child index; otherwise entry 2
  // would be listed under 1 twice, once for each line.
  EXPECT_EQ(storage->children(id(1))->size(), 1u);
  EXPECT_EQ(*storage->label_at(id(1)), "new");
}

TEST_F(JsonlSession, AppendAfterATornLineKeepsBothReadable) {
  // Ends without a line feed, as a write cut short would leave it.
  const std::string torn = R"({"id":"0194d1e0-5c2a-7a10-8f31)";
  auto storage = open_with_log(line(1, std::nullopt) + "\n" + torn);
  const SessionEntry added = entry(2, 1);
  ASSERT_TRUE(storage->append_entry(added));
  // The append first closes the torn line with a line feed of its own. Without it the new entry
  // would be glued to the fragment, and the next load would lose both as one damaged line.
  EXPECT_EQ(read_file(dir_ / "entries.jsonl"),
            line(1, std::nullopt) + "\n" + torn + "\n" + entry_to_line(added) + "\n");

  platform::log::Capture capture;
  EXPECT_EQ(ids_of(*reopen()->all_entries()), (std::set{id(1), id(2)}));
  // The fragment stays in the log as a line of its own, so each later load warns about it once.
  EXPECT_EQ(warnings(capture).size(), 1u);
}

TEST_F(JsonlSession, DeletionRewritesInIdOrderKeepingWhatItCannotRead) {
  const std::string torn = R"({"id":"0194d1e0-5c2a)";
  // An entry type this code does not know. Its line has to come through the rewrite byte for byte,
  // the `kept` field included, or the data of whoever wrote it would be lost.
  const std::string newer =
      R"({"id":"01000000-0000-7000-8000-000000000004","parent_id":null,"timestamp":"2026-01-15T09:46:00Z","payload":{"entry_type":"from_a_newer_version","kept":[1,2]}})";
  auto storage = open_with_log(line(3, 1) + "\n" + torn + "\n" + line(1, std::nullopt) + "\n" + newer + "\n" +
                               line(2, 1) + "\n");
  // Points at an entry that outlives the deletion, so the rewrite has no reason to touch
  // `meta.json`; the copy read next is compared with the file afterwards.
  ASSERT_TRUE(storage->set_active_cursor(id(3)));
  const std::string meta_before = read_file(dir_ / "meta.json");

  ASSERT_TRUE(storage->delete_entries({id(2)}));
  // The log held 3, torn, 1, newer, 2. After removing 2 the lines with an id are sorted, giving 1,
  // 3 and the newer entry whose id ends in 4; the torn line has no usable id and goes last.
  EXPECT_EQ(read_file(dir_ / "entries.jsonl"),
            line(1, std::nullopt) + "\n" + line(3, 1) + "\n" + newer + "\n" + torn + "\n");
  EXPECT_EQ(read_file(dir_ / "meta.json"), meta_before);
  EXPECT_EQ(*storage->active_cursor(), id(3));
  // Also shows that the temporary file used for the rewrite is gone once the deletion has
  // succeeded.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"entries.jsonl", "meta.json"}));
}

TEST_F(JsonlSession, DeletingTheCursorClearsItOnDisk) {
  auto storage = open_with_log(line(1, std::nullopt) + "\n" + line(2, 1) + "\n");
  ASSERT_TRUE(storage->set_active_cursor(id(2)));
  ASSERT_TRUE(storage->delete_entries({id(2)}));
  EXPECT_EQ(*storage->active_cursor(), std::nullopt);
  // Read straight from the file, because the storage's own answer could come from memory alone.
  // The reopened storage below confirms the same through a normal open.
  auto on_disk = metadata_from_json(read_file(dir_ / "meta.json"));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->active_cursor, std::nullopt);
  EXPECT_EQ(reopen()->metadata()->active_cursor, std::nullopt);
}

TEST_F(JsonlSession, DeletingEverythingLeavesAnEmptyLog) {
  auto storage = open_with_log(line(1, std::nullopt) + "\n" + line(2, 1) + "\n");
  ASSERT_TRUE(storage->delete_entries({id(1), id(2)}));
  EXPECT_TRUE(fs::exists(dir_ / "entries.jsonl"));
  EXPECT_EQ(fs::file_size(dir_ / "entries.jsonl"), 0u);

  JsonlSessionRepo repo(root_);
  auto fresh = *repo.create(std::nullopt, std::nullopt);
  // The new session has no `entries.jsonl` yet. Deleting nothing still runs the rewrite, which
  // creates the file empty; `file_size` would throw if it were missing.
  ASSERT_TRUE(fresh->delete_entries({}));
  EXPECT_EQ(fs::file_size(root_ / fresh->metadata()->id / "entries.jsonl"), 0u);
}

// What `work` gives while no file may grow past `bytes`: the signal for it is ignored, so a write
// past the limit fails instead.
template <typename Work>
auto under_file_size_limit(rlim_t bytes, Work work) {
  struct rlimit limit {};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged process
  // can raise its soft limit back up to the hard one but cannot raise a lowered hard limit.
  const struct rlimit small {bytes, limit.rlim_max};
  // Done before the limit drops, because the default action of this signal ends the process. The
  // old handler is kept so that it can be put back afterwards.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, so the result is held until it is lifted and callers
  // assert on it afterwards. `work` has to return normally, as the restoring calls follow it.
  auto result = work();
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, previous_handler);
  return result;
}

TEST_F(JsonlSession, FailedRewriteChangesNothing) {
  const std::string log = line(1, std::nullopt) + "\n" + line(2, 1) + "\n";
  auto storage = open_with_log(log);
  ASSERT_TRUE(storage->set_active_cursor(id(2)));
  // Loads the log while there is no limit, so that the failure below comes from writing the new
  // file and there is an in-memory state to compare with.
  ASSERT_TRUE(storage->all_entries());
  // The new file cannot be written past a few bytes.
  auto deleted = under_file_size_limit(8, [&] { return storage->delete_entries({id(2)}); });

  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().to_string().starts_with("storage io: ")) << deleted.error().to_string();
  EXPECT_EQ(read_file(dir_ / "entries.jsonl"), log);
  EXPECT_EQ(ids_of(*storage->all_entries()), (std::set{id(1), id(2)}));
  // Entry 2 is both the one to delete and the cursor, so clearing the cursor before the rewrite
  // has succeeded would show up here.
  EXPECT_EQ(*storage->active_cursor(), id(2));
}

// An append that runs into a full disk part-way leaves the log as it was, a torn last line of an
// earlier crash included, and the storage as it was; the next append, once there is room, lands
// as if the failed one had never been tried.
TEST_F(JsonlSession, FailedAppendLeavesTheLogAsItWas) {
  const std::string whole = line(1, std::nullopt) + "\n" + line(2, 1) + "\n";
  const std::string torn = R"({"id":"0194d1e0-5c2a-7a10-8f31)";
  // The first log ends in a line feed and the second in a fragment, so the second append also has
  // to add a separating line feed, and a failure has to take that back too.
  for (const std::string& log : {whole, whole + torn}) {
    SCOPED_TRACE(log);
    auto storage = open_with_log(log);
    const SessionMetadata before = *storage->metadata();
    // The limit leaves room for 40 more bytes while the new line is over 65,536 long. So the write
    // can start and then fails part-way, which is harder to undo than one that fails at once.
    auto appended = under_file_size_limit(log.size() + 40, [&] {
      return storage->append_entry(entry(3, 2, label(std::string(64 * 1024, 'x'))));
    });
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(appended.error().to_string().starts_with("storage io: ")) << appended.error().to_string();
    EXPECT_EQ(read_file(dir_ / "entries.jsonl"), log);
    EXPECT_EQ(*storage->get_entry(id(3)), std::nullopt);
    EXPECT_TRUE(storage->children(id(2))->empty());
    // Compares the update time as well, so a failed append must not count as a change to the
    // session.
    EXPECT_EQ(*storage->metadata(), before);

    const SessionEntry later = entry(4, 2);
    ASSERT_TRUE(storage->append_entry(later));
    // The separating line feed appears once for the torn log and not at all for the whole one, so
    // the failed attempt left neither bytes nor a wrong idea of how the file ends.
    EXPECT_EQ(read_file(dir_ / "entries.jsonl"), log + (log == whole ? "" : "\n") + entry_to_line(later) + "\n");
    EXPECT_EQ(ids_of(*reopen()->all_entries()), (std::set{id(1), id(2), id(4)}));
  }
}

// Two processes replace one session's files over and over while this one reads them: every
// read finds a whole document, and no replacement fails.
TEST_F(JsonlSession, ConcurrentWritersNeverPublishATornFile) {
  std::string log;
  // Documents large enough that writing one takes many writes of the system's.
  for (std::uint8_t n = 1; n <= 60; ++n) {
    log += line(n, n == 1 ? std::nullopt : std::optional<std::uint8_t>(n - 1), label(std::string(16 * 1024, 'x'))) + "\n";
  }
  // The returned storage is dropped at once; the call is made for the files and for `dir_`, which
  // the children inherit through the fork.
  open_with_log(log);
  std::vector<pid_t> writers;
  for (char name : {'a', 'b'}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto storage = reopen();
      // Each child can fail twice a round, up to 200 times. The count reaches the parent as the
      // exit status, capped at 100, and `_exit` leaves without running `TearDown`, so the scratch
      // directory stays the parent's to clear.
      int failures = 0;
      for (int round = 0; round < 100; ++round) {
        // The letter and the round number make the name differ between writers and between rounds,
        // so these are real replacements of more than 512 KiB each.
        if (!storage->update_metadata_name(std::string(512 * 1024, name) + std::to_string(round))) ++failures;
        // Removes nothing but rewrites the whole log, so each complete version holds the same 60
        // entries and the reader knows what to expect.
        if (!storage->delete_entries({})) ++failures;
      }
      ::_exit(failures > 100 ? 100 : failures);
    }
    writers.push_back(child);
  }
  auto whole_log = [](const std::string& text) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string one; std::getline(lines, one); ++count) {
      if (!entry_from_line(one)) return false;
    }
    // Parsing alone would accept a log cut exactly between two lines, so the count is checked too.
    // The final line feed catches a cut just before the last byte.
    return count == 60 && text.ends_with('\n');
  };
  int torn = 0;
  int reads = 0;
  // -1 marks a child not yet collected. `waitpid` overwrites it when the child has ended, which
  // keeps the loop from waiting for the same child twice.
  std::vector<int> statuses(writers.size(), -1);
  for (std::size_t running = writers.size(); running > 0;) {
    for (std::size_t index = 0; index < writers.size(); ++index) {
      // With `WNOHANG` the call returns 0 while the child still runs, so the parent goes on
      // reading and does not block.
      if (statuses[index] == -1 && ::waitpid(writers[index], &statuses[index], WNOHANG) != 0) --running;
    }
    ++reads;
    // A file that is absent for a moment reads as an empty string, which is no valid document, so
    // a gap between removing the old file and placing the new one counts as torn too. The reads
    // follow the polling, so the last round sees what both writers left.
    if (!metadata_from_json(read_file(dir_ / "meta.json"))) ++torn;
    if (!whole_log(read_file(dir_ / "entries.jsonl"))) ++torn;
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed replacements: " << WEXITSTATUS(status);
  }
}

TEST_F(JsonlSession, MetadataWorksWhileTheLogCannotBeRead) {
  auto storage = open_with_log("");
  fs::remove(dir_ / "entries.jsonl");
  // Done after opening but before any query of the entries, so the log has not been loaded and the
  // later read meets a directory.
  fs::create_directories(dir_ / "entries.jsonl");  // reading it fails

  EXPECT_TRUE(storage->metadata().has_value());
  EXPECT_TRUE(storage->active_cursor().has_value());
  EXPECT_TRUE(storage->set_active_cursor(id(1)));
  EXPECT_TRUE(storage->update_metadata_name("n"));
  EXPECT_TRUE(storage->update_metadata_model(std::nullopt));
  EXPECT_EQ(metadata_from_json(read_file(dir_ / "meta.json"))->active_cursor, id(1));

  auto entries = storage->all_entries();
  ASSERT_FALSE(entries.has_value());
  // 21 is the Linux error number for reading a directory as a file; the storage passes the
  // system's reason on instead of reporting an empty session.
  EXPECT_EQ(entries.error().to_string(), "storage io: Is a directory (os error 21)");
  EXPECT_FALSE(storage->append_entry(entry(1, std::nullopt)).has_value());
}

// A write cut inside a character leaves bytes that are not UTF-8: they cost their line only, which
// is kept for a later rewrite like any other damaged line.
TEST_F(JsonlSession, LineThatIsNotUtf8IsSkippedLikeADamagedOne) {
  platform::log::Capture capture;
  // The last two bytes begin a three-byte UTF-8 sequence whose third byte is missing. They sit in
  // an ordinary literal because a raw string would keep the escapes as plain text.
  const std::string bad = R"({"id":"0194d1e0-5c2a-7a10-8000-)" + std::string("\xe2\x82");
  auto storage = open_with_log(line(1, std::nullopt) + "\n" + bad + "\n" + line(2, 1) + "\n");
  EXPECT_EQ(ids_of(*storage->all_entries()), (std::set{id(1), id(2)}));
  auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].message().starts_with("session entry unparseable, skipping: stream did not contain valid UTF-8"))
      << logged[0].message();
  ASSERT_TRUE(storage->delete_entries({id(2)}));
  // The damaged line comes back with its invalid bytes unchanged, so the rewrite must hold it as
  // raw bytes and not as repaired text.
  EXPECT_EQ(read_file(dir_ / "entries.jsonl"), line(1, std::nullopt) + "\n" + bad + "\n");
}

TEST_F(JsonlSession, UnreadableMetadataIsASerializationError) {
  // Set by hand instead of through `open_with_log`, which expects the open to succeed.
  dir_ = root_ / "session";
  fs::create_directories(dir_);
  // Well-formed JSON that lacks required fields. The open has to fail and not fall back on the
  // metadata passed in, which would hide the stored session behind a new one.
  write_file(dir_ / "meta.json", R"({"id":"s"})");
  auto opened = JsonlSessionStorage::open(dir_, new_session_metadata(std::nullopt, std::nullopt));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().to_string().starts_with("serialization: missing field `created_at`"))
      << opened.error().to_string();
}

}  // namespace
}  // namespace session_test
