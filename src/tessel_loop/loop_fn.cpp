#include "tessel_loop/loop_fn.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/uuid.hpp"
#include "tessel_loop/dispatch.hpp"
#include "tessel_loop/provider_call.hpp"
#include "tessel_loop/stream_state.hpp"

namespace tessel_loop {

using tessel_types::AgentError;
using tessel_types::AgentEvent;
using tessel_types::AgentMessage;
using tessel_types::AssistantMessage;
using tessel_types::ContentBlock;
using tessel_types::StopReason;
using tessel_types::ToolCallOutcome;

// The hand-over point between the run's task and its consumer. The run fills `slot` only while
// the consumer has asked (`requested`) and then waits until it is asked again, so it never works
// ahead of its consumer.
struct AgentEventStream::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  // The run's task has ended; nothing more will come once `slot` is empty.
  bool finished = false;
  bool abandoned = false;
  std::optional<AgentEvent> slot;
  // Set while `drive` runs the run on the consumer's thread: every event goes straight to it.
  const std::function<bool(AgentEvent)>* sink = nullptr;
  // Cancelled when the stream is dropped: gives up an open provider call, the stream being read
  // and the wait for the tool batch.
  platform::CancellationToken abandon;
  // A child of the configuration's token, so that dropping the stream also stops the tools and
  // the wait between provider attempts.
  platform::CancellationToken run_token;
};

namespace {

using Shared = AgentEventStream::Shared;

// Tells the run that its consumer has gone: its waits, its provider call and its tools end.
void abandon_shared(Shared& shared) {
  {
    std::lock_guard lock(shared.mutex);
    shared.abandoned = true;
  }
  // Outside the lock: the run's waits wake through these tokens and take the lock.
  shared.abandon.cancel();
  shared.run_token.cancel();
  shared.changed.notify_all();
}

std::string final_answer_required_text() {
  return "final-answer tool '" + std::string(kFinalAnswerToolName) +
         "' was required but the model stopped without calling it";
}

std::vector<ContentBlock::ToolUse> tool_calls_of(const AssistantMessage& message) {
  std::vector<ContentBlock::ToolUse> calls;
  for (const auto& block : message.content) {
    if (const auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) calls.push_back(*call);
  }
  return calls;
}

tessel_types::ToolResultMessage tool_result_message(const ToolCallOutcome& result) {
  tessel_types::ToolResultMessage message{.tool_use_id = result.tool_use_id,
                                          .is_error = !result.outcome,
                                          .timestamp = platform::UtcDateTime::now()};
  if (result.outcome) {
    message.content = result.outcome->content;
  } else {
    message.content = {ContentBlock::Text{result.outcome.error().to_string()}};
  }
  return message;
}

// The answer to a call whose arguments are not JSON, in the reader's words, so that the model can
// send it again.
tessel_types::ToolError unreadable_arguments(const std::string& reader_error) {
  return tessel_types::ToolError::InvalidArguments{"the arguments of this call could not be read as JSON (" +
                                                    reader_error +
                                                    "), so the tool was not run; send the call again with its "
                                                    "arguments as one valid JSON value"};
}

// A failure as `tool_execution_end` shows it: wrapped once more, so that its text is the
// failure's own text behind "tool execution failed: ".
tessel_types::ToolOutcome outcome_for_event(const tessel_types::ToolOutcome& outcome) {
  if (outcome) return outcome;
  return std::unexpected(tessel_types::ToolError::ExecutionFailed{outcome.error().to_string()});
}

}  // namespace

// One run, driven on a task of its own; every event goes through `emit`, which returns only when
// the consumer asks for the next one.
class LoopRun {
 public:
  LoopRun(LoopConfig config, tessel_types::AgentContext context, std::shared_ptr<const vantor::Provider> provider,
          std::shared_ptr<Shared> shared)
      : config_(std::move(config)),
        context_(std::move(context)),
        provider_(std::move(provider)),
        shared_(std::move(shared)),
        settings_{.model = config_.model,
                  .tools = config_.tools,
                  .response_format = config_.response_format
                                         ? std::make_shared<const vantor::ResponseFormat>(*config_.response_format)
                                         : nullptr,
                  .temperature = config_.temperature,
                  .thinking_level = config_.thinking_level
                                        ? std::make_shared<const tessel_types::ThinkingLevel>(*config_.thinking_level)
                                        : nullptr},
        active_(config_.active_tools) {
    if (!config_.convert_to_llm) config_.convert_to_llm = std::make_shared<DefaultConvertToLlm>();
  }

