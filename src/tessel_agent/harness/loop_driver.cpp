// One run of the agent loop, driven from start to end: the context rebuilt from the session, the
// loop's events re-broadcast with the harness's own among them, the turn hooks, and the run's
// messages written to the session at every turn end.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/overloaded.hpp"
#include "tessel_agent/harness/core.hpp"
#include "tessel_loop/composite.hpp"

namespace tessel_agent {

using tessel_types::AgentError;
using tessel_types::AgentEvent;
using tessel_types::AgentMessage;
using tessel_types::HarnessError;

void AgentHarness::push_pending_write(session::SessionEntryPayload payload) const {
  inner_->with([&](HarnessInner& inner) { inner.state.pending_writes.push_back(std::move(payload)); });
}

namespace {

constexpr std::string_view kRunLogTarget = "tessel_agent::harness";

void discard_pending_writes(platform::Guarded<HarnessInner>& inner) {
  auto dropped = inner.with([](HarnessInner& state) { return std::exchange(state.state.pending_writes, {}); });
}

// A run that ends with an error says so in the log, so that a caller who reads neither the events
// nor the last error still learns why its prompt came back without an answer.
void log_failed_run(const AgentError& error) { KORVO_LOG_WARN(kRunLogTarget, "run ended with an error: " + failure_text(error)); }

}  // namespace

std::expected<std::size_t, tessel_types::SessionError> AgentHarness::flush_pending_writes() const {
  std::size_t flushed = 0;
  for (;;) {
    auto front = inner_->with([](const HarnessInner& state) -> std::optional<session::SessionEntryPayload> {
      if (state.state.pending_writes.empty()) return std::nullopt;
      return state.state.pending_writes.front();
    });
    if (!front) return flushed;
    if (auto appended = session_.append(std::move(*front)); !appended) return std::unexpected(appended.error());
    // Only the run takes entries off the front, so the front is the one written.
    inner_->with([](HarnessInner& state) { state.state.pending_writes.pop_front(); });
    ++flushed;
  }
}

std::string failure_text(const std::string& error_text, const std::optional<std::string>& service_message) {
  // The fixed text of some errors holds the service's words already.
  if (!service_message || error_text.find(*service_message) != std::string::npos) return error_text;
  return error_text + " (the service said: " + *service_message + ")";
}

std::string failure_text(const AgentError& error) {
  const auto* provider = std::get_if<AgentError::Provider>(&error.value);
  return failure_text(error.to_string(), provider ? provider->service_message : std::nullopt);
}

void warn_of_failure(std::string_view what, const std::string& error_text,
                     const std::optional<std::string>& service_message) {
  KORVO_LOG_WARN(kRunLogTarget, std::string(what) + ": " + failure_text(error_text, service_message));
}

std::expected<AgentHarness::DriveEnd, HarnessError> AgentHarness::drive_loop(
    std::vector<AgentMessage> messages, std::optional<std::string> system_prompt, MessageReceiver steer,
    MessageReceiver follow_up, platform::CancellationToken run_token,
    const platform::CancellationToken& caller_token) const {
  auto built = session_.build_context();
  if (!built) return std::unexpected(HarnessError(std::move(built.error())));

  tessel_types::AgentContext context{std::move(built->messages), std::move(system_prompt)};
  context.messages.insert(context.messages.end(), messages.begin(), messages.end());
  auto config = build_loop_config(std::move(steer), std::move(follow_up), run_token);
  // The run's new messages reach the session with its first turn end.
  for (auto& message : messages) push_pending_write(session::SessionEntryPayload::Message{std::move(message)});

  // What the run adds to its conversation since the turn started: its answers and tool results.
  std::vector<AgentMessage> turn_messages;
  // And since the run started: what a refused request held beyond the prompt's judged request.
  std::vector<AgentMessage> run_messages;
  // Every message the loop adds to the model's context is written, in the order the model sees
  // it, so that the context rebuilt from the session is the one the run used: steering and
  // follow-up messages too, which no event carries.
  config.on_message_added = [this, &turn_messages, &run_messages](const AgentMessage& message) {
    push_pending_write(session::SessionEntryPayload::Message{message});
    turn_messages.push_back(message);
    run_messages.push_back(message);
  };
  auto events = tessel_loop::run_loop(std::move(config), std::move(context), provider_);

  // The run ends early on an abort and when the caller gives up: the loop's own token alone does
  // not end a read of a stalled model stream, abandoning the run does. Made after the loop's own
  // child of the run token, so that an abort cancels the loop's tools before it ends the drive: a
  // change of a file under way holds that cancel until it has ended, and nothing of the run then
  // changes a file once the prompt has returned.
  platform::CancellationToken wait_token = run_token.child_token();
  auto give_up = caller_token.on_cancel([wait_token] { wait_token.cancel(); });

  bool after_error = false;  // the event before this one was a loop error other than the abort
  std::optional<AgentError> last_failure;
  std::optional<HarnessError> failed;
  // The loop runs on this thread and hands each event to this sink as it makes it; returning
  // false ends the run.
  // An abort wins over what the loop had still queued (a tool that saw the cancellation and
  // returned, the turn end after it): the run then sends only "aborted" and writes nothing.
  const auto aborted = [&] {
    if (!run_token.is_cancelled()) return false;
    discard_pending_writes(*inner_);
    emit(AgentHarnessEvent::Aborted{});
    return true;
  };
  const auto handle = [&](AgentEvent event) -> bool {
    if (aborted()) return false;
    const bool error_before = std::exchange(after_error, false);

    // After the event's own work: forward it, stop without forwarding, or forward and settle.
    enum class Then : std::uint8_t { Forward, Stop, Settle };
    using Step = std::expected<Then, HarnessError>;
    Step outcome = std::visit(
        platform::Overloaded{
            [&](const AgentEvent::TurnStart& start) -> Step {
              if (!hooks_.before_turn.empty()) {
                auto snapshot = inner_->with([](const HarnessInner& inner) {
                  const HarnessState& state = inner.state;
                  return tessel_types::TurnSnapshot{
                      .model = state.model,
                      .system_prompt = state.system_prompt,
                      .tools = state.tools,
                      .thinking_level = std::make_shared<const tessel_types::ThinkingLevel>(state.thinking_level),
                      .temperature = state.temperature};
                });
                tessel_loop::CompositeBeforeTurnHook(hooks_.before_turn).before_turn(snapshot, start.index);
              }
              turn_messages.clear();
              return Then::Forward;
            },
            [&](const AgentEvent::MessageUpdate& update) -> Step {
              inner_->with([&](HarnessInner& inner) { inner.state.streaming_message = update.message; });
              return Then::Forward;
            },
            [&](const AgentEvent::MessageEnd&) -> Step {
              // The message itself reaches the session as the loop adds it to the conversation.
              inner_->with([](HarnessInner& inner) { inner.state.streaming_message.reset(); });
              return Then::Forward;
            },
            [&](const AgentEvent::ToolExecutionStart& start) -> Step {
              inner_->with([&](HarnessInner& inner) {
                inner.state.running_tool_ids.insert(start.tool_use_id);
                inner.running_tool_names[start.tool_use_id] = start.tool_name;
              });
              emit(AgentHarnessEvent::HarnessToolCallStart{start.tool_use_id, start.tool_name, start.args});
              return Then::Forward;
            },
            [&](const AgentEvent::ToolExecutionEnd& end) -> Step {
              inner_->with([&](HarnessInner& inner) { inner.state.running_tool_ids.erase(end.tool_use_id); });
              std::string tool_name = inner_->with([&](HarnessInner& inner) {
                auto named = inner.running_tool_names.extract(end.tool_use_id);
                return named ? std::move(named.mapped()) : std::string();
              });
              emit(AgentHarnessEvent::HarnessToolCallEnd{end.tool_use_id, std::move(tool_name),
                                                         end.result ? end.result->details : nullptr,
                                                         !end.result.has_value()});
              return Then::Forward;
            },
            [&](const AgentEvent::TurnEnd& end) -> Step {
              if (!hooks_.after_turn.empty()) {
                tessel_loop::CompositeAfterTurnHook(hooks_.after_turn)
                    .after_turn(tessel_types::AfterTurnContext{turn_messages, end.index});
                // An abort while the hooks ran (one of them was given up for it) ends the run here.
                if (aborted()) return Then::Stop;
              }
              auto flushed = flush_pending_writes();
              if (!flushed) return std::unexpected(HarnessError(std::move(flushed.error())));
              emit(AgentHarnessEvent::Savepoint{*flushed});
              return Then::Forward;
            },
            [&](const AgentEvent::Error& failure) -> Step {
              if (std::holds_alternative<AgentError::Aborted>(failure.error.value)) {
                discard_pending_writes(*inner_);
                emit(AgentHarnessEvent::Aborted{});
                return Then::Stop;
              }
              // A request refused as too long: the next prompt compacts before it sends again.
              const std::optional<std::string> refusal = refused_for_length(failure.error);
              const auto* provider = std::get_if<AgentError::Provider>(&failure.error.value);
              inner_->with([&](HarnessInner& inner) {
                inner.state.last_error = failure.error.to_string();
                if (refusal) {
                  inner.service_evidence.refused(*refusal, run_messages);
                } else if (provider != nullptr && provider->invalid) {
                  inner.service_evidence.refused_unread(run_messages);
                }
              });
              last_failure = failure.error;
              after_error = true;
              return Then::Forward;
            },
            [&](const AgentEvent::AgentEnd&) -> Step {
              // The error just before ended the run: what it had queued is not written. An error
              // the run went on after keeps the messages, as the loop keeps them in its context.
              if (error_before) {
                discard_pending_writes(*inner_);
                log_failed_run(*last_failure);
              }
              return Then::Settle;
            },
            [](const auto&) -> Step { return Then::Forward; },
        },
        event.value);
    // The turn end's flush is the only step that can fail the drive.
    if (!outcome) {
      failed = std::move(outcome.error());
      return false;
    }
    if (*outcome == Then::Stop) return false;
    emit(std::move(event));
    if (*outcome == Then::Settle) {
      emit(AgentHarnessEvent::Settled{});
      return false;
    }
    return true;
  };

  using Ended = tessel_loop::AgentEventStream::DriveEnd;
  const Ended ended = events.drive(handle, wait_token);
  if (failed) return std::unexpected(std::move(*failed));
  if (ended != Ended::Cancelled) return DriveEnd::Finished;
  if (!run_token.is_cancelled()) return DriveEnd::Dropped;
  discard_pending_writes(*inner_);
  emit(AgentHarnessEvent::Aborted{});
  return DriveEnd::Finished;
}

}  // namespace tessel_agent
