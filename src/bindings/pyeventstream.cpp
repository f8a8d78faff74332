/*
 * Connects Python code that submits external events to the workflow tool that waits for them.
 * Creating a channel splits one bounded queue: the sender goes into the Python handle, the
 * receiver into a stream owned by the wait tool. A submit converts its arguments to native values
 * and queues them without blocking; the tool's wait takes them out through the stream, which tells
 * an event, an early stop and the end of the channel apart. The functions at the end publish the
 * two classes and the factory to Python.
 */
#include "bindings/pyeventstream.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "bindings/arguments.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"
#include "bindings/value_conv.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using tessel_runtime::lifecycle::ExternalEvent;

// Handed to each wait tool made here. The docstring of create_event_channel states the same 300
// seconds, so the two change together.
constexpr std::chrono::seconds kWaitTimeout{300};

// Anything but Full reads as a closed channel, Accepted included, so the caller must rule out
// success first.
const char* submit_failure_text(platform::TrySendResult result) {
  return result == platform::TrySendResult::Full ? "submit failed: no available capacity"
                                                 : "submit failed: channel closed";
}

// Runs on the Python thread that called handle.submit. A full queue is reported as an error
// instead of being waited on, so a slow consumer does not hold that thread up.
void submit(PyEventStreamHandle& self, Str content, AnyValue details) {
  // Both conversions come before the event exists, so a failing one queues nothing.
  std::string text(str_argument(content, "content"));
  // The details become a native JSON value here, so the queued event carries no Python object to
  // the thread that receives it.
  platform::json::Value value = pyobject_to_value(details);
  // The content is a list of blocks, and a submit fills it with exactly one text block.
  ExternalEvent event{{tessel_types::ContentBlock::Text{std::move(text)}}, std::move(value)};
  const platform::TrySendResult sent = self.sender.try_send(std::move(event));
  if (sent != platform::TrySendResult::Accepted) raise_runtime_error(submit_failure_text(sent));
}

// Builds both ends in one go and returns them as (handle, tool). Nothing here keeps the sender or
// the receiver, so the lifetime of the channel follows the two Python objects and whatever shares
// the tool.
py::tuple create_event_channel(py::handle task_id_argument) {
  std::string task_id(str_argument(task_id_argument, "task_id"));
  // With 16 events queued and none taken, the 17th try_send gives Full.
  auto [sender, receiver] = platform::bounded_channel<ExternalEvent>(kEventChannelCapacity);
  auto stream = std::make_shared<tessel_runtime::lifecycle::SharedEventStream>(
      std::make_unique<ChannelStream>(std::move(receiver)));
  platform::json::Value descriptor = platform::json::Value::object();
  // Copies the id into the descriptor. This has to come before the tool is built, where task_id is
  // moved from.
  descriptor["review_id"] = task_id;
  // No task store: the wait is never recorded, and the task id is not matched against any engine.
  std::shared_ptr<tessel_types::Tool> tool = std::make_shared<tessel_runtime::lifecycle::WaitForExternalEventTool>(
      tessel_runtime::lifecycle::TaskId{std::move(task_id)}, kWaitTimeout, std::move(descriptor), std::move(stream),
      nullptr);
  // The sender is moved, not copied: a copy left elsewhere would keep the channel open after
  // Python releases the handle, and the waits would not end.
  py::object handle = py::cast(PyEventStreamHandle{std::move(sender)});
  py::object wait_tool = py::cast(PyWaitForExternalEventTool{std::move(tool)});
  return py::make_tuple(std::move(handle), std::move(wait_tool));
}

}  // namespace

// Three outcomes: an event is a filled optional, a wait that stopped early is an unexpected
// WaitResult, and the end of the stream is an empty optional.
ChannelStream::Next ChannelStream::next(const platform::CancellationToken& cancel, platform::Deadline deadline) {
  auto received = receiver_.recv(cancel, deadline);
  // The optional is spelled out because the success type also has to express "no more events".
  if (received) return std::optional<ExternalEvent>(std::move(*received));
  switch (received.error()) {
    case platform::RecvError::Cancelled:
      return std::unexpected(platform::WaitResult::Cancelled);
    case platform::RecvError::TimedOut:
      return std::unexpected(platform::WaitResult::TimedOut);
    default:
      // A closed channel is a success without an event, not an error. A caller may wait again
      // after TimedOut, but after this result no further event can come.
      return std::optional<ExternalEvent>();
  }
}

// The class is published without a constructor of its own; the text about create_event_channel()
// tells Python code where instances come from.
py::object make_event_stream_handle_class(py::module_& module) {
  return opaque_class<PyEventStreamHandle>(
      module, "EventStreamHandle",
      "持有 sender 侧，供 Python 外部推送事件。 Made by create_event_channel(task_id), which returns it with its "
      "WaitForExternalEventTool.",
      "they are made by create_event_channel()", [](py::class_<PyEventStreamHandle>& cls) {
        // The bound function is the free submit above, whose first parameter receives the Python
        // self.
        cls.def("submit", &submit,
                "Queue an external event without waiting: `content` (str) is the text the waiting model reads, "
                "`details` (anything JSON can hold, None included) travels with it as structured data. The next "
                "call of the wait tool receives it. Raises RuntimeError \"submit failed: no available capacity\" "
                "when 16 events already wait, \"submit failed: channel closed\" once the tool and every engine "
                "holding it are gone; a failed submit queues nothing.",
                py::arg("content"), py::arg("details"));
      });
}

py::object make_wait_for_external_event_tool_class(py::module_& module) {
  return opaque_class<PyWaitForExternalEventTool>(
      module, "WaitForExternalEventTool",
      "The tool \"wait_for_external_event\" of a channel made by create_event_channel; register it on an engine "
      "with WorkflowEngine.with_external_tool.",
      "they are made by create_event_channel()", [](py::class_<PyWaitForExternalEventTool>& cls) {
        // The name and the description are copied into a std::string, so the Python str made from
        // them does not depend on the tool's storage.
        cls.def(
               "name", [](const PyWaitForExternalEventTool& self) { return std::string(self.tool->name()); },
               "The name the model calls the tool by: \"wait_for_external_event\".")
            .def(
                "description",
                [](const PyWaitForExternalEventTool& self) { return std::string(self.tool->description()); },
                "The description the model reads.");
      });
}

// The first docstring line, closed by "--", follows CPython's text signature convention. It is
// written by hand, so it must be kept in step with the py::arg list.
py::object make_create_event_channel(py::module_& module) {
  return make_function(
      module, "create_event_channel", &create_event_channel,
      "create_event_channel(task_id)\n--\n\n"
      "Make a human-in-the-loop channel: returns (handle, tool). Register the tool with "
      "WorkflowEngine.with_external_tool; when a step's model calls \"wait_for_external_event\" it waits (up to "
      "300 seconds) for the next event that some other thread submits through handle.submit(content, details). "
      "Events submitted while nothing waits stay queued, up to 16, and go to later calls oldest first. Releasing "
      "the handle ends the waits with \"event stream closed\" once the queue is empty.\n\n"
      "One channel is one queue: every engine the tool is registered with takes the next event from it, and "
      "`task_id` is only carried, never checked against an engine. Use one channel per task.",
      py::arg("task_id"));
}

}  // namespace bindings
