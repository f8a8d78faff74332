// One attempt of an LLM step: session, harness, prompt on a task of its own, the harness's events
// forwarded as step progress while the run lasts, and the run's outcome as a step result.

#include "tessel_runtime/workflow/engine/llm_step.hpp"

#include <utility>

#include "platform/overloaded.hpp"
#include "platform/runtime.hpp"
#include "tessel_runtime/workflow/engine/live.hpp"
#include "tessel_runtime/workflow/engine/prompt_context.hpp"
#include "tessel_runtime/workflow/engine/step_harness.hpp"

namespace tessel_runtime::workflow {

namespace {

using StepOutcome = std::expected<StepResult, WorkflowError>;
using tessel_agent::AgentHarnessEvent;
using tessel_types::AgentEvent;

// A failure known only by its text, such as the harness's last error.
struct TextError {
  std::string message;
  std::string to_string() const { return message; }
};

// Cancels its token when it goes, so the forwarding loop learns that the prompt task ended
// however it ended.
class CancelOnExit {
 public:
  explicit CancelOnExit(platform::CancellationToken token) : token_(std::move(token)) {}
  ~CancelOnExit() { token_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  platform::CancellationToken token_;
};

// The run's last final answer, else the text of all its answers, as the harness recorded them in
// the attempt's session (which holds nothing else). Read from the harness rather than gathered
// from its broadcast, where a reader that falls behind loses events.
std::expected<std::string, tessel_types::HarnessError> recorded_output(const tessel_agent::AgentHarness& harness) {
  auto context = harness.build_context();
  if (!context) return std::unexpected(std::move(context.error()));
  std::optional<std::string> final_answer;
  std::string all_text;
  for (const tessel_types::AgentMessage& message : context->messages) {
    const auto* answer = std::get_if<tessel_types::AssistantMessage>(&message.value);
    if (answer == nullptr) continue;
    std::string text = answer->text_content();
    all_text += text;
    if (answer->kind == tessel_types::AssistantMessageKind::FinalAnswer) final_answer = std::move(text);
  }
  return final_answer ? std::move(*final_answer) : std::move(all_text);
}

}  // namespace

std::optional<StepProgress> step_progress_from(const AgentEvent& event) {
  using P = StepProgress;
  return std::visit(
      platform::Overloaded{
          [](const AgentEvent::TurnEnd& end) -> std::optional<P> { return P{P::TurnEnd{end.index}}; },
          [](const AgentEvent::MessageEnd& end) -> std::optional<P> {
            return P{P::MessageEnd{end.message_id, end.message.kind}};
          },
          [](const AgentEvent::ToolCallStart& start) -> std::optional<P> {
            return P{P::ToolCallStart{start.tool_use_id, start.tool_name}};
          },
          [](const AgentEvent::ToolCallEnd& end) -> std::optional<P> {
            return P{P::ToolCallEnd{end.tool_use_id, end.args}};
          },
          [](const AgentEvent::ToolExecutionStart& start) -> std::optional<P> {
            return P{P::ToolExecutionStart{start.tool_use_id, start.tool_name}};
          },
          [](const AgentEvent::ToolExecutionEnd& end) -> std::optional<P> {
            std::optional<std::string> error;
            if (!end.result) error = end.result.error().to_string();
            return P{P::ToolExecutionEnd{end.tool_use_id, end.result.has_value(), std::move(error)}};
          },
          [](const auto&) -> std::optional<P> { return std::nullopt; },
      },
      event.value);
}

StepOutcome WorkflowEngine::run_llm_step(const Step& step, const platform::CancellationToken& attempt_token,
                                         std::uint32_t attempt, tessel_types::CostAggregate* spent) const {
  const auto* llm = std::get_if<Step::Llm>(&step.value);
  if (llm == nullptr) return std::unexpected(WorkflowError(WorkflowError::Internal{"run_llm_step called with non-LLM step"}));
  const std::string& step_id = llm->id;
  const platform::UtcDateTime started_at = platform::UtcDateTime::now();
  // Both ids become directory names below the session base directory: nothing is made for ids
  // that could name a directory elsewhere.
  if (auto names = check_step_directory_names(*this, step_id); !names) return std::unexpected(std::move(names.error()));

  auto env = config_.env_factory->create(process_working_dir());
  if (!env) return std::unexpected(WorkflowError(WorkflowError::Factory{std::move(env.error())}));
  std::uint32_t n = attempt;
  {
    auto state = state_->lock();
    for (const StepRecord& record : state->step_history) n += record.step_id == step_id ? 1 : 0;
  }
  auto created = config_.session_factory->create_step_session(step_session_dir(*this, step_id, n), config_.model, step_id);
  if (!created) return std::unexpected(WorkflowError(WorkflowError::Factory{std::move(created.error())}));

  awaiting_caller(true);
  auto built = build_step_harness(*this, step, n, std::move(*env), tessel_agent::session::Session(created->storage),
                                  attempt_token);
  awaiting_caller(false);
  if (!built) return std::unexpected(std::move(built.error()));
  const std::shared_ptr<tessel_agent::AgentHarness> harness = built->harness;
  // A cancelled attempt ends its children as it is cancelled, before its caller, which does not
  // wait for the attempt, can return: nothing a child does afterwards is kept.
  platform::CancelRegistration close_on_cancel;
  if (built->bus) close_on_cancel = attempt_token.on_cancel([bus = built->bus] { bus->close(); });

  std::string prompt_text;
  {
    // The one place that holds two engine locks: the context's inside the run state's.
    auto state = state_->lock();
    const platform::json::Value variables = context_->with([](const WorkflowContext& c) { return c.variables; });
    prompt_text = join_step_prompt(llm->prompt, variables, state->step_history);
  }

  // Subscribed before the run starts, so no event of it is missed.
  auto events = harness->subscribe();
  // Wakes the forwarding loop when the attempt is cancelled or the prompt task has ended.
  platform::CancellationToken wake;
  const auto wake_on_cancel = attempt_token.on_cancel([wake] { wake.cancel(); });
  auto prompt_task = platform::spawn([harness, text = std::move(prompt_text), wake] {
    const CancelOnExit ended(wake);
    return harness->prompt(text);
  });

  std::uint32_t tool_calls = 0;
  std::optional<WorkflowError> pending_error;
  bool settled = false;
  bool cancelled = false;
  for (;;) {
    if (attempt_token.is_cancelled()) {
      cancelled = true;
      break;
    }
    // Once the prompt task has ended, only what is already waiting is taken.
    auto next = wake.is_cancelled() ? events.try_recv() : events.recv(wake);
    if (!next) {
      const platform::RecvError kind = next.error().error;
      if (kind == platform::RecvError::Lagged || kind == platform::RecvError::Cancelled) continue;
      break;  // the stream ended, or the prompt task ended with nothing more waiting
    }
    const AgentHarnessEvent& event = **next;
    if (std::holds_alternative<AgentHarnessEvent::HarnessToolCallStart>(event.value)) {
      ++tool_calls;
      continue;
    }
    if (std::holds_alternative<AgentHarnessEvent::Settled>(event.value) ||
        std::holds_alternative<AgentHarnessEvent::Aborted>(event.value)) {
      settled = true;
      break;
    }
    const auto* wrapped = std::get_if<AgentHarnessEvent::Agent>(&event.value);
    if (wrapped == nullptr) continue;
    if (const auto* failure = std::get_if<AgentEvent::Error>(&wrapped->event.value)) {
      if (std::holds_alternative<tessel_types::AgentError::Aborted>(failure->error.value)) continue;
      pending_error = WorkflowError(WorkflowError::StepFailed{step_id, failure->error});
      break;
    }
    if (auto progress = step_progress_from(wrapped->event)) {
      send(WorkflowEvent{WorkflowEvent::Progress{step_id, std::move(*progress)}});
    }
  }

  // The prompt ends on its own: after settled, after an error the run still goes on to its end,
  // and a cancelled attempt token aborts the run.
  auto joined = prompt_task.join();
  // Nothing of the attempt may run on after it: a sub-agent would spend with nobody to read its
  // result. The bus refuses children from now on (a spawn still under way is cancelled at once),
  // and the attempt waits until the runs of those it has have ended: at once, as a cancelled run
  // does not wait for a hook (a Python one runs on to its end, its answer dropped).
  if (built->bus) built->bus->close();
  harness->abort();
  if (built->bus) built->bus->wait_for_runs();
  // Every call of the attempt and of its children has been counted by now, however it ended.
  tessel_types::CostAggregate used = harness->usage();
  if (spent != nullptr) *spent = used;
  if (!joined) {
    return std::unexpected(WorkflowError(WorkflowError::Internal{"prompt task panicked: " + joined.error().text()}));
  }
  const std::expected<void, tessel_types::HarnessError>& prompted = *joined;
  const auto failed_with = [&](WorkflowError otherwise) -> StepOutcome {
    if (!prompted) return std::unexpected(WorkflowError(prompted.error()));
    return std::unexpected(std::move(otherwise));
  };
  if (cancelled) return failed_with(WorkflowError::StepAborted{step_id});
  if (pending_error) return failed_with(std::move(*pending_error));
  if (auto last_error = harness->state().last_error) {
    return failed_with(WorkflowError::StepFailed{step_id, TextError{std::move(*last_error)}});
  }
  if (!settled) {
    return failed_with(
        WorkflowError::Internal{"run_llm_step: event stream closed before Settled (step '" + step_id + "')"});
  }

  auto output = recorded_output(*harness);
  if (!output) return std::unexpected(WorkflowError(std::move(output.error())));
  StepResult result;
  result.output = std::move(*output);
  result.session_id = std::move(created->session_id);
  if (built->coordinator) {
    result.structured_status = built->coordinator->status();
    result.structured = built->coordinator->take_structured();
  }
  result.cost = std::move(used);
  result.tool_calls_count = tool_calls;
  result.started_at = started_at;
  result.ended_at = platform::UtcDateTime::now();
  return result;
}

}  // namespace tessel_runtime::workflow
