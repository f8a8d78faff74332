// The entry points that set a harness to work — prompt, prompt with messages, continue — and the
// bookkeeping that brackets every run of the loop.

#include <utility>

#include "tessel_agent/harness/core.hpp"
#include "tessel_loop/composite.hpp"

namespace tessel_agent {

using tessel_types::AgentError;
using tessel_types::AgentMessage;
using tessel_types::HarnessError;
using tessel_types::HarnessPhase;

// The harness taken for one prompt or continuation between its idle test and its entry into
// Turning, so that no second one passes the test meanwhile. Given up when it goes away.
class AgentHarness::Admission {
 public:
  explicit Admission(SharedInner inner) : inner_(std::move(inner)) {}
  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (inner_) inner_->with_even_if_broken([](HarnessInner& inner) { inner.run_admitted = false; });
  }
  // The run has entered Turning, which cleared the mark in the same critical section.
  void consumed() { inner_.reset(); }

 private:
  SharedInner inner_;
};

template <typename Admit>
std::expected<AgentHarness::Admission, HarnessError> AgentHarness::admit(Admit&& admit) const {
  auto refused = inner_->with([&](HarnessInner& inner) -> std::optional<HarnessPhase> {
    if (inner.state.phase != HarnessPhase::Idle) return inner.state.phase;
    // Another prompt is on its way into its run.
    if (inner.run_admitted) return HarnessPhase::Turning;
    inner.run_admitted = true;
    admit(inner);
    return std::nullopt;
  });
  if (refused) return std::unexpected(HarnessError::NotIdle{*refused});
  return Admission(inner_);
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

std::expected<void, HarnessError> AgentHarness::prompt(std::string text,
                                                       const platform::CancellationToken& token) const {
  return prompt_with_messages({user_text_message(std::move(text))}, token);
}

std::expected<void, HarnessError> AgentHarness::prompt_with_messages(std::vector<AgentMessage> messages,
                                                                     const platform::CancellationToken& token) const {
  std::vector<AgentMessage> queued;
  std::shared_ptr<IdleWatcherHook> idle_watcher;
  auto admission = admit([&](HarnessInner& inner) {
    inner.state.last_error.reset();
    queued = std::exchange(inner.state.next_turn, {});
    idle_watcher = inner.idle_watcher;
  });
  if (!admission) return std::unexpected(std::move(admission.error()));
  if (idle_watcher) idle_watcher->cancel();

  if (token.is_cancelled()) return std::unexpected(caller_gave_up());
  // The hooks asked before the run are not waited for once the token in the slot (a workflow
  // step's) is cancelled or the caller gives up: the run would not start then.
  auto slot = inner_->with([](const HarnessInner& inner) { return inner.abort_token; });
  const platform::CancellationToken hook_waits = slot ? slot->child_token() : platform::CancellationToken();
  const auto gave_up = token.on_cancel([hook_waits] { hook_waits.cancel(); });
  const tessel_types::HookWaitScope scope(hook_waits);
  if (auto compacted = try_auto_compact(token); !compacted) return compacted;

  queued.insert(queued.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  auto run_messages = run_before_run_hook(std::move(queued));
  // A hook given up for an abort fails as the abort does, not as a failing hook.
  if (!run_messages && hook_waits.is_cancelled()) return std::unexpected(caller_gave_up());
  if (!run_messages) return std::unexpected(std::move(run_messages.error()));
  if (token.is_cancelled()) return std::unexpected(caller_gave_up());
  return run_loop(std::move(*admission), std::move(*run_messages), token);
}

std::expected<void, HarnessError> AgentHarness::continue_run(const platform::CancellationToken& token) const {
  std::shared_ptr<AsyncSpawnHookHandle> spawn_hook;
  auto admission = admit([&](HarnessInner& inner) { spawn_hook = inner.async_spawn_hook; });
  if (!admission) return std::unexpected(std::move(admission.error()));
  std::vector<AgentMessage> messages;
  if (spawn_hook) {
    spawn_hook->borrow_completion_rx();
    if (auto delivered = spawn_hook->drain_completions()) messages.push_back(std::move(*delivered));
    spawn_hook->release_completion_rx();
  }
  if (token.is_cancelled()) return std::unexpected(caller_gave_up());
  return run_loop(std::move(*admission), std::move(messages), token);
}

std::expected<session::BuiltContext, HarnessError> AgentHarness::build_context() const {
  auto built = session_.build_context();
  if (!built) return std::unexpected(HarnessError(std::move(built.error())));
  return std::move(*built);
}

std::expected<std::vector<AgentMessage>, HarnessError> AgentHarness::run_before_run_hook(
    std::vector<AgentMessage> messages) const {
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
  if (!answered) return std::unexpected(HarnessError(std::move(answered.error())));
  messages.insert(messages.end(), std::make_move_iterator(answered->additional_messages.begin()),
                  std::make_move_iterator(answered->additional_messages.end()));
  // A system prompt from the hooks outlives the run: later runs and the state show it.
  if (answered->system_prompt) {
    inner_->with([&](HarnessInner& inner) { inner.state.system_prompt = std::move(answered->system_prompt); });
  }
  return messages;
}

std::expected<void, HarnessError> AgentHarness::run_loop(Admission admission, std::vector<AgentMessage> messages,
                                                         const platform::CancellationToken& token) const {
  std::optional<std::pair<MessageReceiver, MessageReceiver>> queues;
  platform::CancellationToken run_token;
  std::optional<std::string> system_prompt;
  tessel_types::ToolList tool_snapshot;
  std::shared_ptr<AsyncSpawnHookHandle> spawn_hook;
  std::shared_ptr<IdleWatcherHook> idle_watcher;
  // The run is prepared in the critical section that enters Turning: a refused entry changes
  // nothing, so it cannot disturb the operation that holds the harness.
  auto guard = enter_phase_with(HarnessPhase::Turning, [&](HarnessInner& inner) {
    HarnessState& state = inner.state;
    state.streaming_message.reset();
    state.running_tool_ids.clear();
    queues.emplace(inner.reset_channels());
    // A token put there before (a workflow step's) becomes the run token; a copy stays for abort.
    if (inner.abort_token) run_token = *inner.abort_token;
    inner.abort_token = run_token;
    system_prompt = state.system_prompt;
    tool_snapshot = state.tools;
    spawn_hook = inner.async_spawn_hook;
    idle_watcher = inner.idle_watcher;
    inner.run_admitted = false;
  });
  if (!guard) return std::unexpected(std::move(guard.error()));
  admission.consumed();

  // The end of a run: nothing of it stays running or streaming, the token slot is emptied, and the
  // tools of the run's start come back unless `set_tools` replaced them during a run that went
  // well. Entries of a run that failed, or that its caller gave up on, are never written.
  auto end_run = [&](HarnessInner& inner, bool went_well, bool discard_pending) {
    HarnessState& state = inner.state;
    state.streaming_message.reset();
    state.running_tool_ids.clear();
    inner.running_tool_names.clear();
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
    // broken lock, so that no wrapped tools or stale token outlive it; the phase guard then
    // returns the harness to Idle.
    auto released = inner_->with_even_if_broken([&](HarnessInner& inner) { return end_run(inner, false, true); });
    if (spawn_hook) spawn_hook->release_completion_rx();
    throw;
  }
  const bool dropped = driven && *driven == DriveEnd::Dropped;

  auto released = inner_->with([&](HarnessInner& inner) {
    if (!driven) inner.state.last_error = driven.error().to_string();
    return end_run(inner, driven.has_value(), !driven || dropped);
  });
  if (spawn_hook) spawn_hook->release_completion_rx();
  { auto left = std::move(*guard); }
  // A run its caller gave up on starts no continuation.
  if (idle_watcher && !dropped) idle_watcher->on_idle();

  if (!driven) return std::unexpected(std::move(driven.error()));
  if (dropped) return std::unexpected(caller_gave_up());
  return {};
}

}  // namespace tessel_agent
