// The task store's files: ids it refuses, the forms and modes it writes, the task listing and the
// checkpoint file with the blank, blank-looking and torn lines a crash or a hand edit leaves.

#include "tessel_runtime/lifecycle/task_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "support/forked_child.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using tessel_runtime::lifecycle::Checkpoint;
using tessel_runtime::lifecycle::HoldCheck;
using tessel_runtime::lifecycle::HoldPurpose;
using tessel_runtime::lifecycle::HoldRequest;
using tessel_runtime::lifecycle::StoredTaskHold;
using tessel_runtime::lifecycle::JsonlTaskStore;
using tessel_runtime::lifecycle::TaskId;
using tessel_runtime::lifecycle::TaskSummary;
using tessel_runtime::workflow::Workflow;
using tessel_runtime::workflow::WorkflowState;
using tessel_runtime::workflow::WorkflowStatus;
using tessel_runtime_sandbox_os::read_file;
using tessel_runtime_sandbox_os::TestDir;
using tessel_runtime_sandbox_os::write_file;

const TaskId kTask{"task-1"};

Checkpoint checkpoint(std::uint64_t seq, std::string description = "cp") {
  return Checkpoint{seq, platform::UtcDateTime::from_unix(1'700'000'000 + static_cast<std::int64_t>(seq)),
                    std::move(description), json::Value{{"n", seq}}};
}

WorkflowState started_at(std::optional<std::int64_t> seconds, std::string step = "a") {
  WorkflowState state = WorkflowState::fresh(std::move(step));
  if (seconds) state.started_at = platform::UtcDateTime::from_unix(*seconds);
  return state;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::uint64_t> seqs(const std::vector<Checkpoint>& checkpoints) {
  std::vector<std::uint64_t> out;
  for (const Checkpoint& c : checkpoints) out.push_back(c.seq);
  return out;
}

struct IdCase {
  std::string name;
  std::string id;
  std::string error;  // empty: accepted
};
void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class TaskIdCheck : public ::testing::TestWithParam<IdCase> {};

TEST_P(TaskIdCheck, RefusesWhatCouldLeaveItsDirectory) {
  const IdCase& c = GetParam();
  auto checked = JsonlTaskStore::validate_task_id(c.id);
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error().message;
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, TaskIdCheck,
    ::testing::Values(IdCase{"empty", "", "invalid task_id: empty"},
                      IdCase{"slash", "a/b", "invalid task_id: contains path separator"},
                      IdCase{"backslash", "a\\b", "invalid task_id: contains path separator"},
                      IdCase{"separator_before_traversal", "a/..", "invalid task_id: contains path separator"},
                      IdCase{"parent", "..", "invalid task_id: contains path traversal"},
                      IdCase{"inner_dots", "a..b", "invalid task_id: contains path traversal"},
                      IdCase{"trailing_dots", "x..", "invalid task_id: contains path traversal"},
                      IdCase{"root_itself", ".", "invalid task_id: contains path traversal"},
                      IdCase{"nul", std::string("a\0b", 3), "invalid task_id: contains null byte"},
                      IdCase{"blank_inside", "task 1", ""}, IdCase{"single_dot_inside", "a.b", ""}),
    [](const auto& info) { return info.param.name; });

TEST(TaskStoreIds, EveryOperationRefusesABadIdBeforeTouchingAFile) {
  TestDir dir;
  JsonlTaskStore store(dir.path() / "root");
  const TaskId bad{"."};
  EXPECT_EQ(store.remove(bad).error().message, "invalid task_id: contains path traversal");
  EXPECT_FALSE(store.save_workflow_state(bad, started_at(1)));
  EXPECT_FALSE(store.save_checkpoint(bad, checkpoint(0)));
  EXPECT_FALSE(store.save_event_wait(bad, json::Value()));
  EXPECT_FALSE(store.load_workflow_state(bad));
  EXPECT_FALSE(store.list_checkpoints(TaskId{"../x"}));
  EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

TEST(TaskStoreFiles, WritesCompactDocumentsPrivatelyAndReadsThemBack) {
  TestDir dir;
  const fs::path root = dir.path() / "deep" / "root";
  JsonlTaskStore store(root);
  const fs::path task_dir = root / kTask.value;

  EXPECT_EQ(store.load_workflow_state(kTask).value(), std::nullopt);
  EXPECT_EQ(store.load_workflow(kTask).value(), std::nullopt);
  EXPECT_EQ(store.load_event_wait(kTask).value(), std::nullopt);
  EXPECT_TRUE(store.list_checkpoints(kTask).value().empty());

  const WorkflowState state = started_at(5);
  Workflow definition;
  definition.entry_step = "a";
  ASSERT_TRUE(store.save_workflow_state(kTask, state));
  ASSERT_TRUE(store.save_workflow(kTask, definition));
  ASSERT_TRUE(store.save_checkpoint(kTask, checkpoint(0)));
  ASSERT_TRUE(store.save_checkpoint(kTask, checkpoint(1, "second")));
  ASSERT_TRUE(store.save_event_wait(kTask, json::Value{{"review_id", "r1"}}));

  EXPECT_EQ(read_file(task_dir / "workflow.json"), json::to_text(state));
  EXPECT_EQ(read_file(task_dir / "plan.json"), tessel_runtime::workflow::write_workflow(definition));
  EXPECT_TRUE(read_file(task_dir / "plan.json").ends_with("}"));
  EXPECT_EQ(read_file(task_dir / "checkpoints.jsonl"),
            json::to_text(checkpoint(0)) + "\n" + json::to_text(checkpoint(1, "second")) + "\n");
  const std::string wait = read_file(task_dir / "event_wait.json");
  EXPECT_TRUE(wait.starts_with(R"({"descriptor":{"review_id":"r1"},"saved_at":")")) << wait;
  EXPECT_TRUE(wait.ends_with(R"(Z"})")) << wait;

  EXPECT_EQ(store.load_workflow_state(kTask).value(), state);
  EXPECT_EQ(store.load_workflow(kTask).value(), definition);
  EXPECT_EQ(store.load_event_wait(kTask).value()->descriptor, (json::Value{{"review_id", "r1"}}));
  EXPECT_EQ(seqs(store.list_checkpoints(kTask).value()), (std::vector<std::uint64_t>{0, 1}));

  for (const fs::path& made : {dir.path() / "deep", root, task_dir}) EXPECT_EQ(mode_of(made), 0700u) << made;
  for (const char* name : {"workflow.json", "plan.json", "checkpoints.jsonl", "event_wait.json"}) {
    EXPECT_EQ(mode_of(task_dir / name), 0600u) << name;
  }
  // Nothing but the four documents: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(task_dir), fs::directory_iterator()), 4);

  ASSERT_TRUE(store.clear_event_wait(kTask));
  EXPECT_TRUE(store.clear_event_wait(kTask));
  EXPECT_FALSE(fs::exists(task_dir / "event_wait.json"));

  ASSERT_TRUE(store.remove(kTask));
  EXPECT_TRUE(store.remove(kTask));
  EXPECT_FALSE(fs::exists(task_dir));
  EXPECT_EQ(store.load_workflow_state(kTask).value(), std::nullopt);
  EXPECT_TRUE(store.list_tasks().value().empty());
  // A write after the removal starts the task afresh, listed once its definition is there too.
  ASSERT_TRUE(store.save_workflow_state(kTask, state));
  EXPECT_TRUE(store.list_tasks().value().empty());
  ASSERT_TRUE(store.save_workflow(kTask, definition));
  EXPECT_EQ(store.list_tasks().value().size(), 1u);
}

TEST(TaskStoreFiles, ReadFailuresCarryTheReadersText) {
  TestDir dir;
  JsonlTaskStore store(dir.path());
  fs::create_directory(dir.path() / kTask.value);
  write_file(dir.path() / kTask.value / "workflow.json", R"({"status":"idle"})");
  write_file(dir.path() / kTask.value / "event_wait.json", R"({"descriptor":1})");
  EXPECT_EQ(store.load_workflow_state(kTask).error().message, "missing field `current_step` at line 1 column 17");
  EXPECT_EQ(store.load_event_wait(kTask).error().message, "missing field `saved_at` at line 1 column 16");
}

TEST(TaskListing, SkipsWhatIsNoReadableTaskAndPutsNewestFirst) {
  TestDir dir;
  const fs::path root = dir.path() / "tasks";
  JsonlTaskStore store(root);
  EXPECT_TRUE(store.list_tasks().value().empty());  // no root yet

  WorkflowState finished = started_at(200, "b");
  finished.status = WorkflowStatus::Succeeded;
  finished.ended_at = platform::UtcDateTime::from_unix(300);
  finished.reason = "done";
  finished.planned_by = TaskId{"task-0"};
  finished.step_history.resize(2);
  Workflow definition;
  definition.entry_step = "a";
  for (const auto& [id, state] : {std::pair("old", started_at(100)), std::pair("never-1", started_at(std::nullopt)),
                                  std::pair("new", finished), std::pair("never-2", started_at(std::nullopt))}) {
    ASSERT_TRUE(store.save_workflow_state(TaskId{id}, state));
    ASSERT_TRUE(store.save_workflow(TaskId{id}, definition));
  }
  // A state without the definition is no task that restore could take up again.
  ASSERT_TRUE(store.save_workflow_state(TaskId{"no-definition"}, started_at(400)));
  fs::create_directory(root / "definition-is-a-directory");
  write_file(root / "definition-is-a-directory" / "workflow.json", json::to_text(started_at(400)));
  fs::create_directory(root / "definition-is-a-directory" / "plan.json");

  write_file(root / "plain-file", json::to_text(started_at(500)));
  fs::create_directory(root / "a..b");
  write_file(root / "a..b" / "workflow.json", json::to_text(started_at(500)));
  fs::create_directory(root / "no-state");
  fs::create_directory(root / "damaged");
  write_file(root / "damaged" / "workflow.json", R"({"status":"idle")");
  // A state that is no regular file is skipped, not waited on (a FIFO) or read without end.
  fs::create_directory(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / "workflow.json").c_str(), 0600), 0);
  fs::create_directory(root / "device");
  fs::create_symlink("/dev/zero", root / "device" / "workflow.json");

  const std::vector<TaskSummary> rows = store.list_tasks().value();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (TaskSummary{"new", WorkflowStatus::Succeeded, "b", 2, platform::UtcDateTime::from_unix(200),
                                  platform::UtcDateTime::from_unix(300), "done", TaskId{"task-0"}}));
  EXPECT_EQ(rows[1].task_id, "old");
  EXPECT_EQ(rows[1].step_count, 0u);
  EXPECT_FALSE(rows[2].started_at);
  EXPECT_FALSE(rows[3].started_at);
  EXPECT_TRUE(rows[2].task_id.starts_with("never-") && rows[3].task_id.starts_with("never-"));
}

struct CheckpointFileCase {
  std::string name;
  std::string contents;
  std::vector<std::uint64_t> listed;  // when the listing succeeds
  std::string error;                  // else its text
};
void PrintTo(const CheckpointFileCase& c, std::ostream* out) { *out << c.name; }

class CheckpointFile : public ::testing::TestWithParam<CheckpointFileCase> {};

TEST_P(CheckpointFile, ListsWhatItCanTrust) {
  const CheckpointFileCase& c = GetParam();
  TestDir dir;
  fs::create_directory(dir.path() / kTask.value);
  write_file(dir.path() / kTask.value / "checkpoints.jsonl", c.contents);
  auto listed = JsonlTaskStore(dir.path()).list_checkpoints(kTask);
  if (c.error.empty()) {
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(seqs(*listed), c.listed);
  } else {
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, c.error);
  }
}

