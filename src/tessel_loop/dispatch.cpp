#include "tessel_loop/dispatch.hpp"

#include <optional>
#include <utility>

#include "platform/runtime.hpp"

namespace tessel_loop {

using tessel_types::ToolCallOutcome;
using tessel_types::ToolOutcome;
using tessel_types::ToolResult;

namespace {

// Moves one call's updates into the dispatch queue until the call has returned, then forwards
// what is still queued and lets the call's queue go, which closes it for any sender the tool kept.
void forward_updates(const std::string& tool_use_id, platform::Receiver<ToolResult> call_updates,
                     platform::BoundedSender<ToolProgress> dispatch, const platform::CancellationToken& call_returned) {
  const platform::CancellationToken never;
  const auto pass_on = [&](ToolResult update) {
    return dispatch.send(ToolProgress{tool_use_id, std::move(update)}, never) == platform::SendResult::Accepted;
  };
  for (;;) {
    auto update = call_updates.recv(call_returned);
    if (update) {
      if (!pass_on(std::move(*update))) return;  // the reader stopped listening
      continue;
    }
    if (update.error() != platform::RecvError::Cancelled) return;  // every sender is gone
    while (auto queued = call_updates.try_recv()) {
      if (!pass_on(std::move(*queued))) return;
    }
    return;
  }
}

// Tells the forwarding task that the call has returned, however it returned.
struct CallReturned {
  platform::CancellationToken token;
  ~CallReturned() { token.cancel(); }
};

platform::JoinHandle<ToolOutcome> start_call(ResolvedCall call, const CallContext& shared) {
  auto [call_sender, call_receiver] = platform::bounded_channel<ToolResult>(tessel_types::kToolUpdateCapacity);
  platform::CancellationToken returned;
  platform::spawn([id = call.tool_use_id, receiver = std::move(call_receiver), dispatch = shared.updates,
                   returned]() mutable { forward_updates(id, std::move(receiver), std::move(dispatch), returned); });
  return platform::spawn([call = std::move(call), sender = std::move(call_sender), env = shared.env,
                          cancel = shared.cancel, message = shared.assistant_message, turn = shared.turn_index,
                          returned]() mutable -> ToolOutcome {
    CallReturned signal{returned};
    // The context, and with it the call's own sending end, goes as soon as `execute` returns.
    ToolOutcome outcome = [&] {
      const tessel_types::ToolContext context{
          .tool_call_id = call.tool_use_id,
          .env = std::move(env),
          .cancel = std::move(cancel),
          .turn_index = turn,
          .assistant_message = std::move(message),
          .update_sender = std::move(sender),
      };
      return call.tool->execute(std::move(call.arguments), context);
    }();
    return outcome;
  });
}

}  // namespace

std::vector<Batch> group_by_sequential(std::span<const std::shared_ptr<tessel_types::Tool>> tools,
                                       bool sequential_tools) {
  std::vector<Batch> batches;
  Batch current;
  for (std::size_t index = 0; index < tools.size(); ++index) {
    const bool alone = sequential_tools || tools[index]->execution_mode() == tessel_types::ToolExecutionMode::Sequential;
    if (!alone) {
      current.push_back(index);
      continue;
    }
    if (!current.empty()) batches.push_back(std::exchange(current, {}));
    batches.push_back({index});
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::vector<ToolCallOutcome> execute_tool_batch(std::vector<ResolvedCall> calls, CallContext context,
                                                bool sequential_tools) {
  std::vector<std::shared_ptr<tessel_types::Tool>> tools;
  tools.reserve(calls.size());
  for (const auto& call : calls) tools.push_back(call.tool);

  std::vector<std::optional<ToolCallOutcome>> slots(calls.size());
  for (const Batch& batch : group_by_sequential(tools, sequential_tools)) {
    std::vector<platform::JoinHandle<ToolOutcome>> running;
    running.reserve(batch.size());
    for (std::size_t index : batch) running.push_back(start_call(calls[index], context));
    for (std::size_t position = 0; position < batch.size(); ++position) {
      const std::size_t index = batch[position];
      auto joined = running[position].join();
      ToolOutcome outcome = joined ? std::move(*joined)
                                   : ToolOutcome(std::unexpected(tessel_types::ToolError::ExecutionFailed{
                                         joined.error().text()}));
      slots[index].emplace(ToolCallOutcome{calls[index].tool_use_id, std::move(outcome)});
    }
  }

  std::vector<ToolCallOutcome> outcomes;
  outcomes.reserve(slots.size());
  for (auto& slot : slots) outcomes.push_back(std::move(*slot));
  return outcomes;
}

}  // namespace tessel_loop
