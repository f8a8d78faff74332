#pragma once
// The parts of an engine that a run changes, for the engine's own sources.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/cancellation.hpp"
#include "platform/guarded.hpp"
#include "tessel_runtime/lifecycle/task.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"

namespace tessel_runtime::workflow {

// The process's current directory, or "." when it cannot be read: where step environments work.
std::filesystem::path process_working_dir();

// The checkpoints an engine holds, and the number the next one gets: one past the highest ever
// handed out, so a number is never given twice, not even after a checkpoint whose save failed
// (it may have reached the file all the same) and was dropped.
struct CheckpointLog {
  std::vector<lifecycle::Checkpoint> records;
  std::uint64_t next_seq = 0;
};

struct WorkflowEngine::Live {
  platform::Guarded<CheckpointLog> checkpoints;
  platform::Guarded<std::optional<platform::CancellationToken>> current_step_token;
  std::mutex pause_reason_mutex;
  std::optional<std::string> pause_reason;
  std::atomic<bool> pause_requested = false;
  std::atomic<bool> running = false;
  platform::BroadcastSender<WorkflowEvent> events = platform::broadcast_channel<WorkflowEvent>(kWorkflowEventCapacity);
  // Copies are numbered under the state lock; writes run under the save mutex, and a copy older
  // than the last one written is skipped, so a late write never puts an older state back.
  std::uint64_t copies_taken = 0;
  std::mutex save_mutex;
  std::uint64_t last_saved = 0;
  // Whether the store the engine writes to holds the definition (under the save mutex): no state
  // is saved before it, so every task a store lists can be restored. Cleared when the engine is
  // given another store.
  bool definition_saved = false;
  // What the store held of the task's state when the engine last read it there or wrote it (under
  // the save mutex): that state, none when it held no state; unknown until then. Only a write that
  // succeeded counts: a failed one left the store as it was. Kept as it is and put into text only
  // by a run's comparison, so that the saves after every step cost nothing more.
  struct StoredState {
    std::optional<WorkflowState> state;
  };
  std::optional<StoredState> stored_state;
};

}  // namespace tessel_runtime::workflow