  void drive() {
    if (!emit(AgentEvent::AgentStart{})) return;
    for (;;) {
      switch (turn()) {
        case After::NextTurn: ++turn_index_; break;
        case After::EndRun: hand_over_last(AgentEvent::AgentEnd{std::move(new_messages_)}); return;
        case After::Gone: return;
      }
    }
  }

 private:
  // How a turn left the run.
  enum class After { NextTurn, EndRun, Gone };

  bool gone() const { return shared_->abandon.is_cancelled(); }

  bool emit(AgentEvent event) {
    Shared& shared = *shared_;
    if (shared.sink != nullptr) {
      if (gone()) return false;
      if ((*shared.sink)(std::move(event))) return true;
      abandon_shared(shared);
      return false;
    }
    std::unique_lock lock(shared.mutex);
    if (shared.abandoned) return false;
    shared.slot.emplace(std::move(event));
    shared.requested = false;
    shared.changed.notify_all();
    platform::wait_until(lock, shared.changed, shared.abandon, platform::kNoDeadline,
                         [&] { return shared.requested || shared.abandoned; });
    return !shared.abandoned;
  }

  // `agent_end`: after it the run has nothing left to do, so it does not wait to be asked again.
  void hand_over_last(AgentEvent event) {
    Shared& shared = *shared_;
    if (shared.sink != nullptr) {
      if (!gone()) (*shared.sink)(std::move(event));
      return;
    }
    {
      std::lock_guard lock(shared.mutex);
      if (shared.abandoned) return;
      shared.slot.emplace(std::move(event));
      shared.requested = false;
    }
    shared.changed.notify_all();
  }

  After fail(AgentError error) { return emit(AgentEvent::Error{std::move(error)}) ? After::EndRun : After::Gone; }

  // Every message the run adds to its conversation comes through here.
  void append(AgentMessage message) {
    if (config_.on_message_added) config_.on_message_added(message);
    context_.messages.push_back(message);
    new_messages_.push_back(std::move(message));
  }

  After turn() {
    if (shared_->run_token.is_cancelled()) return fail(AgentError::Aborted{});
    if (turn_index_ != 0 && config_.steer_queue) {
      while (auto steering = config_.steer_queue->try_recv()) append(std::move(*steering));
    }
    if (config_.transform_context) {
      auto transformed = config_.transform_context->transform(context_);
      if (!transformed) return fail(std::move(transformed.error()));
      context_ = std::move(*transformed);
    }
    const std::string turn_id = platform::Uuid::v7().to_string();
    if (!emit(AgentEvent::TurnStart{turn_index_})) return After::Gone;

    auto messages = config_.convert_to_llm->convert(context_.messages);
    if (!messages) return fail(std::move(messages.error()));
    if (context_.system_prompt) messages->insert(messages->begin(), vantor::Message::System{*context_.system_prompt});
    auto turn_tools = tools_for_turn(settings_.tools, active_, config_.final_answer_mode);
    if (!turn_tools) return fail(std::move(turn_tools.error()));
    const vantor::ChatRequest request = build_request(std::move(*messages), tools_to_defs(turn_tools->tools));

    tessel_types::StreamOptions options = config_.stream_options;
    if (config_.before_provider_request) config_.before_provider_request->before_request(options);
    if (gone()) return After::Gone;
    auto opened = open_model_stream(*provider_, request, options, config_.retry, shared_->run_token, shared_->abandon,
                                    [this](AgentEvent event) { return emit(std::move(event)); });
    if (!opened) return opened.error().error ? fail(std::move(*opened.error().error)) : After::Gone;

    auto answer = read_answer(*opened, turn_id);
    if (!answer) return answer.error();
    append(answer->message);
    const StopReason stop = answer->message.stop_reason.value_or(StopReason::EndTurn);
    if (stop == StopReason::ToolUse) return tool_turn(answer->message, answer->argument_faults, turn_tools->tools);
    return text_turn(answer->message, stop);
  }

  vantor::ChatRequest build_request(std::vector<vantor::Message> messages, std::vector<vantor::ToolDef> defs) const {
    const bool offers_tools = !defs.empty();
    auto builder = vantor::ChatRequestBuilder(settings_.model)
                       .messages(std::move(messages))
                       .tools(std::move(defs))
                       .tool_choice(offers_tools ? vantor::ToolChoice(vantor::ToolChoice::Auto{})
                                                 : vantor::ToolChoice(vantor::ToolChoice::None{}))
                       .max_tokens(config_.max_tokens);
    if (settings_.temperature) builder = std::move(builder).temperature(*settings_.temperature);
    if (settings_.thinking_level) builder = std::move(builder).thinking(*settings_.thinking_level);
    if (settings_.response_format) builder = std::move(builder).response_format(*settings_.response_format);
    return std::move(builder).build();
  }

