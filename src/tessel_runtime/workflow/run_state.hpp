#pragma once
// The run state of one engine behind its lock, shared by the engine and the tool gate of every LLM
// step: the gate reads the current step before each turn after the first, so the engine never
// holds the lock while a step's harness runs.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tessel_runtime/workflow/state.hpp"

namespace tessel_runtime::workflow {

class SharedRunState {
 public:
  // Access to the state while the lock is held; release it before any wait or call-out.
  class Guard {
   public:
    WorkflowState& operator*() const { return *state_; }
    WorkflowState* operator->() const { return state_; }

   private:
    friend class SharedRunState;
    Guard(std::mutex& mutex, WorkflowState& state) : lock_(mutex), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    WorkflowState* state_;
  };

  explicit SharedRunState(WorkflowState state) : state_(std::move(state)) {}

  Guard lock() { return Guard(mutex_, state_); }
  WorkflowState snapshot() { return *lock(); }
  std::string current_step() { return lock()->current_step; }

 private:
  std::mutex mutex_;
  WorkflowState state_;
};

using RunStateHandle = std::shared_ptr<SharedRunState>;

}  // namespace tessel_runtime::workflow