const std::string kLine0 = json::to_text(checkpoint(0));
const std::string kLine1 = json::to_text(checkpoint(1));

INSTANTIATE_TEST_SUITE_P(
    Files, CheckpointFile,
    ::testing::Values(
        CheckpointFileCase{"blank_lines_between", "\n" + kLine0 + "\n\n\r\n" + kLine1 + "\n", {0, 1}, ""},
        CheckpointFileCase{"last_record_without_line_feed", kLine0 + "\n" + kLine1, {0, 1}, ""},
        CheckpointFileCase{"torn_tail", kLine0 + "\n" + kLine1.substr(0, 20), {0}, ""},
        CheckpointFileCase{"torn_inside_a_character", kLine0 + "\n{\"seq\":1,\"description\":\"\xe4\xb8", {0}, ""},
        CheckpointFileCase{"line_of_spaces", kLine0 + "\n   \n" + kLine1 + "\n", {},
                           "EOF while parsing a value at line 1 column 3"},
        CheckpointFileCase{"broken_line_with_line_feed", kLine0.substr(0, 20) + "\n" + kLine1 + "\n", {},
                           "EOF while parsing a value at line 1 column 20"},
        CheckpointFileCase{"not_utf8", kLine0 + "\n\xff\n", {}, "stream did not contain valid UTF-8"}),
    [](const auto& info) { return info.param.name; });

