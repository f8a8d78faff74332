// The entry points that set a harness to work — prompt, prompt with messages, continue — and the
// bookkeeping that brackets every run of the loop.

#include <type_traits>
#include <utility>

#include "tessel_agent/harness/core.hpp"
#include "tessel_loop/composite.hpp"

namespace tessel_agent {

using tessel_types::AgentError;
using tessel_types::AgentMessage;
using tessel_types::HarnessError;
using tessel_types::HarnessPhase;

// A prompt or continuation that has the harness, from its admission to its end: phase Turning,
// its run token in the slot, so that `abort` reaches every step of it, and its run's queues, open
// from the admission on, so that a message steered or followed up while it compacts or asks its
// before-run hooks reaches its run. Going away, it closes the queues it still holds, empties the
// slot and then returns the harness to Idle, also when a step before the run failed or threw.
class AgentHarness::Admitted {
 public:
  Admitted(PhaseGuard phase, SharedInner inner, platform::CancellationToken run_token, RunQueues queues)
      : phase_(std::move(phase)),
        inner_(std::move(inner)),
        run_token_(std::move(run_token)),
        queues_(std::move(queues)) {}
  Admitted(Admitted&&) noexcept = default;
  Admitted& operator=(Admitted&&) = delete;
  ~Admitted() { leave(); }

  const platform::CancellationToken& run_token() const { return run_token_; }
  // The receiving ends of the run's steering and follow-up queues, for its loop.
  std::optional<RunQueues> take_queues() { return std::exchange(queues_, std::nullopt); }

  void leave() {
    if (!inner_) return;
    // Closed before the harness is idle again: what is sent from then on is refused, as between runs.
    queues_.reset();
    auto released =
        inner_->with_even_if_broken([](HarnessInner& inner) { return std::exchange(inner.abort_token, std::nullopt); });
    inner_.reset();
    auto left = std::move(phase_);
  }

