#pragma once
// External events and the tool that lets a model wait for one: a reviewer's verdict, a build
// that finished, an upstream task that completed. Events come from an `EventStream`; the tool
// blocks the model's turn until the next event, its time-out or the run's cancellation.
//
//   auto stream = std::make_shared<lifecycle::SharedEventStream>(std::move(my_stream));
//   auto tool = std::make_shared<lifecycle::WaitForExternalEventTool>(
//       task_id, std::chrono::seconds(300), descriptor, stream, store_or_null);

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "tessel_runtime/lifecycle/task.hpp"
#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_types/content.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_runtime::lifecycle {

struct ExternalEvent {
  // What the model reads.
  std::vector<tessel_types::ContentBlock> content;
  // Structured data for the program, not shown to the model as text.
  platform::json::Value details;

  friend bool operator==(const ExternalEvent&, const ExternalEvent&) = default;
};

class EventStream {
 public:
  // An event; none when the stream has ended and will yield no other; or why the wait stopped
  // first (Cancelled, TimedOut).
  using Next = std::expected<std::optional<ExternalEvent>, platform::WaitResult>;

  virtual ~EventStream() = default;

  // Waits for the next event. When several outcomes hold at once, cancellation wins, then an
  // event (or the end), then the deadline. A wait that stops without returning an event loses
  // none: it stays for the next call.
  virtual Next next(const platform::CancellationToken& cancel, platform::Deadline deadline) = 0;
};

// A stream that one waiter at a time uses: the mutex is held for a whole wait, so other waiters
// queue in arrival order.
struct SharedEventStream {
  explicit SharedEventStream(std::unique_ptr<EventStream> source) : stream(std::move(source)) {}

  std::mutex mutex;
  std::unique_ptr<EventStream> stream;
};

// The schema of the tool's arguments: an object with no properties and no others allowed. Built
// once per process.
const platform::json::Value& wait_for_event_schema();

class WaitForExternalEventTool final : public tessel_types::Tool {
 public:
  // `store` may be null: nothing is then recorded.
  WaitForExternalEventTool(TaskId task_id, std::chrono::milliseconds timeout, platform::json::Value wait_descriptor,
                           std::shared_ptr<SharedEventStream> stream, std::shared_ptr<TaskStore> store);

  std::string_view name() const override;
  tessel_types::ToolLevel level() const override { return tessel_types::ToolLevel::BuiltIn; }
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override { return wait_for_event_schema(); }
  tessel_types::ToolExecutionMode execution_mode() const override {
    return tessel_types::ToolExecutionMode::Sequential;
  }
  // Ignores the arguments. Records the wait in the store (when there is one) for as long as it
  // lasts; store failures are logged as warnings and change nothing.
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  TaskId task_id_;
  std::chrono::milliseconds timeout_;
  platform::json::Value wait_descriptor_;
  std::shared_ptr<SharedEventStream> stream_;
  std::shared_ptr<TaskStore> store_;
};

}  // namespace tessel_runtime::lifecycle
