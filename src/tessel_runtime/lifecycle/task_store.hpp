#pragma once
// The task store: what makes a workflow task durable. One directory per task under a root, named
// by the task id, holding the run state ("workflow.json"), the definition ("plan.json"), the
// checkpoints ("checkpoints.jsonl", one compact record per line), while a step waits for an
// external event, the wait descriptor ("event_wait.json"), and once the task has been run, the
// empty file whose lock marks a run in progress ("run.lock"). A second lock of a run is the
// task's empty file in "..run-locks" beside the task directories (a name no task id can have),
// there while a run holds it. A short change of a task (and the start of a run) takes the lock
// of the task's directory for its moment. The root holds its own identity in "..store-id".
//
// Every operation blocks its caller and may run on any thread. Writes to one task through one
// store are serialised by that task's lock; documents are replaced whole, so a reader (or another
// store or process) sees the old or the new document, never a mix. Files are created 0600 and
// directories 0700: plans hold request headers and outputs may hold URLs with secrets.
//
//   JsonlTaskStore store(root);
//   if (auto saved = store.save_workflow_state(id, state); !saved) log(saved.error().message);
//   auto loaded = store.load_workflow_state(id);   // expected<optional<WorkflowState>, StoreError>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/datetime.hpp"
#include "platform/file_lock.hpp"
#include "platform/json/datetime.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "tessel_runtime/lifecycle/task.hpp"
#include "tessel_runtime/workflow/model.hpp"
#include "tessel_runtime/workflow/state.hpp"

namespace tessel_runtime::lifecycle {

// Where a store keeps its task files: equal directories for two stores over the same files.
struct StoreFiles {
  // The directory that holds them: the identity its root holds (a random one given to it when a
  // store first read or wrote there, and never given again), whatever the directory is renamed to
  // within its file system and whatever inode number it has; a copy of the root, which carries the
  // identity file along, has one of its own; for a store whose files no other store reads, the
  // store itself. Empty where none is known (no root there yet, or one where none could be read or
  // made).
  std::string directory;
  // The path of the root, made absolute and rid of its links.
  std::string path;

  // Whether one directory holds both: the same identity, or, for two without one, the same path.
  bool same_directory_as(const StoreFiles& other) const {
    if (!directory.empty() || !other.directory.empty()) return directory == other.directory;
    return path == other.path;
  }
};

// Values kept per store, each under the files of the store it was kept for: taken again for a
// store over the same directory, by any path, and otherwise for one at the path where that store
// was, whatever stands there since (its directory removed and made again, or another moved in).
// Each look-up costs the same however many values are kept.
template <typename T>
class StoreTable {
 public:
  bool empty() const { return entries_.empty(); }

  // Keeps `value` for `files`, in place of what was kept for the same directory. One kept for
  // another directory at the same path is then found by its directory alone.
  void put(const StoreFiles& files, T value) {
    if (!files.directory.empty()) {
      if (const auto found = by_directory_.find(files.directory); found != by_directory_.end()) erase(found->second);
    }
    const std::uint64_t entry = next_entry_++;
    if (!files.path.empty()) {
      if (const auto found = by_path_.find(files.path); found != by_path_.end()) {
        const std::uint64_t earlier = found->second;
        by_path_.erase(found);
        if (entries_.at(earlier).first.directory.empty()) erase(earlier);
      }
      by_path_.emplace(files.path, entry);
    }
    if (!files.directory.empty()) by_directory_.emplace(files.directory, entry);
    entries_.emplace(entry, std::pair<StoreFiles, T>(files, std::move(value)));
  }

  // What was kept for the directory of `files`, else for its path; no longer kept after.
  std::optional<T> take(const StoreFiles& files) {
    auto found = files.directory.empty() ? by_directory_.end() : by_directory_.find(files.directory);
    if (found == by_directory_.end()) {
      found = files.path.empty() ? by_path_.end() : by_path_.find(files.path);
      if (found == by_path_.end()) return std::nullopt;
    }
    const std::uint64_t entry = found->second;
    T value = std::move(entries_.at(entry).second);
    erase(entry);
    return value;
  }