TEST(CheckpointAppend, CutsATornTailAndEndsAWholeRecordFirst) {
  TestDir dir;
  JsonlTaskStore store(dir.path());
  const fs::path file = dir.path() / kTask.value / "checkpoints.jsonl";
  fs::create_directory(dir.path() / kTask.value);

  write_file(file, kLine0 + "\n" + kLine1.substr(0, 25));
  ASSERT_TRUE(store.save_checkpoint(kTask, checkpoint(1)));
  EXPECT_EQ(read_file(file), kLine0 + "\n" + kLine1 + "\n");

  write_file(file, kLine0 + "\n" + kLine1);
  ASSERT_TRUE(store.save_checkpoint(kTask, checkpoint(2)));
  EXPECT_EQ(read_file(file), kLine0 + "\n" + kLine1 + "\n" + json::to_text(checkpoint(2)) + "\n");

  write_file(file, "{\"se");
  ASSERT_TRUE(store.save_checkpoint(kTask, checkpoint(0)));
  EXPECT_EQ(read_file(file), kLine0 + "\n");
}

TEST(TaskStoreIdentity, SharesTheFilesOfAStoreOverItsRootByAnyPath) {
  TestDir dir;
  fs::create_directory(dir.path() / "root");
  fs::create_directory(dir.path() / "other");
  fs::create_directory_symlink(dir.path() / "root", dir.path() / "link");
  const JsonlTaskStore root(dir.path() / "root");
  const auto same = [&](const fs::path& a, const fs::path& b) {
    return JsonlTaskStore(dir.path() / a).same_files_as(JsonlTaskStore(dir.path() / b));
  };
  EXPECT_TRUE(root.same_files_as(root));
  EXPECT_TRUE(same("root", "link"));
  EXPECT_TRUE(same("root", "other/../root/"));
  EXPECT_FALSE(same("root", "other"));
  // Roots not made yet, by their paths.
  EXPECT_TRUE(same("link/new", "root/new"));
  EXPECT_FALSE(same("root/new", "root/newer"));
  EXPECT_FALSE(same("root", "root/new"));
}

// A store is the directory where it first read or wrote: renamed, that directory still holds its
// files, and whatever its old path names since does not.
TEST(TaskStoreIdentity, StaysTheDirectoryItReadOrWroteInWhenThatIsRenamed) {
  TestDir dir;
  fs::create_directory(dir.path() / "root");
  JsonlTaskStore found(dir.path() / "root");
  ASSERT_TRUE(found.load_workflow_state(kTask));
  JsonlTaskStore made(dir.path() / "later");
  ASSERT_TRUE(made.save_workflow_state(kTask, started_at(1, "x")));
  fs::rename(dir.path() / "root", dir.path() / "moved");
  fs::rename(dir.path() / "later", dir.path() / "later-moved");
  EXPECT_TRUE(found.same_files_as(JsonlTaskStore(dir.path() / "moved")));
  EXPECT_TRUE(made.same_files_as(JsonlTaskStore(dir.path() / "later-moved")));
  EXPECT_FALSE(found.same_files_as(JsonlTaskStore(dir.path() / "root")));
  fs::create_directory(dir.path() / "root");
  EXPECT_FALSE(found.same_files_as(JsonlTaskStore(dir.path() / "root")));
  EXPECT_TRUE(JsonlTaskStore(dir.path() / "root").same_files_as(JsonlTaskStore(dir.path() / "root")));
}

// Removes the directory `removed` and makes new directories under `parent` until the file system
// gives one its inode number: that one, none when it gave another to each of a hundred.
std::optional<fs::path> removed_and_given_again(const fs::path& removed, const fs::path& parent) {
  struct stat was {};
  if (::stat(removed.c_str(), &was) != 0) return std::nullopt;
  fs::remove_all(removed);
  for (int n = 0; n < 100; ++n) {
    const fs::path made = parent / ("new-" + std::to_string(n));
    struct stat info {};
    if (!fs::create_directory(made) || ::stat(made.c_str(), &info) != 0) return std::nullopt;
    if (info.st_ino == was.st_ino && info.st_dev == was.st_dev) return made;
  }
  return std::nullopt;
}

// The inode number of a removed store's root, which the file system may give the next directory
// made, names no store: a new directory given it holds none of the removed store's files.
TEST(TaskStoreIdentity, ANewDirectoryGivenARemovedStoresInodeNumberIsAnotherStore) {
  TestDir dir;
  JsonlTaskStore removed(dir.path() / "root");
  ASSERT_TRUE(removed.save_workflow_state(kTask, started_at(1)));
  const std::optional<fs::path> given = removed_and_given_again(dir.path() / "root", dir.path());
  if (!given) GTEST_SKIP() << "the file system gave no new directory the removed root's inode number";
  JsonlTaskStore fresh(*given);
  EXPECT_FALSE(removed.same_files_as(fresh));
  ASSERT_TRUE(fresh.save_workflow_state(kTask, started_at(2)));
  EXPECT_FALSE(removed.same_files_as(fresh));
  EXPECT_TRUE(fresh.same_files_as(JsonlTaskStore(*given)));
}

// A root that holds no identity (one made by a store of before, or by hand) is given one by the
// first store that reads or writes there, and a store given it keeps its tasks, renamed too; of
// stores giving one at once, each takes the one that won, and no file of theirs is left besides.
TEST(TaskStoreIdentity, ARootWithoutIdentityIsGivenOneThatEveryStoreThereTakes) {
  TestDir dir;
  const fs::path root = dir.path() / "root";
  ASSERT_TRUE(JsonlTaskStore(root).save_workflow_state(kTask, started_at(1)));
  constexpr int kStores = 8;
  for (int round = 0; round < 20; ++round) {
    fs::remove(root / "..store-id");
    std::vector<std::unique_ptr<JsonlTaskStore>> stores;
    for (int n = 0; n < kStores; ++n) stores.push_back(std::make_unique<JsonlTaskStore>(root));
    std::atomic<int> ready = 0;
    std::vector<std::thread> readers;
    for (auto& store : stores) {
      readers.emplace_back([&, reader = store.get()] {
        ++ready;
        while (ready.load() < kStores) std::this_thread::yield();
        auto read = reader->load_workflow_state(kTask);
        EXPECT_TRUE(read && *read && (*read)->started_at == started_at(1).started_at);
      });
    }
    for (auto& reader : readers) reader.join();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    ASSERT_EQ(names, (std::vector<std::string>{"..store-id", kTask.value})) << "round " << round;
    for (auto& store : stores) EXPECT_TRUE(store->same_files_as(*stores.front())) << "round " << round;
  }
  JsonlTaskStore kept(root);
  ASSERT_TRUE(kept.load_workflow_state(kTask));
  fs::rename(root, dir.path() / "moved");
  EXPECT_TRUE(kept.same_files_as(JsonlTaskStore(dir.path() / "moved")));
  auto read = JsonlTaskStore(dir.path() / "moved").load_workflow_state(kTask);
  ASSERT_TRUE(read && *read);
}