  // An answer as read from its stream: the message of the last `message_end`, and for each of its
  // tool calls the reader's error when the call's arguments do not parse.
  struct Answer {
    AssistantMessage message;
    std::vector<std::optional<std::string>> argument_faults;
  };

  // Streams the answer through the assembly, emitting its events.
  std::expected<Answer, After> read_answer(vantor::StreamHandle& opened, const std::string& turn_id) {
    auto state = StreamingState::new_with_terminal_text_classification(
        opened.model, turn_id, config_.final_answer_mode == FinalAnswerMode::Tool);
    if (!emit(AgentEvent::MessageStart{state.message_id()})) return std::unexpected(After::Gone);
    std::optional<AssistantMessage> answer;
    for (;;) {
      auto item = opened.stream->next(shared_->abandon);
      if (gone()) return std::unexpected(After::Gone);
      if (!item) break;
      if (!*item) return std::unexpected(fail(provider_failure(item->error())));
      for (auto& event : state.process(**item)) {
        if (const auto* end = std::get_if<AgentEvent::MessageEnd>(&event.value)) answer = end->message;
        if (!emit(std::move(event))) return std::unexpected(After::Gone);
      }
    }
    opened.stream.reset();
    if (!answer) return std::unexpected(fail(AgentError::Internal{"stream ended without MessageEnd"}));
    if (config_.after_provider_response) {
      config_.after_provider_response->after_response(tessel_types::ProviderResponseInfo{
          .status_code = opened.status,
          .usage = answer->usage,
          .latency_ms = opened.latency_ms,
          .model = answer->model,
          .provider = answer->provider,
      });
      if (gone()) return std::unexpected(After::Gone);
    }
    return Answer{std::move(*answer), state.argument_faults()};
  }

  After tool_turn(const AssistantMessage& answer, const std::vector<std::optional<std::string>>& argument_faults,
                  const tessel_types::ToolList& offered) {
    const std::vector<ContentBlock::ToolUse> calls = tool_calls_of(answer);
    std::unordered_map<std::string_view, std::shared_ptr<tessel_types::Tool>> by_name;
    for (const auto& tool : offered) by_name.insert_or_assign(tool->name(), tool);  // the later one wins
    std::vector<std::optional<std::string>> faults = argument_faults;
    faults.resize(calls.size());

    std::vector<ResolvedCall> resolved;
    std::unordered_set<std::string_view> resolved_ids;
    for (std::size_t at = 0; at < calls.size(); ++at) {
      const auto found = by_name.find(calls[at].name);
      // A call whose arguments do not parse never reaches its tool: the model did not send any.
      if (found == by_name.end() || faults[at]) continue;
      resolved.push_back(ResolvedCall{calls[at].id, calls[at].input, found->second});
      resolved_ids.insert(calls[at].id);
    }
    for (const auto& call : calls) {
      if (!emit(AgentEvent::ToolExecutionStart{call.id, call.name, call.input})) return After::Gone;
    }

    auto results = run_tools(std::move(resolved), std::make_shared<const AssistantMessage>(answer));
    if (!results) return After::Gone;
    for (std::size_t at = 0; at < calls.size(); ++at) {
      const ContentBlock::ToolUse& call = calls[at];
      if (resolved_ids.contains(call.id)) continue;
      if (const auto& fault = faults[at]) {
        results->push_back(ToolCallOutcome{call.id, std::unexpected(unreadable_arguments(*fault))});
        continue;
      }
      results->push_back(
          ToolCallOutcome{call.id, std::unexpected(tessel_types::ToolError::ExecutionFailed{"Unknown tool: " + call.name})});
    }
    for (const auto& result : *results) {
      if (!emit(AgentEvent::ToolExecutionEnd{result.tool_use_id, outcome_for_event(result.outcome)})) return After::Gone;
      append(tool_result_message(result));
    }

    std::optional<AssistantMessage> final_answer;
    if (config_.final_answer_mode == FinalAnswerMode::Tool) {
      if (auto text = final_answer_text_from_results(kFinalAnswerToolName, calls, *results)) {
        final_answer = final_answer_message(answer, std::move(*text));
        if (!emit(AgentEvent::MessageStart{final_answer->message_id})) return After::Gone;
        if (!emit(AgentEvent::MessageEnd{final_answer->message_id, *final_answer})) return After::Gone;
        append(*final_answer);
      }
    }

    const bool stops = !results->empty() &&
                       (final_answer || std::ranges::all_of(*results, [](const ToolCallOutcome& result) {
                          return result.outcome && result.outcome->terminate;
                        }));
    AgentEvent::TurnEnd turn_end{turn_index_, final_answer ? *final_answer : answer, *results};
    if (!stops) {
      if (auto prepared = prepare_next_turn(answer, *results); !prepared) {
        if (gone() || !emit(AgentEvent::Error{std::move(prepared.error())})) return After::Gone;
        return emit(std::move(turn_end)) ? After::EndRun : After::Gone;
      }
    }
    if (!emit(std::move(turn_end))) return After::Gone;
    return stops ? After::EndRun : After::NextTurn;
  }