 private:
  void erase(std::uint64_t entry) {
    const auto found = entries_.find(entry);
    const StoreFiles& files = found->second.first;
    for (auto [index, key] : {std::pair(&by_directory_, &files.directory), std::pair(&by_path_, &files.path)}) {
      const auto indexed = index->find(*key);
      if (indexed != index->end() && indexed->second == entry) index->erase(indexed);
    }
    entries_.erase(found);
  }

  std::unordered_map<std::uint64_t, std::pair<StoreFiles, T>> entries_;
  std::unordered_map<std::string, std::uint64_t> by_directory_;
  std::unordered_map<std::string, std::uint64_t> by_path_;
  std::uint64_t next_entry_ = 0;
};

// A store failure: one text, without prefix (the engine adds its own).
struct StoreError {
  std::string message;
  std::string to_string() const { return message; }
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// The content of "event_wait.json": what a waiting step waits for, and since when.
struct EventWaitRecord {
  platform::json::Value descriptor;
  platform::UtcDateTime saved_at;

  friend bool operator==(const EventWaitRecord&, const EventWaitRecord&) = default;
};

inline auto json_record(platform::json::Tag<EventWaitRecord>) {
  namespace json = platform::json;
  return json::record<EventWaitRecord>("EventWaitRecord", json::field("descriptor", &EventWaitRecord::descriptor),
                                       json::field("saved_at", &EventWaitRecord::saved_at));
}

// One row of the task listing.
struct TaskSummary {
  std::string task_id;  // the task directory's name
  workflow::WorkflowStatus status = workflow::WorkflowStatus::Idle;
  std::string current_step;
  std::size_t step_count = 0;
  std::optional<platform::UtcDateTime> started_at;
  std::optional<platform::UtcDateTime> ended_at;
  std::optional<std::string> reason;
  std::optional<TaskId> planned_by;

  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
};

// A task's entry in this process's table of the tasks it holds for runs (see
// JsonlTaskStore::take_hold); the entry goes with it. A forked child holds none of them.
class HeldInProcess {
 public:
  HeldInProcess() = default;
  HeldInProcess(HeldInProcess&& other) noexcept;
  HeldInProcess& operator=(HeldInProcess&& other) noexcept;
  ~HeldInProcess();

 private:
  friend class JsonlTaskStore;
  HeldInProcess(std::uint64_t entry, std::uint64_t generation) : entry_(entry), generation_(generation) {}
  void release();