// A copy of a store's root carries its identity file along, and is another store all the same:
// every store over the copy (or the copy renamed) finds one identity for it, a copy of the copy
// another, and the copy's file is left as it was. The original keeps its identity.
TEST(TaskStoreIdentity, ACopyOfARootWithItsIdentityFileIsAnotherStore) {
  TestDir dir;
  const fs::path original = dir.path() / "original";
  JsonlTaskStore first(original);
  ASSERT_TRUE(first.save_workflow_state(kTask, started_at(1)));
  const std::string carried = read_file(original / "..store-id");
  fs::copy(original, dir.path() / "copy", fs::copy_options::recursive);
  fs::copy(dir.path() / "copy", dir.path() / "copy-of-copy", fs::copy_options::recursive);
  JsonlTaskStore copy(dir.path() / "copy");
  ASSERT_TRUE(copy.load_workflow_state(kTask));
  EXPECT_FALSE(first.same_files_as(copy));
  EXPECT_FALSE(first.same_files_as(JsonlTaskStore(dir.path() / "copy")));
  EXPECT_EQ(read_file(dir.path() / "copy" / "..store-id"), carried);
  EXPECT_TRUE(copy.same_files_as(JsonlTaskStore(dir.path() / "copy")));
  JsonlTaskStore copy_of_copy(dir.path() / "copy-of-copy");
  ASSERT_TRUE(copy_of_copy.load_workflow_state(kTask));
  EXPECT_FALSE(copy_of_copy.same_files_as(copy));
  EXPECT_FALSE(copy_of_copy.same_files_as(first));
  fs::rename(dir.path() / "copy", dir.path() / "copy-moved");
  EXPECT_TRUE(copy.same_files_as(JsonlTaskStore(dir.path() / "copy-moved")));
  EXPECT_TRUE(first.same_files_as(JsonlTaskStore(original)));
}

