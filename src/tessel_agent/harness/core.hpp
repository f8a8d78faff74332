#pragma once
// AgentHarness: one conversation (a session tree) and everything needed to run the agent loop over
// it — provider, tools, hooks, queues, the phase and the event broadcast. The harness is shared
// through a `std::shared_ptr`; every operation takes it by shared reference and may be called
// from any thread.
//
//   auto harness = tessel_agent::AgentHarness::new_in_memory(provider, env, AgentHarnessOptions("model"));
//   auto events = harness->subscribe();          // sees what is sent from now on
//   harness->next_turn("also mind the tests");   // accepted in every phase
//   harness->steer("stop");                      // Closed: no run holds the steering queue
//
// Phases: Idle is the resting phase; Turning (a prompt or continuation, from its admission to its
// end) and Branching (a branch operation) are entered from Idle by `enter_phase` and left to Idle
// when the returned guard goes away; a prompt's automatic compaction turns Turning into Compacting
// for its length (`PhaseSwitch`). Each change is announced by a "phase_change" event.
// `enter_phase` is the only exclusion between those operations; queues and settings work in every
// phase.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/cancellation.hpp"
#include "platform/watch.hpp"
#include "tessel_agent/compaction.hpp"
#include "tessel_agent/harness/branches.hpp"
#include "tessel_agent/harness/compaction_ops.hpp"
#include "tessel_agent/harness/event.hpp"
#include "tessel_agent/harness/follow_up.hpp"
#include "tessel_agent/harness/options.hpp"
#include "tessel_agent/harness/state.hpp"
#include "tessel_agent/session/session.hpp"
#include "tessel_loop/convert.hpp"
#include "tessel_loop/loop_fn.hpp"
#include "tessel_types/cost.hpp"
#include "tessel_types/env.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/messages.hpp"
#include "vantor/provider.hpp"

namespace tessel_agent {

class AgentHarness;

using HarnessEventHandle = std::shared_ptr<const AgentHarnessEvent>;
using HarnessEventReceiver = platform::BroadcastReceiver<HarnessEventHandle>;

// Returns the harness to Idle when it goes away, with a "phase_change" event from the phase it
// left. Works on a broken lock too, so a failed operation never leaves the harness busy for good.
class PhaseGuard {
 public:
  PhaseGuard(PhaseGuard&& other) noexcept : harness_(std::move(other.harness_)) {}
  PhaseGuard& operator=(PhaseGuard&&) = delete;
  PhaseGuard(const PhaseGuard&) = delete;
  ~PhaseGuard();

 private:
  friend class AgentHarness;
  explicit PhaseGuard(std::shared_ptr<const AgentHarness> harness) : harness_(std::move(harness)) {}
  std::shared_ptr<const AgentHarness> harness_;
};

// Shows `during` in place of the phase its owner holds the harness in, for its lifetime, each
// change announced by a "phase_change" event (held to during, then back). Works on a broken lock
// too.
class PhaseSwitch {
 public:
  PhaseSwitch(const AgentHarness& harness, tessel_types::HarnessPhase during);
  PhaseSwitch(const PhaseSwitch&) = delete;
  PhaseSwitch& operator=(const PhaseSwitch&) = delete;
  ~PhaseSwitch();

 private:
  const AgentHarness& harness_;
  tessel_types::HarnessPhase held_;
};

// Puts a token into the harness's abort-token slot for its lifetime, so that `abort` cancels it,
// and puts the slot's earlier value back when it goes away (whatever the slot holds then is
// dropped, not cancelled). Works on a broken lock too.
class AbortTokenGuard {
 public:
  AbortTokenGuard(const AgentHarness& harness, platform::CancellationToken token);
  AbortTokenGuard(AbortTokenGuard&& other) noexcept = default;
  AbortTokenGuard& operator=(AbortTokenGuard&&) = delete;
  AbortTokenGuard(const AbortTokenGuard&) = delete;
  ~AbortTokenGuard();

 private:
  SharedInner inner_;
  std::optional<platform::CancellationToken> previous_;
};

class AgentHarness : public std::enable_shared_from_this<AgentHarness> {
 public:
  using ProviderHandle = std::shared_ptr<const vantor::Provider>;
  using EnvHandle = std::shared_ptr<const tessel_types::ExecutionEnv>;