  std::uint64_t entry_ = 0;       // 0: none
  std::uint64_t generation_ = 0;  // the fork generation the entry was made in
};

// What a hold of a task is for.
enum class HoldPurpose {
  // A run: one at a time, held for its whole length, refused while another run holds the task.
  Run,
  // A short change (a cancel, a checkpoint, a resume, a rewind): held for the moment of its
  // writes; refused while a run holds the task, and waits its turn behind another change.
  Change,
};

// How long a hold waits for a change of the task (or a run's start) under way elsewhere: such a
// hold lasts moments, so only a holder that hangs (a stopped process) makes the wait run out.
inline constexpr std::chrono::seconds kChangeWait{60};
// The failure of a hold whose wait ran out.
StoreError change_wait_ran_out();

// The right to run or change a task, held by one holder at a time and given up when it goes, or
// with the process that holds it.
struct RunHold {
  // A change's: the lock of the task's directory, which a run holds only while it starts or ends
  // (see HoldRequest::keep_turn, JsonlTaskStore::take_turn). First, so that it goes last: whoever
  // takes it next finds the run's locks gone.
  std::optional<platform::FileLock> turn;
  // The entry of the task in this process's table, which holds the task within the process
  // whatever becomes of the lock files.
  HeldInProcess in_process;
  // A run's, none for a store that shares nothing with other runners. Two locks, so that either
  // one keeps other runners out while the other's file is taken away (unlinked, renamed or
  // replaced, or its directory removed), until the holder takes that one again.
  std::optional<platform::FileLock> task_lock;  // in the task's directory
  std::optional<platform::FileLock> root_lock;  // beside the task directories
  // The task directory the hold was taken in.
  std::uint64_t directory_device = 0;
  std::uint64_t directory_inode = 0;
};

// What a hold asks for.
struct HoldRequest {
  HoldPurpose purpose = HoldPurpose::Run;
  // The holder read or wrote the task in this store: one whose directory is missing was removed
  // since, and is found gone, with nothing made again (not even a lock file), so that a run or
  // change refused for it leaves no trace of the task. Otherwise a missing directory is made.
  bool stored = false;
  // Ends the wait for another change.
  platform::CancellationToken stop;
  // A run's hold keeps the lock of the task's directory too (RunHold::turn) until its holder lets
  // go of it, once the run has started: changes elsewhere wait for a start that is refused (a
  // stale copy, a status that does not run) rather than being refused as under a run.
  bool keep_turn = false;
  // When the wait for another change runs out: kChangeWait from the start of the hold unless the
  // holder has waited already (behind its own engine's start), so that its whole wait is bounded.
  std::optional<platform::Deadline> deadline;
  // For a run: asked once the task can change no more (the lock of its directory taken, no run
  // holding it), before anything of the run is made; false refuses the hold, which then holds and
  // makes nothing (StoredTaskHold::refused), so that a run refused for what the store holds leaves
  // no trace. TaskStore::hold asks it, for every store: at once for one that takes no lock.
  std::function<bool()> admit;
};

// What confirm_hold found.
enum class HoldCheck {
  // A lock of the hold was still named by its path, so no other runner can have held the task.
  Kept,
  // The files of both locks had been taken away, and the hold took the files now there: a runner
  // in another process may have held the task meanwhile and let go of it since.
  TakenAgain,
};

// A hold of a task that the store held when its holder last read or wrote it.
struct StoredTaskHold {
  std::optional<RunHold> hold;  // none while another holds the task
  bool gone = false;            // the task's directory is missing: nothing is held, nothing was made
  bool refused = false;         // the request's admit said no: nothing is held, nothing was made
};

class TaskStore {
 public:
  virtual ~TaskStore() = default;