// A backup of a removed store's root put back into a new directory that the file system gave the
// removed root's inode number is a copy too, not the store it was taken of.
TEST(TaskStoreIdentity, ABackupPutBackUnderTheRemovedRootsInodeNumberIsAnotherStore) {
  TestDir dir;
  const fs::path original = dir.path() / "original";
  JsonlTaskStore first(original);
  ASSERT_TRUE(first.save_workflow_state(kTask, started_at(1)));
  const std::string backup = read_file(original / "..store-id");
  const std::optional<fs::path> given = removed_and_given_again(original, dir.path());
  if (!given) GTEST_SKIP() << "the file system gave no new directory the removed root's inode number";
  struct statx born {};
  ASSERT_EQ(::statx(AT_FDCWD, given->c_str(), 0, STATX_BTIME, &born), 0);
  if ((born.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "the file system keeps no birth time";
  write_file(*given / "..store-id", backup);
  EXPECT_FALSE(first.same_files_as(JsonlTaskStore(*given)));
}

// An identity file of before holds the identity alone: it is the root's identity still, and the
// first store that reads or writes there makes it name the root, so that a copy made after is known.
TEST(TaskStoreIdentity, AnIdentityFileOfBeforeIsReadAndMadeToNameItsRoot) {
  TestDir dir;
  const fs::path root = dir.path() / "root";
  ASSERT_TRUE(JsonlTaskStore(root).save_workflow_state(kTask, started_at(1)));
  const std::string identity = "0b5e6f4c-61d4-4f7e-9a51-3c2d1e0f9a8b";
  for (const std::string& written : {identity, identity + "\n"}) {
    write_file(root / "..store-id", written);
    JsonlTaskStore store(root);
    ASSERT_TRUE(store.load_workflow_state(kTask));
    EXPECT_EQ(store.files().directory, identity);
    const std::string now = read_file(root / "..store-id");
    EXPECT_TRUE(now.starts_with(identity + "\n") && now.size() > identity.size() + 1) << now;
    fs::copy(root, dir.path() / "copy", fs::copy_options::recursive);
    EXPECT_FALSE(store.same_files_as(JsonlTaskStore(dir.path() / "copy")));
    fs::remove_all(dir.path() / "copy");
  }
}

// Where no identity can be read there (its file is a directory or a FIFO, which is not waited on,
// or holds none), a store is its path, and leaves that file as it is.
TEST(TaskStoreIdentity, ARootWhoseIdentityDoesNotReadIsItsPath) {
  TestDir dir;
  fs::create_directories(dir.path() / "dir" / "..store-id");
  fs::create_directory(dir.path() / "fifo");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo" / "..store-id").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "text");
  write_file(dir.path() / "text" / "..store-id", "not an identity");
  for (const char* name : {"dir", "fifo", "text"}) {
    JsonlTaskStore store(dir.path() / name);
    ASSERT_TRUE(store.save_workflow_state(kTask, started_at(1))) << name;
    const auto kind = fs::symlink_status(dir.path() / name / "..store-id").type();
    EXPECT_EQ(kind, name == std::string("dir")    ? fs::file_type::directory
                    : name == std::string("fifo") ? fs::file_type::fifo
                                                  : fs::file_type::regular) << name;
    if (name == std::string("text")) {
      EXPECT_EQ(read_file(dir.path() / name / "..store-id"), "not an identity");
    }
    EXPECT_TRUE(store.same_files_as(JsonlTaskStore(dir.path() / name))) << name;
    fs::rename(dir.path() / name, dir.path() / "moved");
    EXPECT_FALSE(store.same_files_as(JsonlTaskStore(dir.path() / "moved"))) << name;
    fs::remove_all(dir.path() / "moved");
  }
}

// What is kept per store is found for a store over the same directory by any path, else at the
// path of the store it was kept for, whatever stands there now; a directory kept for once is found
// by its identity after another took its path.
TEST(TaskStoreIdentity, ATableOfStoresFindsByDirectoryThenByPath) {
  using tessel_runtime::lifecycle::StoreFiles;
  tessel_runtime::lifecycle::StoreTable<int> table;
  table.put(StoreFiles{"a", "/p"}, 1);
  EXPECT_EQ(table.take(StoreFiles{"b", "/q"}), std::nullopt);
  EXPECT_EQ(table.take(StoreFiles{"a", "/moved"}), 1);
  EXPECT_TRUE(table.empty());
  table.put(StoreFiles{"a", "/p"}, 1);
  EXPECT_EQ(table.take(StoreFiles{"", "/p"}), 1);
  table.put(StoreFiles{"a", "/p"}, 1);
  table.put(StoreFiles{"b", "/p"}, 2);  // another directory at the path since
  table.put(StoreFiles{"", "/r"}, 3);
  table.put(StoreFiles{"c", "/r"}, 4);  // in place of the one known by its path alone
  EXPECT_EQ(table.take(StoreFiles{"", "/p"}), 2);
  EXPECT_EQ(table.take(StoreFiles{"a", "/elsewhere"}), 1);
  EXPECT_EQ(table.take(StoreFiles{"", "/r"}), 4);
  EXPECT_TRUE(table.empty());
  table.put(StoreFiles{"a", "/p"}, 1);
  table.put(StoreFiles{"a", "/moved"}, 5);  // the same directory, known anew
  EXPECT_EQ(table.take(StoreFiles{"", "/p"}), std::nullopt);
  EXPECT_EQ(table.take(StoreFiles{"a", "/x"}), 5);
  EXPECT_TRUE(table.empty());
}

TEST(TaskStoreConcurrency, TwoStoresSavingOneTaskNeverPublishAMixedDocument) {
  TestDir dir;
  JsonlTaskStore first(dir.path());
  JsonlTaskStore second(dir.path());
  // Documents large enough that a mixed write would show.
  WorkflowState left = started_at(1, std::string(200'000, 'l'));
  WorkflowState right = started_at(2, std::string(300'000, 'r'));
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  auto writer = [&](JsonlTaskStore& store, const WorkflowState& state) {
    for (int i = 0; i < 40; ++i) {
      if (!store.save_workflow_state(kTask, state)) ++failures;
    }
  };
  std::thread a(writer, std::ref(first), std::cref(left));
  std::thread b(writer, std::ref(second), std::cref(right));
  std::thread reader([&] {
    while (!stop) {
      auto read = first.load_workflow_state(kTask);
      if (!read) {
        ++failures;
      } else if (*read && **read != left && **read != right) {
        ++failures;
      }
    }
  });
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  const auto last = first.load_workflow_state(kTask).value();
  EXPECT_TRUE(last == left || last == right);
}

// What a hand does to the files of a held task while its run goes on.
struct Tampering {
  std::string name;
  std::function<void(const fs::path& root)> first;
  // Done after the holder's next write has confirmed its hold; none when the first already ended
  // the hold (the write then fails with `ended` and brings back nothing).
  std::function<void(const fs::path& root)> second;
  std::string ended;
};
void PrintTo(const Tampering& c, std::ostream* out) { *out << c.name; }

fs::path task_lock_of(const fs::path& root) { return root / kTask.value / "run.lock"; }
fs::path root_lock_of(const fs::path& root) { return root / "..run-locks" / kTask.value; }
void replace_by_a_new_file(const fs::path& path) {
  write_file(path.parent_path() / "fresh", "");
  fs::rename(path.parent_path() / "fresh", path);
}

// The task saved through `store` and held there for a run.
std::optional<tessel_runtime::lifecycle::RunHold> held_task(JsonlTaskStore& store) {
  EXPECT_TRUE(store.save_workflow_state(kTask, started_at(1)));
  return store.hold_run(kTask).value();
}

// A runner in another process: a forked child takes the task's hold through a store of its own,
// and keeps it until this object goes.
class RunnerElsewhere {
 public:
  explicit RunnerElsewhere(const fs::path& root) {
    int to_test[2];
    int to_child[2];
    EXPECT_EQ(::pipe2(to_test, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    child_ = ::fork();
    if (child_ == 0) {
      auto hold = JsonlTaskStore(root).hold_run(kTask);
      char byte = !hold ? 'e' : *hold ? 'h' : 'r';
      if (::write(to_test[1], &byte, 1) != 1) ::_exit(2);
      ::close(to_child[1]);
      (void)::read(to_child[0], &byte, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(to_test[1]);
    ::close(to_child[0]);
    let_go_ = to_child[1];
    char byte = 0;
    EXPECT_EQ(::read(to_test[0], &byte, 1), 1);
    ::close(to_test[0]);
    EXPECT_NE(byte, 'e') << "the other process's hold failed";
    held_ = byte == 'h';
  }
  ~RunnerElsewhere() {
    ::close(let_go_);
    int status = -1;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RunnerElsewhere(const RunnerElsewhere&) = delete;
  RunnerElsewhere& operator=(const RunnerElsewhere&) = delete;

  bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  int let_go_ = -1;
  bool held_ = false;
};

// Whether a runner in another process could take the task now.
bool taken_elsewhere(const fs::path& root) { return RunnerElsewhere(root).held(); }

class HeldTask : public ::testing::TestWithParam<Tampering> {};

// Another process finds the task held after every tampering; the holder's write confirms its hold
// and takes again the lock whose file went, so that the other one may go next. A task directory
// removed and made again is no longer the task held: the write fails.
TEST_P(HeldTask, StaysHeldWhileItsLockFilesAreTakenAway) {
  const Tampering& c = GetParam();
  TestDir dir;
  const fs::path root = dir.path();
  JsonlTaskStore holder(root);
  auto hold = held_task(holder);
  ASSERT_TRUE(hold);
  c.first(root);
  EXPECT_FALSE(taken_elsewhere(root)) << "after the first tampering";
  auto confirmed = holder.confirm_hold(kTask, *hold);
  if (!c.second) {
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error().message, c.ended + (root / kTask.value).string());
    EXPECT_FALSE(taken_elsewhere(root)) << "while the ended hold lives";
    hold.reset();
    EXPECT_TRUE(taken_elsewhere(root));
    return;
  }
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(*confirmed, HoldCheck::Kept);
  c.second(root);
  EXPECT_FALSE(taken_elsewhere(root)) << "after the second tampering";
  confirmed = holder.confirm_hold(kTask, *hold);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(*confirmed, HoldCheck::Kept);
  hold.reset();
  EXPECT_TRUE(taken_elsewhere(root)) << "once the holder let go";
}

INSTANTIATE_TEST_SUITE_P(
    Tamperings, HeldTask,
    ::testing::Values(
        Tampering{"TaskLockUnlinkedThenRootLockUnlinked", [](const fs::path& r) { fs::remove(task_lock_of(r)); },
                  [](const fs::path& r) { fs::remove(root_lock_of(r)); }, ""},
        Tampering{"TaskLockRenamedThenRootLockReplaced",
                  [](const fs::path& r) { fs::rename(task_lock_of(r), r / "old.lock"); },
                  [](const fs::path& r) { replace_by_a_new_file(root_lock_of(r)); }, ""},
        Tampering{"TaskLockReplacedThenRootLocksRemoved",
                  [](const fs::path& r) { replace_by_a_new_file(task_lock_of(r)); },
                  [](const fs::path& r) { fs::remove_all(r / "..run-locks"); }, ""},
        Tampering{"RootLocksRemovedThenTaskLockUnlinked", [](const fs::path& r) { fs::remove_all(r / "..run-locks"); },
                  [](const fs::path& r) { fs::remove(task_lock_of(r)); }, ""},
        Tampering{"TaskDirectoryMadeAgain",
                  [](const fs::path& r) {
                    fs::remove_all(r / kTask.value);
                    fs::create_directory(r / kTask.value);
                  },
                  nullptr, "task directory was removed or replaced while a run held the task: "}),
    [](const auto& info) { return info.param.name; });

void remove_both_lock_files(const fs::path& root) {
  ASSERT_TRUE(fs::remove(task_lock_of(root)));
  ASSERT_TRUE(fs::remove(root_lock_of(root)));
}

// Both lock files of a held task taken away: the holder's process still holds the task, so that a
// store there (through another path to the same directory, too) is refused the hold and the
// removal, making no lock file (nor the task's directory, once that is removed), until the hold
// goes. Another process finds nothing held and takes
// new files: the holder's next write fails while it holds them and, once it has let go, takes them
// again and says so, as a run may have been made meanwhile; they keep other processes out again.
TEST(HeldTaskWithoutLockFiles, IsHeldInItsProcessAndTakenAgainOnlyOnceFree) {
  TestDir dir;
  const fs::path root = dir.path() / "tasks";
  JsonlTaskStore holder(root);
  auto hold = held_task(holder);
  ASSERT_TRUE(hold);
  fs::create_directory_symlink(root, dir.path() / "link");
  JsonlTaskStore other(dir.path() / "link");
  remove_both_lock_files(root);
  EXPECT_EQ(other.hold_run(kTask).value(), std::nullopt);
  EXPECT_EQ(JsonlTaskStore(root).hold_run(kTask).value(), std::nullopt);
  auto removal = other.remove(kTask);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().message, "task is already running");
  EXPECT_FALSE(fs::exists(task_lock_of(root))) << "a new lock file beside the held one";
  EXPECT_FALSE(fs::exists(root_lock_of(root))) << "a new lock file beside the held one";
  {
    RunnerElsewhere runner(root);
    ASSERT_TRUE(runner.held());
    auto confirmed = holder.confirm_hold(kTask, *hold);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error().message,
              "the lock files of the task were taken away while a run held it, and another run holds it now: " +
                  (root / kTask.value).string());
  }
  auto confirmed = holder.confirm_hold(kTask, *hold);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(*confirmed, HoldCheck::TakenAgain);
  confirmed = holder.confirm_hold(kTask, *hold);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(*confirmed, HoldCheck::Kept);
  EXPECT_FALSE(taken_elsewhere(root));
  // Nor is the task's directory, removed now, made again by a hold refused there.
  fs::remove_all(root / kTask.value);
  EXPECT_EQ(other.hold_run(kTask).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(root / kTask.value));
  hold.reset();
  EXPECT_TRUE(other.hold_run(kTask).value());
}

// Threads of one process, each through a store of its own, take and give back the hold of one task
// over and over while another thread removes both lock files again and again: never two holders
// at once.
TEST(HeldTaskWithoutLockFiles, HasOneHolderAtATimeInItsProcessWhileTheFilesGo) {
  TestDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(JsonlTaskStore(root).save_workflow_state(kTask, started_at(1)));
  std::atomic<bool> done = false;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> holds = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      JsonlTaskStore own(root);
      while (!done) {
        auto hold = own.hold_run(kTask);
        if (!hold || !*hold) continue;
        ++holds;
        if (++inside > 1) ++overlaps;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      std::error_code ignored;
      fs::remove(task_lock_of(root), ignored);
      fs::remove(root_lock_of(root), ignored);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(holds, 0);
}

// A forked child holds none of the tasks of its parent, as it holds none of their locks: with the
// lock files taken away it takes such a task as any other process would, and the hold it inherited
// lets go of nothing of its own.
TEST(HeldTaskWithoutLockFiles, AForkedChildHoldsNoneOfItsParentsTasks) {
  TestDir dir;
  const fs::path root = dir.path();
  JsonlTaskStore store(root);
  auto hold = held_task(store);
  ASSERT_TRUE(hold);
  const std::string found = testing_support::in_forked_child([&]() -> std::string {
    if (!fs::remove(task_lock_of(root)) || !fs::remove(root_lock_of(root))) return "lock files not removed";
    auto own = store.hold_run(kTask);
    if (!own || !*own) return "refused a task its parent holds";
    hold.reset();
    auto again = JsonlTaskStore(root).hold_run(kTask);
    if (!again || *again) return "its own hold went with the inherited one";
    return "ok";
  });
  EXPECT_EQ(found, "ok");
}

// Forks from two threads at once while a third takes and gives back a task's hold over and over,
// for a run and for a change in turn: no child waits for the table of held tasks, or for the lock
// of the task's directory, and each takes a task of its own, and the task of the third thread for
// a change once that thread's hold is no longer its parent's. The sanitizers skip this, as the
// other tests of forks beside threads: the address sanitizer's allocator is not held across fork.
TEST(HeldTaskWithoutLockFiles, ForksAtEveryMomentOfHoldingAndLettingGo) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  TestDir dir;
  const fs::path root = dir.path();
  JsonlTaskStore store(root);
  std::atomic<bool> done = false;
  std::atomic<int> failed = 0;
  std::thread churn([&] {
    for (bool run = true; !done; run = !run) {
      if (!store.hold(kTask, {run ? HoldPurpose::Run : HoldPurpose::Change, false})) ++failed;
    }
  });
  auto fork_children = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string found = testing_support::in_forked_child([&]() -> std::string {
        auto own = JsonlTaskStore(root).hold_run(TaskId{"child-" + std::to_string(::getpid())});
        if (!own || !*own) return "not held";
        // The parent's hold of the task ends with the parent's next turn; the child waits for no
        // lock the fork copied.
        for (;;) {
          auto change = JsonlTaskStore(root).hold(kTask, {HoldPurpose::Change, true});
          if (!change) return change.error().message;
          if (change->hold) return "held";
        }
      });
      if (found != "held") ++failed;
    }
  };
  std::thread forker([&] { fork_children(50); });
  fork_children(50);
  forker.join();
  done = true;
  churn.join();
  EXPECT_EQ(failed, 0);
}

// The store's removal of a task waits for a change under way before it takes the task's lock of
// the store, which the change's writes take: writes of the change that come while the removal
// waits are made, and the task is removed once the change has let go, rather than each waiting
// for the other until the removal gives up after 60 s.
TEST(HeldTaskRemoval, WaitsForAChangeWhoseWritesComeMeanwhile) {
  TestDir dir;
  JsonlTaskStore store(dir.path());
  ASSERT_TRUE(store.save_workflow_state(kTask, started_at(1)));
  auto change = store.hold(kTask, HoldRequest{HoldPurpose::Change, true});
  ASSERT_TRUE(change && change->hold);
  std::atomic<bool> let_go = false;
  bool removed_after_let_go = false;
  tessel_runtime::lifecycle::StoreResult<void> removed;
  std::thread remover([&] {
    removed = store.remove(kTask);
    removed_after_let_go = let_go;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(store.save_checkpoint(kTask, checkpoint(0)).value(), 0u);
  EXPECT_TRUE(store.save_workflow_state(kTask, started_at(2)));
  let_go = true;
  change->hold.reset();
  remover.join();
  EXPECT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(removed_after_let_go);
  EXPECT_FALSE(fs::exists(dir.path() / kTask.value));
}

// A held task is not removed (nor held again as a task the store holds); once its run has let go,
// the removal takes its lock beside the task directories with it. A hold of the task as one the
// store held then finds it gone and makes nothing, not even a lock file, where a run's hold makes
// the task anew.
TEST(HeldTaskRemoval, IsRefusedWhileARunHoldsIt) {
  TestDir dir;
  JsonlTaskStore store(dir.path());
  JsonlTaskStore other(dir.path());
  ASSERT_TRUE(store.save_workflow_state(kTask, started_at(1)));
  auto hold = other.hold_run(kTask).value();
  ASSERT_TRUE(hold);
  auto refused = store.remove(kTask);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "task is already running");
  EXPECT_TRUE(store.load_workflow_state(kTask).value());
  const auto busy = store.hold_stored(kTask).value();
  EXPECT_FALSE(busy.hold || busy.gone);
  hold.reset();
  ASSERT_TRUE(store.remove(kTask));
  EXPECT_FALSE(fs::exists(dir.path() / kTask.value));
  EXPECT_FALSE(fs::exists(root_lock_of(dir.path())));
  const auto gone = other.hold_stored(kTask).value();
  EXPECT_TRUE(gone.gone && !gone.hold);
  EXPECT_FALSE(fs::exists(dir.path() / kTask.value) || fs::exists(root_lock_of(dir.path())));
  EXPECT_TRUE(other.hold_run(kTask).value());
  EXPECT_TRUE(fs::exists(task_lock_of(dir.path())));
}


// Each store numbers a checkpoint after the highest number the file holds when the one it is given
// is not above it, and says which number it saved; a torn tail or a whole last record without its
// line feed is read as the file's end is.
TEST(CheckpointAppend, NumbersAfterTheHighestTheFileHolds) {
  TestDir dir;
  JsonlTaskStore first(dir.path());
  JsonlTaskStore second(dir.path());
  EXPECT_EQ(first.save_checkpoint(kTask, checkpoint(0)).value(), 0u);
  EXPECT_EQ(second.save_checkpoint(kTask, checkpoint(0)).value(), 1u);
  EXPECT_EQ(first.save_checkpoint(kTask, checkpoint(1)).value(), 2u);
  EXPECT_EQ(second.save_checkpoint(kTask, checkpoint(7)).value(), 7u);
  const fs::path file = dir.path() / kTask.value / "checkpoints.jsonl";
  write_file(file, read_file(file) + "\n\n");
  EXPECT_EQ(first.save_checkpoint(kTask, checkpoint(3)).value(), 8u);
  write_file(file, read_file(file) + json::to_text(checkpoint(20)));
  EXPECT_EQ(first.save_checkpoint(kTask, checkpoint(3)).value(), 21u);
  write_file(file, read_file(file) + json::to_text(checkpoint(30)).substr(0, 9));
  EXPECT_EQ(second.save_checkpoint(kTask, checkpoint(3)).value(), 22u);
  EXPECT_EQ(seqs(first.list_checkpoints(kTask).value()), (std::vector<std::uint64_t>{0, 1, 2, 7, 8, 20, 21, 22}));
  // A large last record is read back across several reads.
  Checkpoint large = checkpoint(40);
  large.payload = json::Value(std::string(20'000, 'x'));
  ASSERT_TRUE(first.save_checkpoint(kTask, large));
  EXPECT_EQ(second.save_checkpoint(kTask, checkpoint(0)).value(), 41u);
}

// The read calls this thread has made, none where the system does not tell.
std::optional<std::uint64_t> reads_made() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return std::nullopt;
}

// A checkpoint after a record of 8 MiB, whole or torn off by a crash, finds where that record
// begins in a few reads, each byte read once, rather than 4 KiB a read with each piece put in
// front of those before, which took time growing with the square of the record (and held the
// task's changes meanwhile); the numbers follow the whole records.
TEST(CheckpointAppend, FindsTheLastRecordOfManyMegabytesInAFewReads) {
  TestDir dir;
  JsonlTaskStore store(dir.path());
  Checkpoint large = checkpoint(5);
  large.payload = json::Value(std::string(8 << 20, 'x'));
  ASSERT_TRUE(store.save_checkpoint(kTask, large));
  const auto before_whole = reads_made();
  if (!before_whole) GTEST_SKIP() << "the system does not count the reads of a thread";
  EXPECT_EQ(store.save_checkpoint(kTask, checkpoint(0)).value(), 6u);
  EXPECT_LT(*reads_made() - *before_whole, 64u);
  const fs::path file = dir.path() / kTask.value / "checkpoints.jsonl";
  {
    std::ofstream torn(file, std::ios::app | std::ios::binary);
    torn << json::to_text(large).substr(0, 8 << 20);
  }
  const auto before_torn = reads_made();
  EXPECT_EQ(store.save_checkpoint(kTask, checkpoint(0)).value(), 7u);
  EXPECT_LT(*reads_made() - *before_torn, 64u);
  EXPECT_EQ(seqs(store.list_checkpoints(kTask).value()), (std::vector<std::uint64_t>{5, 6, 7}));
}

// Threads of one process, each with a store of its own, save checkpoints of one task at once: no
// number is saved twice, and the file holds them in the order of their numbers.
TEST(CheckpointAppend, NeverSavesOneNumberTwice) {
  TestDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      JsonlTaskStore own(dir.path());
      std::uint64_t next = 0;
      for (int n = 0; n < 50; ++n) {
        auto saved = own.save_checkpoint(kTask, checkpoint(next));
        if (!saved) ++failures;
        next = saved ? *saved + 1 : next;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::vector<std::uint64_t> expected(200);
  for (std::uint64_t n = 0; n < expected.size(); ++n) expected[n] = n;
  EXPECT_EQ(seqs(JsonlTaskStore(dir.path()).list_checkpoints(kTask).value()), expected);
}

StoredTaskHold hold_for(JsonlTaskStore& store, HoldPurpose purpose,
                        platform::CancellationToken stop = platform::CancellationToken()) {
  auto held = store.hold(kTask, HoldRequest{purpose, true, std::move(stop)});
  EXPECT_TRUE(held) << held.error().message;
  return held ? std::move(*held) : StoredTaskHold{};
}

// Another hold, taken in a thread of its own once started: whether it was taken, and whether the
// test had let go of what held it out by then.
class HoldInThread {
 public:
  HoldInThread(JsonlTaskStore& store, HoldPurpose purpose, const std::atomic<bool>& let_go)
      : thread_([&, purpose] {
          StoredTaskHold held = hold_for(store, purpose);
          taken_ = held.hold.has_value();
          after_let_go_ = let_go.load();
        }) {}
  ~HoldInThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool taken() const { return taken_; }
  bool after_let_go() const { return after_let_go_; }

 private:
  bool taken_ = false;
  bool after_let_go_ = false;
  std::thread thread_;
};

// A change waits for another change and so does a run, in this process (each through a store of
// its own); a run's start does not keep a change out past it. Under a run, a change and a run are
// refused at once, in this process and in another, and nothing is made for them.
TEST(HeldTaskChanges, TakeTurnsAndAreRefusedOnlyUnderARun) {
  TestDir dir;
  const fs::path root = dir.path();
  JsonlTaskStore first(root);
  JsonlTaskStore second(root);
  ASSERT_TRUE(first.save_workflow_state(kTask, started_at(1)));
  for (HoldPurpose next : {HoldPurpose::Change, HoldPurpose::Run}) {
    std::atomic<bool> let_go = false;
    StoredTaskHold change = hold_for(first, HoldPurpose::Change);
    ASSERT_TRUE(change.hold);
    EXPECT_FALSE(fs::exists(root_lock_of(root))) << "a change makes no lock file";
    HoldInThread waiting(second, next, let_go);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    let_go = true;
    change.hold.reset();
    waiting.join();
    EXPECT_TRUE(waiting.taken() && waiting.after_let_go());
  }
  StoredTaskHold run = hold_for(first, HoldPurpose::Run);
  ASSERT_TRUE(run.hold);
  EXPECT_TRUE(fs::exists(root_lock_of(root)));
  for (HoldPurpose refused : {HoldPurpose::Change, HoldPurpose::Run}) {
    const StoredTaskHold busy = hold_for(second, refused);
    EXPECT_FALSE(busy.hold || busy.gone);
  }
  const std::string elsewhere = testing_support::in_forked_child([&]() -> std::string {
    JsonlTaskStore own(root);
    auto change = own.hold(kTask, HoldRequest{HoldPurpose::Change, true});
    if (!change || change->hold) return "a change under a run";
    auto again = own.hold_stored(kTask);
    if (!again || again->hold) return "a run under a run";
    return "refused";
  });
  EXPECT_EQ(elsewhere, "refused");
  // The run's file in "..run-locks" goes with it.
  run.hold.reset();
  EXPECT_FALSE(fs::exists(root_lock_of(root)));
  EXPECT_TRUE(fs::is_empty(root / "..run-locks"));
  EXPECT_TRUE(hold_for(second, HoldPurpose::Change).hold);
}

// A run is asked for its admission once, while the task can change no more and before anything of
// the run is made: refused, it holds and makes nothing; admitted, it holds its lock files. A change
// is never asked. Whatever a hold took for the asking is let go of with it.
TEST(HeldTaskChanges, ARunIsAdmittedOnceBeforeAnythingOfItIsMade) {
  TestDir dir;
  const fs::path root = dir.path();
  JsonlTaskStore store(root);
  JsonlTaskStore other(root);
  ASSERT_TRUE(store.save_workflow_state(kTask, started_at(1)));
  platform::CancellationToken at_once;
  at_once.cancel();
  for (const bool admitted : {false, true}) {
    int asked = 0;
    HoldRequest run{HoldPurpose::Run, true};
    run.admit = [&] {
      ++asked;
      EXPECT_FALSE(fs::exists(task_lock_of(root)) || fs::exists(root_lock_of(root))) << "made before it was asked";
      auto turn = other.take_turn(kTask, at_once);
      EXPECT_FALSE(turn && *turn) << "a change could be made while the run was asked";
      return admitted;
    };
    StoredTaskHold held = store.hold(kTask, run).value();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(held.hold.has_value(), admitted);
    EXPECT_EQ(held.refused, !admitted);
    EXPECT_EQ(fs::exists(task_lock_of(root)) && fs::exists(root_lock_of(root)), admitted);
    EXPECT_TRUE(other.take_turn(kTask, at_once).value()) << "the turn taken for the asking is still held";
  }
  HoldRequest change{HoldPurpose::Change, true};
  change.admit = [] {
    ADD_FAILURE() << "a change was asked";
    return false;
  };
  EXPECT_TRUE(store.hold(kTask, change).value().hold);
}

// A change held in another process keeps this one's waiting until it ends, and until the wait is
// given up; a task directory removed meanwhile is found gone by the waiter, with nothing made.
TEST(HeldTaskChanges, WaitForAChangeInAnotherProcessUntilStopped) {
  TestDir dir;
  const fs::path root = dir.path();
  JsonlTaskStore store(root);
  ASSERT_TRUE(store.save_workflow_state(kTask, started_at(1)));
  int to_test[2];
  int to_child[2];
  ASSERT_EQ(::pipe2(to_test, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto change = JsonlTaskStore(root).hold(kTask, HoldRequest{HoldPurpose::Change, true});
    char byte = change && change->hold ? 'h' : 'e';
    if (::write(to_test[1], &byte, 1) != 1) ::_exit(2);
    (void)::read(to_child[0], &byte, 1);
    if (byte == 'r') fs::remove_all(root / kTask.value);
    ::_exit(0);
  }
  ::close(to_test[1]);
  ::close(to_child[0]);
  char byte = 0;
  ASSERT_EQ(::read(to_test[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'h');
  platform::CancellationToken stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.cancel();
  });
  auto stopped = store.hold(kTask, HoldRequest{HoldPurpose::Run, true, stop});
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Operation canceled (os error 125)");
  byte = 'r';
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)::write(to_child[1], &byte, 1);
  });
  const StoredTaskHold gone = hold_for(store, HoldPurpose::Change);
  remover.join();
  EXPECT_TRUE(gone.gone && !gone.hold);
  int status = -1;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_test[0]);
  ::close(to_child[1]);
  EXPECT_FALSE(fs::exists(root / kTask.value));
  EXPECT_FALSE(fs::exists(root_lock_of(root)));
}

}  // namespace
