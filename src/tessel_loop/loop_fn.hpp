#pragma once
// One agent run: starting from a conversation, ask the model, run the tools its answer calls,
// feed the results back and repeat until an answer needs no further turn, a hook decides
// otherwise or an error ends the run. The run is a pull stream of `AgentEvent`s, from
// `agent_start` to `agent_end`; every failure shows as an `error` event followed by `agent_end`.
//
//   auto events = tessel_loop::run_loop(std::move(config), std::move(context), provider);
//   while (auto event = events.next(token)) {
//     forward(*event);
//   }
//   // events.next() failed: Closed after agent_end, or Cancelled when `token` was cancelled
//
// The run advances only while its consumer waits in `next`: after handing an event over it does
// nothing until it is asked for the next one, so a steering message sent after an event of turn 0
// is seen at the start of turn 1. Dropping the stream abandons the run at whatever it waits for
// (an open provider call, the model's stream, the tool batch, whose tools see their token
// cancelled); a hook or tool that is running is left to return on its own, and nothing of the run
// happens after that. Hooks are called with the abandonment as their hook wait token, so a hook
// that waits for its answer elsewhere stops waiting then.
//
// Order of one turn: turn_start, message_start, the answer's events ending with message_end,
// then, for a tool turn, tool_execution_start for every call, the tools' progress updates,
// tool_execution_end for every call in call order, the final-answer message (tool mode), and
// turn_end. A call whose arguments do not parse never runs: its result is an error that gives the
// model the reader's words (as a call of a tool not offered gets "Unknown tool"). The run's token
// is tested at every turn start, raced with the wait between provider attempts and handed to
// every tool call; an open provider call, the stream being read and the hooks run to their end.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancellation.hpp"
#include "platform/channel_result.hpp"
#include "platform/mpsc.hpp"
#include "platform/runtime.hpp"
#include "tessel_loop/config.hpp"
#include "tessel_loop/convert.hpp"
#include "tessel_loop/final_answer.hpp"
#include "tessel_loop/turn_tools.hpp"
#include "tessel_types/env.hpp"
#include "tessel_types/events.hpp"
#include "tessel_types/hooks.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/tool.hpp"
#include "vantor/provider.hpp"
#include "vantor/types/request.hpp"

namespace tessel_loop {

// What one run is given besides its starting conversation and provider. The run takes it over
// whole; it shares only what the handles share.
struct LoopConfig {
  // The model of every request; a next-turn directive may replace it.
  std::string model;
  // Every tool registered for the run; a next-turn directive may replace the list.
  tessel_types::ToolList tools;
  // When present, only these tools are offered.
  ActiveToolNames active_tools;
  std::shared_ptr<const tessel_types::ExecutionEnv> env;
  // Tested at every turn start, raced with the wait between provider attempts, handed to tools.
  platform::CancellationToken cancel_token;
  // Copied at every turn for the before-provider-request hook; gives the call's time-out and
  // retry limits.
  tessel_types::StreamOptions stream_options;
  // Turns the conversation into provider messages at every turn; null: a `DefaultConvertToLlm`.
  std::shared_ptr<ConvertToLlmHook> convert_to_llm;
  // The hooks; null ones are not asked.
  std::shared_ptr<tessel_types::TransformContextHook> transform_context;
  std::shared_ptr<tessel_types::PrepareNextTurnHook> prepare_next_turn;
  std::shared_ptr<tessel_types::ShouldStopHook> should_stop;
  std::shared_ptr<tessel_types::BeforeProviderRequestHook> before_provider_request;
  std::shared_ptr<tessel_types::AfterProviderResponseHook> after_provider_response;
  // Every queued steering message is taken at the start of every turn but the first.
  std::optional<platform::Receiver<tessel_types::AgentMessage>> steer_queue;
  // One message is taken when an answer without tool calls would otherwise end the run.
  std::optional<platform::Receiver<tessel_types::AgentMessage>> follow_up_queue;
  std::optional<vantor::ResponseFormat> response_format;
  std::uint32_t max_tokens = vantor::ChatRequestBuilder::kDefaultMaxTokens;
  std::optional<float> temperature;
  std::optional<tessel_types::ThinkingLevel> thinking_level;
  // Absent: no retries unless the stream options give a count.
  std::optional<RetryConfig> retry;
  // Every call of a turn runs alone.
  bool sequential_tools = false;
  FinalAnswerMode final_answer_mode = kDefaultFinalAnswerMode;
  // Told of every message the run adds to its conversation, as it adds it and in that order: the
  // answers, the tool results and the messages that no event carries (steering and follow-up
  // messages). A record kept from it alone holds the conversation exactly as the model saw it.
  // Called on the run's thread; null: nobody is told.
  std::function<void(const tessel_types::AgentMessage&)> on_message_added;
};

class LoopRun;

// The events of one run. Move-only; owned by one consumer.
class AgentEventStream {
 public:
  struct Shared;

  AgentEventStream(AgentEventStream&&) noexcept;
  AgentEventStream& operator=(AgentEventStream&&) noexcept;
  ~AgentEventStream();

  // The next event, waiting until the run has made it. Closed once `agent_end` has been taken
  // (and on every later call); Cancelled when `token` is cancelled (it wins over a ready event):
  // the run carries on and the event it makes is handed over by the next call.
  platform::RecvResult<tessel_types::AgentEvent> next(const platform::CancellationToken& token = {});

  // How `drive` ended.
  enum class DriveEnd : std::uint8_t {
    Ended,      // the run ended; `agent_end` (or nothing, when it had gone) was the last event
    Stopped,    // the sink returned false
    Cancelled,  // `token` was cancelled
  };
  // Runs the rest of the run on the calling thread, handing each event to `sink` as it is made,
  // without a thread of its own and without a hand-over per event. `sink` returns false to stop
  // the run. A cancelled `token` abandons the run, which unwinds (its provider call, tool batch
  // and waits end) before this returns; a callback the run is inside still finishes, but a hook's
  // wait for an answer from elsewhere (hook_wait_token) ends at once. The stream
  // is spent afterwards: `next` returns Closed.
  DriveEnd drive(const std::function<bool(tessel_types::AgentEvent)>& sink, const platform::CancellationToken& token);

 private:
  friend AgentEventStream run_loop(LoopConfig config, tessel_types::AgentContext context,
                                   std::shared_ptr<const vantor::Provider> provider);
  AgentEventStream(std::shared_ptr<Shared> shared, std::unique_ptr<LoopRun> run);

  void abandon();

  std::shared_ptr<Shared> shared_;
  // The run until its first event is asked for; from then on its own task holds it.
  std::unique_ptr<LoopRun> run_;
};

// The run over `context` with `provider`. Nothing runs until the first event is asked for.
AgentEventStream run_loop(LoopConfig config, tessel_types::AgentContext context,
                          std::shared_ptr<const vantor::Provider> provider);

}  // namespace tessel_loop