 private:
  PhaseGuard phase_;
  SharedInner inner_;
  platform::CancellationToken run_token_;
  std::optional<RunQueues> queues_;
};

template <typename Admit>
std::expected<AgentHarness::Admitted, HarnessError> AgentHarness::admit(Admit&& admit) const {
  platform::CancellationToken run_token;
  std::optional<RunQueues> queues;
  auto phase = enter_phase_with(HarnessPhase::Turning, [&](HarnessInner& inner) {
    // A token put there before (a workflow step's) becomes the run token; a copy stays for abort.
    if (inner.abort_token) run_token = *inner.abort_token;
    inner.abort_token = run_token;
    // Fresh queues: nothing sent before the admission (to a closed queue) reaches this run.
    queues.emplace(inner.reset_channels());
    admit(inner);
  });
  if (!phase) return std::unexpected(std::move(phase.error()));
  return Admitted(std::move(*phase), inner_, std::move(run_token), std::move(*queues));
}

namespace {

HarnessError caller_gave_up() { return HarnessError(AgentError::Aborted{}); }

// The first text block of the first user message that has one; empty when none has.
std::string prompt_text_of(const std::vector<AgentMessage>& messages) {
  for (const auto& message : messages) {
    const auto* user = std::get_if<tessel_types::UserMessage>(&message.value);
    if (user == nullptr) continue;
    for (const auto& block : user->content) {
      if (const auto* text = std::get_if<tessel_types::ContentBlock::Text>(&block.value)) return text->text;
    }
  }
  return {};
}

}  // namespace

std::unexpected<HarnessError> AgentHarness::end_before_run(const Admitted& admitted, HarnessError error) const {
  // An abort ends such a prompt as it ends a run, with "aborted", and wins over the failure of a
  // step that it cut short.
  if (!admitted.run_token().is_cancelled()) return std::unexpected(std::move(error));
  emit(AgentHarnessEvent::Aborted{});
  return std::unexpected(caller_gave_up());
}

std::expected<void, HarnessError> AgentHarness::prompt(std::string text,
                                                       const platform::CancellationToken& token) const {
  return prompt_with_messages({user_text_message(std::move(text))}, token);
}

std::expected<void, HarnessError> AgentHarness::prompt_with_messages(std::vector<AgentMessage> messages,
                                                                     const platform::CancellationToken& token) const {
  std::vector<AgentMessage> queued;
  std::shared_ptr<IdleWatcherHook> idle_watcher;
  auto admitted = admit([&](HarnessInner& inner) {
    inner.state.last_error.reset();
    queued = std::exchange(inner.state.next_turn, {});
    idle_watcher = inner.idle_watcher;
  });
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (idle_watcher) idle_watcher->cancel();

  queued.insert(queued.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  auto run_messages = prepare_run(std::move(queued), admitted->run_token(), token);
  if (!run_messages) return end_before_run(*admitted, std::move(run_messages.error()));
  return run_loop(std::move(*admitted), std::move(*run_messages), token);
}

std::expected<std::vector<AgentMessage>, HarnessError> AgentHarness::prepare_run(
    std::vector<AgentMessage> messages, const platform::CancellationToken& run_token,
    const platform::CancellationToken& caller_token) const {
  if (caller_token.is_cancelled()) return std::unexpected(caller_gave_up());
  // An abort or a caller that gives up ends these steps: the compaction and the hooks stop where
  // they are, and a hook that waits for its answer elsewhere is not waited for.
  const platform::CancellationToken stop = run_token.child_token();
  const auto gave_up = caller_token.on_cancel([stop] { stop.cancel(); });
  const tessel_types::HookWaitScope hook_waits(stop);
  if (auto compacted = try_auto_compact(messages, stop); !compacted) return std::unexpected(std::move(compacted.error()));
  auto prepared = run_before_run_hook(std::move(messages), stop);
  if (prepared && caller_token.is_cancelled()) return std::unexpected(caller_gave_up());
  return prepared;
}

std::expected<void, HarnessError> AgentHarness::continue_run(const platform::CancellationToken& token) const {
  std::shared_ptr<AsyncSpawnHookHandle> spawn_hook;
  auto admitted = admit([&](HarnessInner& inner) { spawn_hook = inner.async_spawn_hook; });
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  std::vector<AgentMessage> messages;
  if (spawn_hook) {
    spawn_hook->borrow_completion_rx();
    if (auto delivered = spawn_hook->drain_completions()) messages.push_back(std::move(*delivered));
    spawn_hook->release_completion_rx();
  }
  if (token.is_cancelled()) return end_before_run(*admitted, caller_gave_up());
  return run_loop(std::move(*admitted), std::move(messages), token);
}

std::expected<session::BuiltContext, HarnessError> AgentHarness::build_context() const {
  auto built = session_.build_context();
  if (!built) return std::unexpected(HarnessError(std::move(built.error())));
  return std::move(*built);
}

std::expected<std::vector<AgentMessage>, HarnessError> AgentHarness::run_before_run_hook(
    std::vector<AgentMessage> messages, const platform::CancellationToken& stop) const {
  if (hooks_.before_run.empty()) return messages;
  tessel_loop::CompositeBeforeRunHook hooks(hooks_.before_run);
  auto [resources, system_prompt] = inner_->with([](const HarnessInner& inner) {
    return std::pair(tessel_types::AgentHarnessResources{inner.skills, inner.prompt_templates},
                     inner.state.system_prompt);
  });
  const std::string prompt_text = prompt_text_of(messages);
  const tessel_types::BeforeRunContext context{
      .prompt_text = prompt_text,
      .initial_messages = messages,
      .system_prompt = system_prompt ? std::optional<std::string_view>(*system_prompt) : std::nullopt,
      .resources = resources,
  };
  auto answered = hooks.before_run(context);
  // An abort while the hooks ran wins over what they answered (a hook given up for it fails).
  if (stop.is_cancelled()) return std::unexpected(caller_gave_up());
  if (!answered) return std::unexpected(HarnessError(std::move(answered.error())));
  messages.insert(messages.end(), std::make_move_iterator(answered->additional_messages.begin()),
                  std::make_move_iterator(answered->additional_messages.end()));
  // A system prompt from the hooks outlives the run: later runs and the state show it.
  if (answered->system_prompt) {
    inner_->with([&](HarnessInner& inner) { inner.state.system_prompt = std::move(answered->system_prompt); });
  }
  return messages;
}

std::expected<void, HarnessError> AgentHarness::run_loop(Admitted admitted, std::vector<AgentMessage> messages,
                                                         const platform::CancellationToken& token) const {
  std::optional<RunQueues> queues = admitted.take_queues();
  std::optional<std::string> system_prompt;
  tessel_types::ToolList tool_snapshot;
  std::shared_ptr<AsyncSpawnHookHandle> spawn_hook;
  std::shared_ptr<IdleWatcherHook> idle_watcher;
  const platform::CancellationToken run_token = admitted.run_token();
  inner_->with([&](HarnessInner& inner) {
    HarnessState& state = inner.state;
    state.streaming_message.reset();
    state.running_tool_ids.clear();
    inner.run_in_progress = true;
    // What was steered while the prompt compacted or asked its before-run hooks joins the run's
    // first turn, after the run's own messages, as later steering joins the turn after it.
    while (auto steered = queues->first.try_recv()) messages.push_back(std::move(*steered));
    system_prompt = state.system_prompt;
    tool_snapshot = state.tools;
    spawn_hook = inner.async_spawn_hook;
    idle_watcher = inner.idle_watcher;
  });

  // The end of a run: nothing of it stays running or streaming, the token slot is emptied, and the
  // tools of the run's start come back unless `set_tools` replaced them during a run that went
  // well. Entries of a run that failed, or that its caller gave up on, are never written.
  auto end_run = [&](HarnessInner& inner, bool went_well, bool discard_pending) {
    HarnessState& state = inner.state;
    state.streaming_message.reset();
    state.running_tool_ids.clear();
    inner.running_tool_names.clear();
    inner.run_in_progress = false;
    auto token_slot = std::exchange(inner.abort_token, std::nullopt);
    decltype(state.pending_writes) discarded;
    if (discard_pending) discarded = std::exchange(state.pending_writes, {});
    if (!(went_well && state.tools_replaced_in_run)) state.tools = tool_snapshot;
    state.tools_replaced_in_run = false;
    // Released after the lock: dropping them may run other code.
    return std::pair(std::move(token_slot), std::move(discarded));
  };

  if (spawn_hook) spawn_hook->borrow_completion_rx();
  std::expected<DriveEnd, HarnessError> driven;
  try {
    driven = drive_loop(std::move(messages), std::move(system_prompt), std::move(queues->first),
                        std::move(queues->second), run_token, token);
  } catch (...) {
    // A native failure inside the run (a hook's, say): clean up as after a failed run, even on a
    // broken lock, so that no wrapped tools or stale token outlive it; the admission then
    // returns the harness to Idle.
    auto released = inner_->with_even_if_broken([&](HarnessInner& inner) { return end_run(inner, false, true); });
    if (spawn_hook) spawn_hook->release_completion_rx();
    throw;
  }
  const bool dropped = driven && *driven == DriveEnd::Dropped;

  // Entries queued after the run's last turn end (by a should-stop hook, say) are written before
  // the run ends, and it ends only once none waits, in one critical section with that look: a
  // setting made from then on is written at once, after them.
  std::optional<std::invoke_result_t<decltype(end_run)&, HarnessInner&, bool, bool>> released;
  while (!released) {
    if (driven && !dropped) {
      auto flushed = flush_pending_writes();
      if (!flushed) driven = std::unexpected(HarnessError(std::move(flushed.error())));
    }
    inner_->with([&](HarnessInner& inner) {
      if (driven && !dropped && !inner.state.pending_writes.empty()) return;
      if (!driven) inner.state.last_error = driven.error().to_string();
      released.emplace(end_run(inner, driven.has_value(), !driven || dropped));
    });
  }
  if (spawn_hook) spawn_hook->release_completion_rx();
  admitted.leave();
  // A run its caller gave up on starts no continuation.
  if (idle_watcher && !dropped) idle_watcher->on_idle();

  if (!driven) return std::unexpected(std::move(driven.error()));
  if (dropped) return std::unexpected(caller_gave_up());
  return {};
}

}  // namespace tessel_agent