  // Checks the options and assembles an idle harness over `session`. Touches neither the session
  // nor the provider, and sends no event. Stops with a native failure when the queue capacity is
  // 0 or the tool names conflict (the conflict's own text).
  static std::shared_ptr<AgentHarness> with_session(ProviderHandle provider, EnvHandle env,
                                                    session::Session session, AgentHarnessOptions options);

  // As `with_session`, over a fresh in-memory session.
  static std::shared_ptr<AgentHarness> new_in_memory(ProviderHandle provider, EnvHandle env,
                                                     AgentHarnessOptions options);

  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // ---- state, phases and events

  // A copy of the whole harness state, taken at one moment (tool handles are shared).
  HarnessState state() const;

  // Leaves Idle for `phase`; NotIdle (naming the current phase, no event) when not idle.
  std::expected<PhaseGuard, tessel_types::HarnessError> enter_phase(tessel_types::HarnessPhase phase) const;

  // A copy of the cost totals.
  tessel_types::CostAggregate usage() const;
  // Zeroes the totals in place; the cost hook goes on adding to the same aggregate.
  void reset_usage() const;
  // What counts a response into the totals (null for a harness not made by the builder); a
  // sub-agent of this harness hands each of its responses to it.
  const std::shared_ptr<tessel_types::AfterProviderResponseHook>& cost_counter() const { return cost_counter_; }

  // Sends to every current subscriber; with none, the event is dropped.
  void emit(AgentHarnessEvent event) const;
  // A receiver of the events sent from now on.
  HarnessEventReceiver subscribe() const;

  // Completes (Ready) once the phase is Idle; Cancelled or TimedOut when `token` or `deadline`
  // end the wait first.
  platform::WaitResult wait_for_idle(const platform::CancellationToken& token = {},
                                     platform::Deadline deadline = platform::kNoDeadline) const;

  // Completes at once when idle, else when the current run sends "settled" or "aborted", or when
  // the phase goes back to Idle without either (a run whose caller stopped waiting, a compaction
  // or branch operation). After lost events it looks at the phase again rather than giving up.
  platform::WaitResult wait_for_settled(const platform::CancellationToken& token = {},
                                        platform::Deadline deadline = platform::kNoDeadline) const;

  // ---- message queues and abort

  // Queues a message that the run adds to its context before its next turn. Closed when no run
  // holds the queue, Full when it has no free place; a refused message is discarded.
  std::expected<void, QueueSendError> steer_message(tessel_types::AgentMessage message) const;
  // Queues a message that starts another turn when the run would otherwise stop; a full or
  // closed queue discards it without notice.
  void follow_up_message(tessel_types::AgentMessage message) const;
  // Queues a message for the next prompt, which puts it before its own; accepted in every phase.
  void next_turn_message(tessel_types::AgentMessage message) const;

  // The same with a user message of one text block, stamped now.
  std::expected<void, QueueSendError> steer(std::string text) const;
  void follow_up(std::string text) const;
  void next_turn(std::string text) const;

  bool has_queued_messages() const;

  // Replace the queue(s) with closed ones, discarding what they held; `clear_all_queues` also
  // empties the next-turn list. NotIdle unless the harness is idle.
  std::expected<void, tessel_types::HarnessError> clear_steering_queue() const;
  std::expected<void, tessel_types::HarnessError> clear_follow_up_queue() const;
  std::expected<void, tessel_types::HarnessError> clear_all_queues() const;

  // Puts a token (or none) into the abort-token slot; the earlier one is dropped, not cancelled.
  void set_abort_token(std::optional<platform::CancellationToken> token) const;

  // Cancels the idle watcher, then every sub-agent, then the token in the slot (which it
  // empties). Never waits or fails, and sends no event.
  void abort() const;

  void set_idle_watcher(std::shared_ptr<IdleWatcherHook> hook) const;
  // Hands the hook a follow-up handle on this harness first, then installs it.
  void set_async_spawn_hook(std::shared_ptr<AsyncSpawnHookHandle> hook) const;
  void set_abort_cascade_hook(std::shared_ptr<AbortCascadeHook> hook) const;

  // ---- runs
  //
  // A run's operation returns once the run has ended: success also when the loop reported an
  // error event (kept in `last_error`) or the run was aborted. An error means the run was refused
  // (NotIdle), a step before it failed or was aborted (the aborted agent error, after an
  // "aborted" event), or a session write failed. Cancelling `token` is the
  // caller giving up on the run: the run lets go of the loop at once, does its end-of-run
  // bookkeeping and returns the harness to Idle without "settled" or "aborted"; the operation
  // then fails with the aborted agent error.

