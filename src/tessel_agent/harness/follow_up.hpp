#pragma once
// What the sub-agent machinery plugs into a harness: the three hook slots the harness calls at
// fixed points, and the weak handle through which finished sub-agents feed follow-up and steering
// messages to their parent's current run. All hook operations are synchronous; the harness never holds its
// lock while it calls one, so a hook may call back into the harness.

#include <memory>
#include <optional>

#include "platform/guarded.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_agent {

struct HarnessInner;

// The refusal of a steering message: Full (no free place) or Closed (no run holds the queue).
// The refused message is discarded, not handed back.
using QueueSendError = tessel_types::ChannelError;

// A weak reference to a harness's state: it does not keep the harness alive, and a message sent
// through it after the harness is gone is discarded.
class FollowUpHandle {
 public:
  explicit FollowUpHandle(std::weak_ptr<platform::Guarded<HarnessInner>> inner) : inner_(std::move(inner)) {}

  // As AgentHarness::follow_up_message: a full or closed queue discards the message silently.
  void follow_up_message(tessel_types::AgentMessage message) const;
  // As `follow_up_message`, telling whether the message was queued: false when the queue is full
  // or closed or the harness is gone (the message is discarded).
  bool try_follow_up_message(tessel_types::AgentMessage message) const;
  // As AgentHarness::steer_message, telling whether the message was queued: false when the queue
  // is full or closed or the harness is gone (the message is discarded).
  bool try_steer_message(tessel_types::AgentMessage message) const;

 private:
  std::weak_ptr<platform::Guarded<HarnessInner>> inner_;
};

// Watches a harness going idle so that finished sub-agents can start a continuation.
class IdleWatcherHook {
 public:
  virtual ~IdleWatcherHook() = default;
  // At the end of every run, after the phase has returned to idle.
  virtual void on_idle() = 0;
  // By `abort`, and at the start of every prompt.
  virtual void cancel() = 0;
};

// Hands finished sub-agent results to the harness's runs.
class AsyncSpawnHookHandle {
 public:
  virtual ~AsyncSpawnHookHandle() = default;
  // At the start of every run, once the phase is turning; and by `continue_run` before draining.
  virtual void borrow_completion_rx() = 0;
  // At the end of every run, before the phase returns to idle; and by `continue_run` after draining.
  virtual void release_completion_rx() = 0;
  // Once, when the hook is installed.
  virtual void set_follow_up_handle(FollowUpHandle handle) = 0;
  // One message gathering the finished sub-agent results, or none.
  virtual std::optional<tessel_types::AgentMessage> drain_completions() = 0;
};

// Cancels every running sub-agent of a harness.
class AbortCascadeHook {
 public:
  virtual ~AbortCascadeHook() = default;
  // By `abort`, before the run token is cancelled.
  virtual void cancel_all_subagents() = 0;
};

}  // namespace tessel_agent
