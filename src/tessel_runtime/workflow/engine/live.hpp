#pragma once
// The parts of an engine that a run changes, for the engine's own sources.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/cancellation.hpp"
#include "platform/fork.hpp"
#include "platform/guarded.hpp"
#include "tessel_runtime/lifecycle/task.hpp"
#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"

namespace tessel_runtime::workflow {

// The process's current directory, or "." when it cannot be read: where step environments work.
std::filesystem::path process_working_dir();

// Why the workflow does not let a run move from the step `from` to `to` (no such step, or no edge
// there and `to` is not the entry step), none when it does. A refused move fails the task at `from`.
std::optional<std::string> refused_move(const Workflow& workflow, const std::string& from, const std::string& to);

// Whether the history `stored` is `own` as this engine saved it at some earlier moment: a
// beginning of it, apart from what the engine changes in a saved history later (a step record put
// ahead of a cancel's record, the cost written into a cancel's record). Another engine's records,
// or a history that lacks anything else of `own`, are not.
bool saved_earlier(const StepHistory& stored, const StepHistory& own);

// The checkpoints an engine holds, and the number the next one gets: one past the highest ever
// handed out, so a number is never given twice, not even after a checkpoint whose save failed
// (it may have reached the file all the same) and was dropped.
struct CheckpointLog {
  std::vector<lifecycle::Checkpoint> records;
  std::uint64_t next_seq = 0;
};

// The engine's hold of its task in the store. A run takes it for its whole length; a change made
// while no run of the engine holds it (a cancel, a checkpoint, a resume, a rewind) takes it for
// the time of its writes, so that the change lands neither under another engine's run nor over
// what another engine saved since. The engine's changes share the hold its run or another change
// of it has taken; a run waits for the hold of the engine's changes to go, and takes its own; the
// last user gives a hold back.
//
// The hold is of the process that took it: a forked child's copy of the engine holds nothing of
// it (the files' locks, the table of held tasks, the run that used it all stay with the parent),
// and takes holds of its own.
struct TaskHold {
  std::mutex mutex;
  // Told when a hold is given back or has been taken.
  std::condition_variable changed;
  std::optional<lifecycle::RunHold> hold;
  std::size_t users = 0;
  bool run = false;     // a run of the engine is among the users
  bool taking = false;  // a use is taking the hold from the store, without the mutex
  // The run is ending (cancelled): the hold keeps the lock of the task's turn until it goes, and a
  // use is taking that lock meanwhile (without the mutex).
  bool ending = false;
  bool taking_turn = false;
  // The run waits for code of its caller's that a cancel does not stop (its judge deciding, a step
  // builder building): the run goes on meanwhile, however it was cancelled, and the hold keeps no
  // lock of the task's turn.
  bool awaiting_caller = false;
  // Another runner held the task while the files of the hold's locks were gone: nothing more is
  // written under this hold.
  bool taken_over = false;
  // The fork generation the uses were counted in.
  std::uint64_t generation = platform::fork_generation();

  // With the mutex held: forgets what a parent process held, in a forked child.
  void forget_if_forked() {
    const std::uint64_t now = platform::fork_generation();
    if (generation == now) return;
    // The parent's locks and table entry let go of nothing in a child.
    hold.reset();
    users = 0;
    run = taking = taken_over = ending = taking_turn = awaiting_caller = false;
    generation = now;
  }
};

class WorkflowEngine::HeldTask {
 public:
  HeldTask(std::shared_ptr<TaskHold> slot, bool run, bool joined_run)
      : slot_(std::move(slot)), run_(run), joined_run_(joined_run), generation_(slot_->generation) {}
  ~HeldTask() {
    std::lock_guard guard(slot_->mutex);
    // A use a parent process made counts nothing in a forked child.
    if (generation_ != slot_->generation) return;
    if (run_) slot_->run = false;
    if (--slot_->users == 0) {
      slot_->hold.reset();
      slot_->taken_over = slot_->ending = slot_->awaiting_caller = false;
    }
    slot_->changed.notify_all();
  }
  HeldTask(const HeldTask&) = delete;
  HeldTask& operator=(const HeldTask&) = delete;

  // Whether a run of the engine held the task already.
  bool joined_run() const { return joined_run_; }

 private:
  std::shared_ptr<TaskHold> slot_;
  bool run_;
  bool joined_run_;
  std::uint64_t generation_;
};

struct WorkflowEngine::Live {
  // Shared with the uses of the hold, which a run that its caller abandoned keeps after it.
  std::shared_ptr<TaskHold> task_hold = std::make_shared<TaskHold>();
  platform::Guarded<CheckpointLog> checkpoints;
  platform::Guarded<std::optional<platform::CancellationToken>> current_step_token;
  std::mutex pause_reason_mutex;
  std::optional<std::string> pause_reason;
  std::atomic<bool> pause_requested = false;
  // While a run() or run_on_this_thread() lasts: 1 + the fork generation of its process, so that a
  // forked child's copy of the engine runs nothing of its parent's; 0 otherwise.
  std::atomic<std::uint64_t> running_in = 0;
  platform::BroadcastSender<WorkflowEvent> events = platform::broadcast_channel<WorkflowEvent>(kWorkflowEventCapacity);
  // Copies are numbered under the state lock; writes run under the save mutex, and a copy older
  // than the last one written is skipped, so a late write never puts an older state back.
  std::uint64_t copies_taken = 0;
  std::mutex save_mutex;
  std::uint64_t last_saved = 0;
  // Whether the store the engine writes to holds the definition (written under the save mutex, and
  // read without it by the hold of the task, which must not wait for a save): no state is saved
  // before it, so every task a store lists can be restored.
  std::atomic<bool> definition_saved = false;
  // What the store held of the task's state when the engine last read it there or wrote it (under
  // the save mutex): that state, none when it held no state; unknown until then. Only a write that
  // succeeded counts: a failed one left the store as it was. Kept as it is and put into text only
  // by a run's comparison, so that the saves after every step cost nothing more.
  struct StoredState {
    std::optional<WorkflowState> state;
  };
  std::optional<StoredState> stored_state;
  // What the engine knew of its task in the stores it was given before its current one, by their
  // files: given one of them again, by any path, or the path of one whose directory was removed
  // since, it knows what it knew there. Each keeps its store, so that while a store known by itself
  // (its address) is kept no other store takes its address.
  struct KnownStore {
    TaskStoreHandle store;
    bool definition_saved = false;
    std::optional<StoredState> stored_state;
  };
  lifecycle::StoreTable<KnownStore> earlier_stores;
  // Where the current store's files were found when the engine was given it, when they were looked
  // for then: what the engine knows of them came from there, so it is kept there again when the
  // engine is given another store, unless it has read or written through the store since (which
  // notes its files).
  std::optional<lifecycle::StoreFiles> given_files;
};

}  // namespace tessel_runtime::workflow
