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

// Runs one call on this thread, its updates forwarded by a task of their own meanwhile.
ToolOutcome run_call(ResolvedCall call, const CallContext& shared) {
  auto [call_sender, call_receiver] = platform::bounded_channel<ToolResult>(tessel_types::kToolUpdateCapacity);
  platform::CancellationToken returned;
  platform::spawn([id = call.tool_use_id, receiver = std::move(call_receiver), dispatch = shared.updates,
                   returned]() mutable { forward_updates(id, std::move(receiver), std::move(dispatch), returned); });
  CallReturned signal{returned};
  // The context, and with it the call's own sending end, goes as soon as `execute` returns.
  const tessel_types::ToolContext context{
      .tool_call_id = call.tool_use_id,
      .env = shared.env,
      .cancel = shared.cancel,
      .turn_index = shared.turn_index,
      .assistant_message = shared.assistant_message,
      .update_sender = std::move(call_sender),
  };
  return call.tool->execute(std::move(call.arguments), context);
}

ToolOutcome failed_call(const platform::JoinError& error) {
  return std::unexpected(tessel_types::ToolError::ExecutionFailed{error.text()});
}

// A call run on this thread fails as one on a task of its own would.
KORVO_LETS_FORCED_UNWIND_THROUGH ToolOutcome run_call_here(ResolvedCall call, const CallContext& shared) {
  try {
    return run_call(std::move(call), shared);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    return failed_call(platform::JoinError{platform::JoinError::Kind::Panicked, std::current_exception()});
  }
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
    // The batch's last call runs on this thread, which would otherwise only wait.
    std::vector<platform::JoinHandle<ToolOutcome>> running;
    running.reserve(batch.size() - 1);
    for (std::size_t position = 0; position + 1 < batch.size(); ++position) {
      running.push_back(platform::spawn([call = calls[batch[position]], &context]() mutable {
        return run_call(std::move(call), context);
      }));
    }
    const std::size_t last = batch.back();
    slots[last].emplace(ToolCallOutcome{calls[last].tool_use_id, run_call_here(calls[last], context)});
    for (std::size_t position = 0; position + 1 < batch.size(); ++position) {
      const std::size_t index = batch[position];
      auto joined = running[position].join();
      ToolOutcome outcome = joined ? std::move(*joined) : failed_call(joined.error());
      slots[index].emplace(ToolCallOutcome{calls[index].tool_use_id, std::move(outcome)});
    }
  }

  std::vector<ToolCallOutcome> outcomes;
  outcomes.reserve(slots.size());
  for (auto& slot : slots) outcomes.push_back(std::move(*slot));
  return outcomes;
}

}  // namespace tessel_loop