  // None when the task was never saved.
  virtual StoreResult<std::optional<workflow::WorkflowState>> load_workflow_state(const TaskId& task) = 0;
  virtual StoreResult<void> save_workflow_state(const TaskId& task, const workflow::WorkflowState& state) = 0;
  virtual StoreResult<std::optional<workflow::Workflow>> load_workflow(const TaskId& task) = 0;
  virtual StoreResult<void> save_workflow(const TaskId& task, const workflow::Workflow& definition) = 0;
  // In the order they were saved; empty when the task has none.
  virtual StoreResult<std::vector<Checkpoint>> list_checkpoints(const TaskId& task) = 0;
  // Saves the checkpoint under its number, or, where the task holds that number or a higher one
  // already (another engine's checkpoints), under the number after the highest; returns the number
  // it was saved under.
  virtual StoreResult<std::uint64_t> save_checkpoint(const TaskId& task, const Checkpoint& checkpoint) = 0;
  virtual StoreResult<std::optional<EventWaitRecord>> load_event_wait(const TaskId& task) = 0;
  virtual StoreResult<void> save_event_wait(const TaskId& task, const platform::json::Value& descriptor) = 0;
  // Succeeds when no wait is recorded.
  virtual StoreResult<void> clear_event_wait(const TaskId& task) = 0;
  // Removes the task with everything it holds; succeeds when there is no such task. Refused while
  // a run holds the task.
  virtual StoreResult<void> remove(const TaskId& task) = 0;
  // Newest start first; tasks never started last.
  virtual StoreResult<std::vector<TaskSummary>> list_tasks() = 0;
  // Takes the task for a run or a change, until the hold goes: none while a run holds it, through
  // this store or another over the same files, in this process or another. Waits while another
  // change of it (or a run's start) is under way, up to kChangeWait, and fails once that has run
  // out or `request.stop` is cancelled. A run is admitted here, whatever the store: between
  // take_hold and hold_admitted_run.
  StoreResult<StoredTaskHold> hold(const TaskId& task, const HoldRequest& request);
  // The parts of hold() that a store gives. take_hold takes a change's hold whole, and a run's up to
  // its admission: the task can change no more and no run holds it, and nothing of the run is made
  // yet. hold_admitted_run then makes what the run holds from `taken`. A store that shares nothing
  // with other runners holds nothing, as these defaults do.
  virtual StoreResult<StoredTaskHold> take_hold(const TaskId& task, const HoldRequest& request);
  virtual StoreResult<StoredTaskHold> hold_admitted_run(const TaskId& task, const HoldRequest& request,
                                                        RunHold taken);
  // A run's hold of a task that is made when it is missing, and of one that is found gone.
  StoreResult<std::optional<RunHold>> hold_run(const TaskId& task);
  StoreResult<StoredTaskHold> hold_stored(const TaskId& task);
  // Before each write under a hold: fails when the task's files the hold was taken over are gone
  // (the task was removed, or replaced by another copy), so that the write does not bring back a
  // task that was removed; takes again a lock of a run whose file was taken away. Once the files of
  // all its locks were taken away, fails when another runner holds the new ones, and says so
  // (TakenAgain) when it took them itself.
  virtual StoreResult<HoldCheck> confirm_hold(const TaskId& task, RunHold& hold);
  // The lock of the task's directory, which changes take turns on, for a run's hold to keep while
  // the run ends (a cancel of it), so that changes elsewhere wait for that end instead of being
  // refused as under a run. Waits as a hold does; none when the directory is missing, or for a
  // store that shares nothing with other runners, as this default does.
  virtual StoreResult<std::optional<platform::FileLock>> take_turn(const TaskId& task,
                                                                  const platform::CancellationToken& stop);
  // Where this store keeps the files it reads and writes, to know another store over them, so that
  // what was read or written of a task through one holds for the other. This store itself, unless
  // overridden.
  virtual StoreFiles files() const;
  // Whether files() answers from what the store noted as it first read or wrote, without looking
  // at the disk; so does this store, unless overridden.
  virtual bool files_noted() const { return true; }
  bool same_files_as(const TaskStore& other) const { return files().same_directory_as(other.files()); }
};

class JsonlTaskStore final : public TaskStore {
 public:
  // Touches no file: the root is created by the first write.
  explicit JsonlTaskStore(std::filesystem::path root);

  // The check every operation applies to a task id before using it as a directory name: refuses
  // the empty id, a path separator, "..", the id "." (which would name the root itself) and a NUL.
  static StoreResult<void> validate_task_id(std::string_view id);
  // The reason that check gives ("empty", "contains path separator", "contains path traversal",
  // "contains null byte"), or none when `name` may name a directory; for other names made into
  // directories, such as a step's session directories.
  static std::optional<std::string_view> directory_name_problem(std::string_view name);

  const std::filesystem::path& root() const { return root_; }