  // Starts a run with `text` as one user message.
  std::expected<void, tessel_types::HarnessError> prompt(std::string text,
                                                         const platform::CancellationToken& token = {}) const;
  // Starts a run with the queued next-turn messages, then `messages`, then what before-run hooks
  // add; compacts first when automatic compaction is on and the context is full.
  std::expected<void, tessel_types::HarnessError> prompt_with_messages(
      std::vector<tessel_types::AgentMessage> messages, const platform::CancellationToken& token = {}) const;
  // Starts a run whose only new message is what the async-spawn hook drains (possibly nothing).
  std::expected<void, tessel_types::HarnessError> continue_run(const platform::CancellationToken& token = {}) const;
  // The model-facing context of the session's active path; takes no harness lock.
  std::expected<session::BuiltContext, tessel_types::HarnessError> build_context() const;

  // ---- compaction (only ever run by a prompt, when automatic compaction is on)

  // What compacting `entries` (the active path, root first) needs, from the settings now, before a
  // request that adds `new_messages` to them. `known`, when given, holds the measure of the path's
  // newest credible answer, known from an earlier reading of what lies before `entries`, for the
  // model, window and fixed parts it was read for: it stands only where the settings are still those.
  CompactionPrereqs compaction_prereqs(const std::vector<session::SessionEntry>& entries,
                                       const std::vector<tessel_types::AgentMessage>& new_messages = {},
                                       const std::optional<KnownCounts>& known = std::nullopt) const;
  // Plans the cut, asks the summary model (raced against `token`) and appends the compaction.
  std::expected<CompactionStats, tessel_types::HarnessError> execute_compaction(
      const std::vector<session::SessionEntry>& entries, const CompactionPrereqs& prereqs,
      const platform::CancellationToken& token) const;
  // Appends the compaction entry of `result` at the end of the active path; keeping nothing, the
  // entry takes `result.first_kept_entry` as its own id.
  std::expected<CompactionStats, tessel_types::HarnessError> apply_compaction_result(
      const CompactionResult& result, const std::vector<FileOperation>& file_operations, bool from_hook,
      const std::vector<session::SessionEntry>& entries, bool keeps_nothing = false) const;

  // Queues an entry for the session; the run's next turn end writes it.
  void push_pending_write(session::SessionEntryPayload payload) const;
  // Writes the pending entries in queue order, each removed only once its write succeeded; entries
  // queued meanwhile by the setters are written and counted too. A failed write stays at the front.
  // Only the run in progress calls it.
  std::expected<std::size_t, tessel_types::SessionError> flush_pending_writes() const;

  // The loop configuration of one run: the harness's settings now, its tools wrapped in the
  // tool-call hooks (the wrapped list also replaces the state's tools for the run), the
  // composites of the registered hooks and the run's queues and token.
  tessel_loop::LoopConfig build_loop_config(MessageReceiver steer, MessageReceiver follow_up,
                                            platform::CancellationToken run_token) const;

  // ---- branches
  //
  // The three reshaping operations and the summary hold phase Branching for their whole length
  // and refuse with NotIdle when the harness is busy; a session failure comes back wrapped as
  // Session and leaves the steps before it done. Each success sends its branch event between the
  // two phase changes.

  // Appends a branch point (with `label`) below `from_entry` and moves the cursor onto it;
  // returns its id. "entry not found" when `from_entry` is not stored.
  std::expected<tessel_types::EntryId, tessel_types::HarnessError> fork_branch(
      const tessel_types::EntryId& from_entry, std::optional<std::string> label) const;
  // Moves the cursor to `target`; "branch_switched" also when it was there already.
  std::expected<void, tessel_types::HarnessError> navigate_tree(const tessel_types::EntryId& target) const;
  // Deletes `leaf`, its subtree and the single-child chain above it (see `Session::delete_branch`).
  std::expected<void, tessel_types::HarnessError> delete_branch(const tessel_types::EntryId& leaf) const;
  // One record per leaf, in the storage's order; works in every phase and changes nothing.
  std::expected<std::vector<BranchInfo>, tessel_types::HarnessError> list_branches() const;
  // Asks the harness's provider for a summary of the path from the root to `leaf`, as its model
  // would be sent it (the last compaction's summary and what came after it) and fitted to the
  // window as a compaction's summary is, and appends it at the cursor. `abort` ends it (the
  // aborted agent error).
  std::expected<session::BranchSummaryEntry, tessel_types::HarnessError> generate_branch_summary(
      const tessel_types::EntryId& leaf) const;

