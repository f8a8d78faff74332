#pragma once
// The human-in-the-loop channel: `create_event_channel(task_id)` makes an `EventStreamHandle`
// (Python submits external events through it) and a `WaitForExternalEventTool` (registered on a
// workflow engine, it lets a step's model wait for the next of those events). Between them sits
// one bounded queue of 16 events.
//
//   handle, tool = korvo.create_event_channel("review-42")
//   engine.with_external_tool(tool)
//   # on another thread, while engine.run() waits:
//   handle.submit("approved", {"by": "ana"})

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "platform/mpsc.hpp"
#include "tessel_runtime/lifecycle/event.hpp"
#include "tessel_types/tool.hpp"

namespace bindings {

inline constexpr std::size_t kEventChannelCapacity = 16;

// The receiving side of the channel as an event stream: the next submitted event, oldest first;
// none once every sender is gone and the queue is empty. A wait that stops early leaves the
// queue as it was.
class ChannelStream final : public tessel_runtime::lifecycle::EventStream {
 public:
  explicit ChannelStream(platform::Receiver<tessel_runtime::lifecycle::ExternalEvent> receiver)
      : receiver_(std::move(receiver)) {}

  Next next(const platform::CancellationToken& cancel, platform::Deadline deadline) override;

 private:
  platform::Receiver<tessel_runtime::lifecycle::ExternalEvent> receiver_;
};

// Backs `korvo.EventStreamHandle`: the sending side.
struct PyEventStreamHandle {
  platform::BoundedSender<tessel_runtime::lifecycle::ExternalEvent> sender;
};

// Backs `korvo.WaitForExternalEventTool`; every engine it is registered with shares the tool.
struct PyWaitForExternalEventTool {
  std::shared_ptr<tessel_types::Tool> tool;
};

pybind11::object make_event_stream_handle_class(pybind11::module_& module);
pybind11::object make_wait_for_external_event_tool_class(pybind11::module_& module);
pybind11::object make_create_event_channel(pybind11::module_& module);

}  // namespace bindings