  StoreResult<std::optional<workflow::WorkflowState>> load_workflow_state(const TaskId& task) override;
  StoreResult<void> save_workflow_state(const TaskId& task, const workflow::WorkflowState& state) override;
  StoreResult<std::optional<workflow::Workflow>> load_workflow(const TaskId& task) override;
  StoreResult<void> save_workflow(const TaskId& task, const workflow::Workflow& definition) override;
  // A last line without line feed that does not read (an append cut short by a crash) is left out.
  StoreResult<std::vector<Checkpoint>> list_checkpoints(const TaskId& task) override;
  // Appends one line in one write and flushes it to disk before returning. A torn last line left
  // by a crash is cut off first (a whole record missing only its line feed gets one), under an
  // advisory lock of the file, so two stores or processes never cut each other's line, nor number
  // two checkpoints alike: the number is chosen under that lock, after the last record's.
  StoreResult<std::uint64_t> save_checkpoint(const TaskId& task, const Checkpoint& checkpoint) override;
  StoreResult<std::optional<EventWaitRecord>> load_event_wait(const TaskId& task) override;
  StoreResult<void> save_event_wait(const TaskId& task, const platform::json::Value& descriptor) override;
  StoreResult<void> clear_event_wait(const TaskId& task) override;
  // Refused with "task is already running" while a run holds the task (in this process, whatever
  // became of its lock files); waits for a change under way, as a hold does, before it takes the
  // task's lock of this store, which a change takes under its hold. The task's lock file in
  // "..run-locks" goes with it.
  StoreResult<void> remove(const TaskId& task) override;
  // A task is listed only with its definition beside its state: without one it cannot be restored.
  StoreResult<std::vector<TaskSummary>> list_tasks() override;
  // Every hold first takes the lock of the task's directory, waiting for it, so that changes take
  // turns and a run starts between them. A change keeps that one and only looks whether a run holds
  // "run.lock" in the task's directory or the task's file in "..run-locks"; so does a run until it
  // is admitted (take_hold). An admitted run then takes the locks of those two files (made when
  // missing, with their directories; the latter unlinked as the run lets go), and lets go of the
  // directory's (unless asked to keep it, for the start of the run). A killed holder's locks go
  // with its process, so a task it left running can be run again at once. A lock holds only while
  // its path names the locked file, so this process also keeps a table of the task directories its
  // runs hold (by their real path and by their identity): a task held there is refused before any
  // lock file is made, whatever became of the held ones.
  StoreResult<StoredTaskHold> take_hold(const TaskId& task, const HoldRequest& request) override;
  StoreResult<StoredTaskHold> hold_admitted_run(const TaskId& task, const HoldRequest& request,
                                                RunHold taken) override;
  StoreResult<HoldCheck> confirm_hold(const TaskId& task, RunHold& hold) override;
  StoreResult<std::optional<platform::FileLock>> take_turn(const TaskId& task,
                                                          const platform::CancellationToken& stop) override;
  // The identity of the root directory where the store first read or wrote (given to the root then,
  // in "..store-id", where it had none), by whatever path that directory is reached or renamed to
  // since, and the root's path then; until then, what its path names now. So another store whose
  // root names that directory, by any path, has the same files, and a new directory has none of
  // them, whatever inode number it was given, a copy of the root too.
  StoreFiles files() const override;
  bool files_noted() const override { return root_noted_.load(std::memory_order_acquire) == kRootNoted; }

 private:
  // The lock of one task's writes; made on first use, dropped by `remove`.
  std::shared_ptr<std::mutex> task_lock(const std::string& task);
  // With the task's lock held: removes the temporary files of its documents that writers killed
  // on the way left behind (a writer at work keeps its own). `sweep_once` does it at the first
  // write of the task through this store.
  void sweep(const TaskId& task) const;
  void sweep_once(const TaskId& task);
  StoreResult<std::filesystem::path> file_of(const TaskId& task, std::string_view name) const;
  // What a run of the task locks: "run.lock" in the task's directory and the task's file in
  // "..run-locks".
  struct RunLockFiles {
    std::filesystem::path directory;
    std::filesystem::path task_lock;
    std::filesystem::path root_lock;
  };
  StoreResult<RunLockFiles> run_lock_files(const TaskId& task) const;
  StoreResult<void> replace_document(const TaskId& task, std::string_view name, std::string_view bytes);

  // Notes where the store's files are once its root is there, giving the root an identity where it
  // has none; none while no root is there, or none could be read or given (a read-only root).
  std::optional<StoreFiles> note_root() const;
  // What the root's path names now, noting nothing.
  StoreFiles files_now() const;

  std::filesystem::path root_;
  static constexpr int kRootNotNoted = 0;
  static constexpr int kRootNoting = 1;
  static constexpr int kRootNoted = 2;
  mutable std::atomic<int> root_noted_ = kRootNotNoted;
  mutable StoreFiles root_files_;  // written by the one noting it, final once noted
  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
  std::unordered_set<std::string> swept_;  // under locks_mutex_
};

}  // namespace tessel_runtime::lifecycle
