#pragma once
// Everything of a harness that changes after construction, behind the harness's one lock
// (`platform::Guarded<HarnessInner>`). `HarnessState` is the part that `AgentHarness::state()`
// copies out; the rest of `HarnessInner` is the harness's own bookkeeping.
//
// Critical sections are short: nothing waits, calls a hook, emits an event, publishes the phase
// or takes the cost lock while holding this lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/mpsc.hpp"
#include "tessel_agent/harness/compaction_settings.hpp"
#include "tessel_agent/harness/follow_up.hpp"
#include "tessel_agent/harness/service_evidence.hpp"
#include "tessel_agent/harness/options.hpp"
#include "tessel_agent/session/types.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_agent {

struct HarnessState {
  std::string model;
  // During a run: the hook-wrapped tools of the run (or a list set during it).
  tessel_types::ToolList tools;
  // Written to the session, in order, at the run's next turn end, or at its end.
  std::deque<session::SessionEntryPayload> pending_writes;
  // Taken whole by the next prompt, placed before its own messages.
  std::vector<tessel_types::AgentMessage> next_turn;
  std::optional<std::string> system_prompt;
  // The assistant message being streamed.
  std::optional<tessel_types::AssistantMessage> streaming_message;
  // The display text of the last run error; cleared when a prompt is admitted.
  std::optional<std::string> last_error;
  std::optional<vantor::ResponseFormat> response_format;
  std::optional<float> temperature;
  tessel_types::ThinkingLevel thinking_level;
  std::set<std::string> running_tool_ids;
  // Absent: every tool is active.
  std::optional<std::set<std::string>> active_tools;
  std::optional<ModelInfo> model_info;
  // `set_tools` replaced the tools while a run was in progress.
  bool tools_replaced_in_run = false;
  tessel_loop::FinalAnswerMode final_answer_mode = tessel_loop::kDefaultFinalAnswerMode;
  tessel_types::HarnessPhase phase = tessel_types::HarnessPhase::Idle;
};

using MessageSender = platform::BoundedSender<tessel_types::AgentMessage>;
using MessageReceiver = platform::Receiver<tessel_types::AgentMessage>;
// The receiving ends of one run's steering and follow-up queues, in this order.
using RunQueues = std::pair<MessageReceiver, MessageReceiver>;

// What the path up to `through` shows of `model`'s counts for `window`, with fixed parts of
// `fixed_tokens`: the measure of its newest credible answer, or none when no answer's count is
// credible. Stored entries never change, so that stays true of every path through it, and a prompt
// need not read again what lies before it.
struct KnownCounts {
  std::string model;
  std::uint64_t window = 0;
  std::uint64_t fixed_tokens = 0;
  tessel_types::EntryId through;
  std::optional<MeasuredScale> measured;
};

struct HarnessInner {
  std::optional<tessel_loop::RetryConfig> retry;
  HarnessState state;
  std::vector<tessel_types::Skill> skills;
  std::vector<tessel_types::PromptTemplate> prompt_templates;
  std::optional<CompactionModelConfig> compaction_model;
  // Sending ends of the current queues; their receivers are held by the prompt or continuation in
  // progress only (from its admission to its end), so between runs both queues are closed.
  MessageSender steer_tx;
  MessageSender follow_up_tx;
  // Tool-use id to tool name, for the calls that are executing.
  std::map<std::string, std::string> running_tool_names;
  SharedCost cost;
  SharedSkills shared_skills;
  // The token `abort` cancels: the run's (from a prompt's admission on), or one put there by
  // another party before a run.
  std::optional<platform::CancellationToken> abort_token;
  // The token an `abort` took from that slot and is cancelling, until it has: a second abort meanwhile
  // cancels it too, and so waits as the first does for the change of a file that it stops.
  std::optional<platform::CancellationToken> aborting_token;
  std::size_t queue_capacity = 0;
  // As given; an absent amount scales with the context window (AutoCompactSettings).
  std::optional<std::uint32_t> compaction_reserve_tokens;
  std::optional<std::uint32_t> compaction_keep_recent_tokens;
  std::shared_ptr<IdleWatcherHook> idle_watcher;
  std::shared_ptr<AsyncSpawnHookHandle> async_spawn_hook;
  std::shared_ptr<AbortCascadeHook> abort_cascade_hook;
  std::uint32_t max_tokens = 0;
  bool auto_compact = false;
  // What the services said of their counts, for automatic compaction.
  ServiceEvidence service_evidence;
  std::optional<KnownCounts> known_counts;
  // From the start of a run's loop to its end (not while a prompt compacts or asks its before-run
  // hooks): the recording setters queue their entries for the run's turn-end flushes.
  bool run_in_progress = false;

  // Opens fresh steering and follow-up queues for a run: the old sending ends are dropped (which
  // closes an old queue for good) and the new receiving ends, steering first, go to the run.
  RunQueues reset_channels();
  // The compaction settings with the current model information.
  AutoCompactSettings compaction_settings() const;
  // The same as compaction judges by: a model given no window is held to the one its refusals
  // showed, and the amounts scale with it.
  AutoCompactSettings judged_compaction_settings() const;
  // What a summary the conversation's own model writes may answer (a compaction's without a
  // compaction model, and a branch's alike): the model's limit by its model information, else
  // max_tokens, within what a summary needs of `context_window`.
  std::uint32_t own_summary_answer_limit(std::uint32_t context_window) const;
};

using SharedInner = std::shared_ptr<platform::Guarded<HarnessInner>>;

// A closed queue of `capacity` places: its receiving end is dropped at once.
MessageSender closed_queue(std::size_t capacity);

}  // namespace tessel_agent