  // ---- runtime settings (every phase)
  //
  // The recording setters write their entry to the session before sending their event, unless a
  // run or a branch operation is in progress (a prompt's compaction and before-run hooks come
  // before its run): then they queue it for the run's next turn-end flush (or its end) and send the
  // event at once. A failed session write keeps the new setting and sends nothing.

  // A name equal to the current one changes nothing (`model_info` included).
  std::expected<void, tessel_types::HarnessError> set_model(std::string model,
                                                            std::optional<ModelInfo> model_info) const;
  std::expected<void, tessel_types::HarnessError> set_thinking_level(tessel_types::ThinkingLevel level) const;
  // Replaces the whole list (builder-added tools too); a list that fails the tool-name check is
  // refused and the old tools stay. The active subset is kept as it was.
  std::expected<void, tessel_types::HarnessError> set_tools(tessel_types::ToolList tools) const;
  // Absent: every tool. Names are not checked against the tools; nothing is recorded.
  void set_active_tools(std::optional<std::set<std::string>> tools) const;
  void set_temperature(std::optional<float> temperature) const;
  void set_max_tokens(std::uint32_t max_tokens) const;
  void set_system_prompt(std::optional<std::string> prompt) const;

  // ---- what the harness was built with

  // The session handle synchronises through its storage.
  session::Session& session() const { return session_; }
  const ProviderHandle& provider() const { return provider_; }
  const EnvHandle& env() const { return env_; }
  const HarnessHooks& hooks() const { return hooks_; }
  const tessel_types::StreamOptions& stream_options() const { return stream_options_; }
  const std::shared_ptr<tessel_loop::ConvertToLlmHook>& converter() const { return converter_; }
  // The state behind the harness's lock, for the parts of the harness that work on it.
  const SharedInner& inner() const { return inner_; }

 private:
  friend class PhaseGuard;
  friend class PhaseSwitch;

  AgentHarness(ProviderHandle provider, EnvHandle env, session::Session session, AgentHarnessOptions options);

  // Leaves Idle for `phase`, running `under_lock` in the same critical section.
  std::expected<PhaseGuard, tessel_types::HarnessError> enter_phase_with(
      tessel_types::HarnessPhase phase, const std::function<void(HarnessInner&)>& under_lock) const;
  void leave_phase() const;
  // Puts the harness in `to`, whatever its phase, and gives the phase it left.
  tessel_types::HarnessPhase change_phase(tessel_types::HarnessPhase to) const;

  // Writes `payload` now when `write_now`, then sends `event`; the state change and the queueing
  // were done by the caller.
  std::expected<void, tessel_types::HarnessError> record_setting(bool write_now, session::SessionEntryPayload payload,
                                                                 AgentHarnessEvent event) const;

  class Admitted;
  // Takes the harness for a prompt or continuation: enters Turning (refused unless idle) and puts
  // the run token in the slot; `admit` runs in the same critical section.
  template <typename Admit>
  std::expected<Admitted, tessel_types::HarnessError> admit(Admit&& admit) const;
  // The failure of a prompt or continuation that ends before its run starts.
  std::unexpected<tessel_types::HarnessError> end_before_run(const Admitted& admitted,
                                                             tessel_types::HarnessError error) const;

