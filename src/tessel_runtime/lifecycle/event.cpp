/*
 * Blocks a tool call until an external event arrives and turns the way the wait ended into a tool
 * outcome. The call saves the wait descriptor, takes the stream's mutex, waits, and clears the
 * descriptor whether it got an event, a time-out, a cancellation or a closed stream. The argument
 * schema is one shared object, made at load.
 */
#include "tessel_runtime/lifecycle/event.hpp"

#include <utility>

#include "platform/log.hpp"

namespace tessel_runtime::lifecycle {

namespace {

constexpr std::string_view kLogTarget = "tessel_runtime::lifecycle::event";

using tessel_types::ToolError;
using tessel_types::ToolResult;

}  // namespace

const platform::json::Value& wait_for_event_schema() {
  // Never destroyed: threads may still read it while the process exits.
  static const platform::json::Value& schema = *new platform::json::Value([] {
    auto value = platform::json::Value::object();
    value["type"] = "object";
    value["properties"] = platform::json::Value::object();
    value["additionalProperties"] = false;
    return value;
  }());
  return schema;
}

namespace {
// Made as the program loads, not by the first tool: a child forked while another thread made it
// would wait for ever at its own first tool.
[[maybe_unused]] const platform::json::Value& kSchemaMadeAtLoad = wait_for_event_schema();
}  // namespace

WaitForExternalEventTool::WaitForExternalEventTool(TaskId task_id, std::chrono::milliseconds timeout,
                                                   platform::json::Value wait_descriptor,
                                                   std::shared_ptr<SharedEventStream> stream,
                                                   std::shared_ptr<TaskStore> store)
    : task_id_(std::move(task_id)),
      timeout_(timeout),
      wait_descriptor_(std::move(wait_descriptor)),
      stream_(std::move(stream)),
      store_(std::move(store)) {}

std::string_view WaitForExternalEventTool::name() const { return "wait_for_external_event"; }

std::string_view WaitForExternalEventTool::description() const {
  return "阻塞等待一个外部事件（如 CI 完成、IO 完成、上游 task 完成）。事件到达后作为结果返回。超时返回提示文本。";
}

tessel_types::ToolOutcome WaitForExternalEventTool::execute(platform::json::Value args,
                                                            const tessel_types::ToolContext& context) const {
  (void)args;
  // Saved before the mutex is taken, so a call still queued behind another waiter is already
  // recorded as waiting.
  if (store_) {
    if (auto saved = store_->save_event_wait(task_id_, wait_descriptor_); !saved) {
      KORVO_LOG_WARN(kLogTarget, "failed to save event_wait descriptor: " + saved.error().message);
    }
  }
  // Held until the function returns, so the descriptor is cleared before the next waiter gets the
  // stream.
  std::unique_lock held(stream_->mutex);
  // The time-out starts once the stream is ours, after the descriptor was saved.
  EventStream::Next next = stream_->stream->next(context.cancel, platform::deadline_after(timeout_));
  // The lambda gathers each outcome into one value, so its early returns still reach the clearing
  // step below.
  tessel_types::ToolOutcome outcome = [&]() -> tessel_types::ToolOutcome {
    if (!next) {
      // Cancellation becomes an error, while any other stopped wait is reported as a time-out: an
      // ordinary result whose text the model can read and act on.
      if (next.error() == platform::WaitResult::Cancelled) return std::unexpected(ToolError(ToolError::Aborted{}));
      platform::json::Value details = {{"status", "timeout"}};
      return ToolResult{{tessel_types::ContentBlock::Text{"(no event within timeout)"}}, std::move(details), false};
    }
    // Two layers are unwrapped here: the outer one says whether the wait finished, the inner one
    // whether the stream still had an event to give.
    if (!*next) return std::unexpected(ToolError(ToolError::ExecutionFailed{"event stream closed"}));
    return ToolResult{std::move((*next)->content), std::move((*next)->details), false};
  }();
  if (store_) {
    if (auto cleared = store_->clear_event_wait(task_id_); !cleared) {
      KORVO_LOG_WARN(kLogTarget, "failed to clear event_wait descriptor: " + cleared.error().message);
    }
  }
  return outcome;
}

}  // namespace tessel_runtime::lifecycle