  After text_turn(const AssistantMessage& answer, StopReason stop) {
    if (config_.final_answer_mode == FinalAnswerMode::Tool) return fail(AgentError::Internal{final_answer_required_text()});
    if (!emit(AgentEvent::TurnEnd{turn_index_, answer, {}})) return After::Gone;
    const bool stop_here =
        !config_.should_stop || config_.should_stop->should_stop({answer, turn_index_, stop});
    if (gone()) return After::Gone;
    if (stop_here) {
      if (!config_.follow_up_queue) return After::EndRun;
      auto follow_up = config_.follow_up_queue->try_recv();
      if (!follow_up) return After::EndRun;
      append(std::move(*follow_up));
      return After::NextTurn;
    }
    if (auto prepared = prepare_next_turn(answer, {}); !prepared) {
      return gone() ? After::Gone : fail(std::move(prepared.error()));
    }
    return After::NextTurn;
  }

  // Asks the prepare-next-turn hook and applies its directive to the following turns.
  std::expected<void, AgentError> prepare_next_turn(const AssistantMessage& answer,
                                                    const std::vector<ToolCallOutcome>& results) {
    if (!config_.prepare_next_turn) return {};
    auto directive = config_.prepare_next_turn->prepare({answer, results, turn_index_, context_});
    if (!directive) return std::unexpected(std::move(directive.error()));
    // Messages the directive adds after the conversation's are added as the run adds its own, so
    // that whoever follows the conversation is told of them.
    std::vector<AgentMessage> added;
    if (directive->context) {
      if (auto tail = messages_added(context_.messages, directive->context->messages)) {
        added.assign(tail->begin(), tail->end());
        directive->context->messages.resize(context_.messages.size());
      }
    }
    auto applied =
        apply_next_turn_directive(context_, settings_, active_, std::move(*directive), config_.final_answer_mode);
    for (auto& message : added) append(std::move(message));
    return applied;
  }

  // Runs the calls on a task of their own while their progress updates are handed on; the
  // updates queue closes once the batch and every call's forwarding are done. Nothing when the
  // consumer has gone.
  std::optional<std::vector<ToolCallOutcome>> run_tools(std::vector<ResolvedCall> calls,
                                                        std::shared_ptr<const AssistantMessage> message) {
    if (calls.empty()) return std::vector<ToolCallOutcome>{};
    std::vector<std::string> ids;
    for (const auto& call : calls) ids.push_back(call.tool_use_id);

    auto [sender, updates] = platform::bounded_channel<ToolProgress>(kDispatchUpdateCapacity);
    auto batch = platform::spawn(
        [calls = std::move(calls), sequential = config_.sequential_tools,
         context = CallContext{std::move(sender), config_.env, shared_->run_token, std::move(message),
                               turn_index_}]() mutable {
          return execute_tool_batch(std::move(calls), std::move(context), sequential);
        });
    for (;;) {
      auto update = updates.recv(shared_->abandon);
      if (update) {
        if (!emit(AgentEvent::ToolExecutionUpdate{std::move(update->tool_use_id), std::move(update->result)})) {
          return std::nullopt;
        }
        continue;
      }
      if (update.error() != platform::RecvError::Closed) return std::nullopt;
      break;
    }
    auto outcomes = batch.join(shared_->abandon);
    if (gone()) return std::nullopt;
    if (outcomes) return std::move(*outcomes);
    // The batch itself broke down (not one of its tools): every call fails with that.
    std::vector<ToolCallOutcome> failed;
    for (auto& id : ids) {
      failed.push_back(
          ToolCallOutcome{std::move(id), std::unexpected(tessel_types::ToolError::ExecutionFailed{outcomes.error().text()})});
    }
    return failed;
  }

  AssistantMessage final_answer_message(const AssistantMessage& answer, std::string text) const {
    return AssistantMessage{
        .kind = tessel_types::AssistantMessageKind::FinalAnswer,
        .message_id = platform::Uuid::v7().to_string(),
        .turn_id = answer.turn_id,
        .content = {ContentBlock::Text{std::move(text)}},
        .stop_reason = StopReason::EndTurn,
        .timestamp = platform::UtcDateTime::now(),
        .provider = answer.provider,
        .api = answer.api,
        .model = answer.model,
    };
  }