  // The call that writes a summary (of a compaction or a branch), streamed and read whole, and
  // reported to the after-provider-response hooks as the loop reports each of its own calls.
  std::expected<vantor::ChatResponse, vantor::LlmError> summary_chat(const vantor::Provider& provider,
                                                                     const vantor::ChatRequest& request,
                                                                     const platform::CancellationToken& token) const;
  // Asks for one summary (of a compaction or a branch): its prompt fitted to the summary model's
  // budget as its evidence stands, and, refused, asked again for less (within the window the
  // refusal named, and less than the request refused). With `teaches`, what the summary model's
  // answer or refusal shows is kept for later requests; without, it stays with this call.
  std::expected<SummaryAnswer, tessel_types::HarnessError> request_summary(
      const SummaryAsk& ask, bool teaches, const platform::CancellationToken& token) const;
  // The steps of a prompt before its run: the automatic compaction, then the before-run hooks.
  // Each step ends at an abort (`run_token`) or when the caller gives up, with the aborted error.
  std::expected<std::vector<tessel_types::AgentMessage>, tessel_types::HarnessError> prepare_run(
      std::vector<tessel_types::AgentMessage> messages, const platform::CancellationToken& run_token,
      const platform::CancellationToken& caller_token) const;
  std::expected<void, tessel_types::HarnessError> try_auto_compact(
      const std::vector<tessel_types::AgentMessage>& new_messages, const platform::CancellationToken& token) const;
  // Keeps what a prompt's request is judged to need, for a refusal of it to correct the judgement.
  void remember_judgement(const CompactionPrereqs& prereqs) const;
  // The same, weighed again over the history a compaction has just made, by the figures it was
  // judged by.
  void judge_request(const CompactionPrereqs& judged, const std::vector<tessel_types::AgentMessage>& new_messages) const;
  // What the before-compact hooks decide (Proceed when none is registered); a hook is not waited
  // for once `token` is cancelled.
  tessel_types::BeforeCompactDecision ask_before_compact_hooks(const std::vector<session::SessionEntry>& entries,
                                                               const CompactionPrereqs& prereqs,
                                                               const platform::CancellationToken& token) const;
  // Carries out the hooks' decision: the default rule (the threshold) for Proceed.
  std::expected<CompactionStats, tessel_types::HarnessError> do_compact(const std::vector<session::SessionEntry>& entries,
                                                                        const CompactionPrereqs& prereqs,
                                                                        tessel_types::BeforeCompactDecision decision,
                                                                        const platform::CancellationToken& token) const;
  std::expected<std::vector<tessel_types::AgentMessage>, tessel_types::HarnessError> run_before_run_hook(
      std::vector<tessel_types::AgentMessage> messages, const platform::CancellationToken& stop) const;
  std::expected<void, tessel_types::HarnessError> run_loop(Admitted admitted,
                                                           std::vector<tessel_types::AgentMessage> messages,
                                                           const platform::CancellationToken& token) const;

  // How a drive ended, when it did not fail.
  enum class DriveEnd : std::uint8_t {
    // "agent_end" and "settled", "aborted", or the loop's stream ended.
    Finished,
    // The caller gave up (its token was cancelled): no "settled" or "aborted" was sent.
    Dropped,
  };
  std::expected<DriveEnd, tessel_types::HarnessError> drive_loop(std::vector<tessel_types::AgentMessage> messages,
                                                                 std::optional<std::string> system_prompt,
                                                                 MessageReceiver steer, MessageReceiver follow_up,
                                                                 platform::CancellationToken run_token,
                                                                 const platform::CancellationToken& caller_token) const;

  tessel_types::StreamOptions stream_options_;
  HarnessHooks hooks_;
  ProviderHandle provider_;
  mutable session::Session session_;
  EnvHandle env_;
  SharedInner inner_;
  // Both channels synchronise internally; the harness sends on them from shared references.
  mutable platform::BroadcastSender<HarnessEventHandle> events_;
  mutable platform::WatchSender<tessel_types::HarnessPhase> phase_tx_;
  // Held from storing a phase change to announcing it (not while anything waits), so that the
  // watched phase and the "phase_change" events follow the state's order: without it, a guard's
  // late announcement of Idle could land after the next operation announced its own phase.
  mutable std::mutex phase_change_;
  platform::WatchReceiver<tessel_types::HarnessPhase> phase_rx_;
  std::shared_ptr<tessel_loop::ConvertToLlmHook> converter_;
  std::shared_ptr<tessel_types::AfterProviderResponseHook> cost_counter_;
};

// A user message of one text block holding `text` unchanged, stamped with the current UTC time.
tessel_types::AgentMessage user_text_message(std::string text);

// The error's text and what the refusing service said where that text leaves it out
// ("...: unauthorized (the service said: ...)").
std::string failure_text(const std::string& error_text, const std::optional<std::string>& service_message);
// The same for an agent error: what the service said is known for a provider's error.
std::string failure_text(const tessel_types::AgentError& error);

// Logs a warning of a failure the caller may not look at: `what`, then `failure_text`.
void warn_of_failure(std::string_view what, const std::string& error_text,
                     const std::optional<std::string>& service_message);

// A summary request that the provider failed: a summary failure with the error's text and what the
// service said, logged under `what` as a failed run is.
tessel_types::HarnessError summary_request_failed(std::string_view what, const vantor::LlmError& error);

}  // namespace tessel_agent