  LoopConfig config_;
  tessel_types::AgentContext context_;
  std::shared_ptr<const vantor::Provider> provider_;
  std::shared_ptr<Shared> shared_;
  TurnSettings settings_;
  ActiveToolNames active_;
  std::uint32_t turn_index_ = 0;
  std::vector<AgentMessage> new_messages_;
};

AgentEventStream::AgentEventStream(std::shared_ptr<Shared> shared, std::unique_ptr<LoopRun> run)
    : shared_(std::move(shared)), run_(std::move(run)) {}

AgentEventStream::AgentEventStream(AgentEventStream&&) noexcept = default;

AgentEventStream& AgentEventStream::operator=(AgentEventStream&& other) noexcept {
  if (this != &other) {
    abandon();
    shared_ = std::move(other.shared_);
    run_ = std::move(other.run_);
  }
  return *this;
}

AgentEventStream::~AgentEventStream() { abandon(); }

void AgentEventStream::abandon() {
  if (!shared_) return;
  abandon_shared(*shared_);
  shared_.reset();
}

AgentEventStream::DriveEnd AgentEventStream::drive(const std::function<bool(AgentEvent)>& sink,
                                                   const platform::CancellationToken& token) {
  if (!run_) {
    // The run already has a task of its own: take the rest of its events one by one.
    for (;;) {
      auto event = next(token);
      if (!event) return event.error() == platform::RecvError::Cancelled ? DriveEnd::Cancelled : DriveEnd::Ended;
      if (!sink(std::move(*event))) return DriveEnd::Stopped;
    }
  }
  Shared& shared = *shared_;
  bool stopped = false;
  const std::function<bool(AgentEvent)> forward = [&](AgentEvent event) {
    if (sink(std::move(event))) return true;
    stopped = true;
    return false;
  };
  // Set before the run starts and read only on this thread.
  shared.sink = &forward;
  {
    std::unique_ptr<LoopRun> run = std::move(run_);
    // Also when the sink throws: the tools the run started must not outlive it unasked.
    struct Finish {
      Shared& shared;
      ~Finish() {
        abandon_shared(shared);
        std::lock_guard lock(shared.mutex);
        shared.sink = nullptr;
        shared.finished = true;
      }
    } finish{shared};
    auto registration = token.on_cancel([&shared] { abandon_shared(shared); });
    // The hooks the run calls (the harness's too, from the sink) are not waited for once the run
    // is abandoned: nothing of the run happens after that, so their answers would go unused.
    const tessel_types::HookWaitScope hook_waits(shared.abandon);
    run->drive();
  }
  if (stopped) return DriveEnd::Stopped;
  return token.is_cancelled() ? DriveEnd::Cancelled : DriveEnd::Ended;
}

platform::RecvResult<AgentEvent> AgentEventStream::next(const platform::CancellationToken& token) {
  Shared& shared = *shared_;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.slot && !shared.finished) shared.requested = true;
  }
  shared.changed.notify_all();

  if (run_) {
    // The run's task marks the end however it leaves, so no consumer waits for a run that is gone.
    platform::spawn([run = std::move(run_), shared = shared_]() mutable {
      struct MarkFinished {
        Shared& shared;
        ~MarkFinished() {
          {
            std::lock_guard lock(shared.mutex);
            shared.finished = true;
          }
          shared.changed.notify_all();
        }
      } mark{*shared};
      const tessel_types::HookWaitScope hook_waits(shared->abandon);
      run->drive();
      run.reset();  // the run's queues, hooks and provider go before the end is marked
    });
  }

  std::unique_lock lock(shared.mutex);
  const auto waited =
      platform::wait_until(lock, shared.changed, token, platform::kNoDeadline, [&] { return shared.slot || shared.finished; });
  if (waited == platform::WaitResult::Cancelled) return std::unexpected(platform::RecvError::Cancelled);
  if (!shared.slot) return std::unexpected(platform::RecvError::Closed);
  AgentEvent event = std::move(*shared.slot);
  shared.slot.reset();
  return event;
}

AgentEventStream run_loop(LoopConfig config, tessel_types::AgentContext context,
                          std::shared_ptr<const vantor::Provider> provider) {
  auto shared = std::make_shared<Shared>();
  shared->run_token = config.cancel_token.child_token();
  auto run = std::make_unique<LoopRun>(std::move(config), std::move(context), std::move(provider), shared);
  return AgentEventStream(std::move(shared), std::move(run));
}

}  // namespace tessel_loop
