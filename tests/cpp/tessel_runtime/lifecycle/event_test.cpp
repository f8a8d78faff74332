// The wait tool over a scripted event stream: which outcome wins a race, what the model reads,
// and that the wait is recorded in the task store exactly while it lasts.

#include "tessel_runtime/lifecycle/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/mpsc.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;
using tessel_runtime::lifecycle::EventStream;
using tessel_runtime::lifecycle::ExternalEvent;
using tessel_runtime::lifecycle::JsonlTaskStore;
using tessel_runtime::lifecycle::SharedEventStream;
using tessel_runtime::lifecycle::StoreError;
using tessel_runtime::lifecycle::StoreResult;
using tessel_runtime::lifecycle::TaskId;
using tessel_runtime::lifecycle::WaitForExternalEventTool;
using tessel_types::ContentBlock;
using tessel_types::ToolContext;
using tessel_types::ToolOutcome;

// Events handed in by the test through a queue; ends when the sender is dropped.
class QueueStream final : public EventStream {
 public:
  explicit QueueStream(platform::Receiver<ExternalEvent> receiver) : receiver_(std::move(receiver)) {}
  // The result has two layers. An error means the wait was cut short by cancellation or the
  // deadline, while a value that is an empty optional means the stream has ended for good.
  Next next(const platform::CancellationToken& cancel, platform::Deadline deadline) override {
    auto received = receiver_.recv(cancel, deadline);
    if (received) return std::optional<ExternalEvent>(std::move(*received));
    switch (received.error()) {
      case platform::RecvError::Cancelled: return std::unexpected(platform::WaitResult::Cancelled);
      case platform::RecvError::TimedOut: return std::unexpected(platform::WaitResult::TimedOut);
      // What remains after the two cases above is reported as the end of the stream. The closed
      // queue of the ended-stream test comes through here.
      default: return std::optional<ExternalEvent>();
    }
  }

 private:
  platform::Receiver<ExternalEvent> receiver_;
};

// The same text goes into the content and into the details, so a test can tell which event an
// outcome came from by either one.
ExternalEvent event(std::string text) {
  return ExternalEvent{{ContentBlock::Text{text}}, json::Value{{"verdict", text}}};
}

struct Harness {
  // With the default null store the tool has nowhere to record its wait. The receiver moves into
  // the tool's stream, which leaves `sender` as the sending end the test controls.
  explicit Harness(std::chrono::milliseconds timeout, std::shared_ptr<tessel_runtime::lifecycle::TaskStore> store = nullptr) {
    auto [tx, rx] = platform::unbounded_channel<ExternalEvent>();
    sender.emplace(std::move(tx));
    tool = std::make_shared<WaitForExternalEventTool>(
        TaskId{"task-w"}, timeout, json::Value{{"review_id", "task-w"}},
        std::make_shared<SharedEventStream>(std::make_unique<QueueStream>(std::move(rx))), std::move(store));
  }
  // The context is read at each call, so a test can cancel or replace `context.cancel` between
  // calls on the same tool.
  ToolOutcome call(json::Value args = json::Value::object()) const { return tool->execute(std::move(args), context); }

  // Optional so that a test can drop the sending end with `reset()`, which is how the stream is
  // made to end.
  std::optional<platform::UnboundedSender<ExternalEvent>> sender;
  std::shared_ptr<WaitForExternalEventTool> tool;
  // The receiving half of the update channel is discarded with the temporary pair, so nobody reads
  // progress updates in these tests.
  ToolContext context{.tool_call_id = "call-1", .env = nullptr, .cancel = {}, .turn_index = 0,
                      .assistant_message = nullptr,
                      .update_sender = platform::bounded_channel<tessel_types::ToolResult>(1).first};
};

// Folds failure and success into one string, so a single comparison checks both the kind of
// outcome and its text. A block that is not text makes `std::get` throw, which fails the test.
std::string text_of(const ToolOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error().to_string();
  std::string text;
  for (const ContentBlock& block : outcome->content) text += std::get<ContentBlock::Text>(block.value).text;
  return text;
}

TEST(WaitTool, DescribesItselfToTheModel) {
  Harness harness(10ms);
  const auto& tool = *harness.tool;
  EXPECT_EQ(tool.name(), "wait_for_external_event");
  EXPECT_EQ(tool.label(), "wait_for_external_event");
  EXPECT_EQ(tool.level(), tessel_types::ToolLevel::BuiltIn);
  // The size is in bytes, not characters: the description begins with Chinese text, and each such
  // character takes three bytes in UTF-8.
  EXPECT_EQ(tool.description().size(), 148u);
  EXPECT_TRUE(tool.description().starts_with("阻塞等待一个外部事件（如 CI 完成"));
  EXPECT_EQ(json::to_text(tool.parameters_schema()), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  // Compares addresses, not contents: the tool must hand out the one shared schema object, not an
  // equal copy.
  EXPECT_EQ(&tool.parameters_schema(), &tessel_runtime::lifecycle::wait_for_event_schema());
  EXPECT_EQ(tool.execution_mode(), tessel_types::ToolExecutionMode::Sequential);
}

TEST(WaitTool, QueuedEventsComeBackInOrderOnePerCallWhateverTheArguments) {
  Harness harness(5s);
  ASSERT_EQ(harness.sender->send(event("first")), platform::TrySendResult::Accepted);
  ASSERT_EQ(harness.sender->send(event("second")), platform::TrySendResult::Accepted);
  // The schema allows no properties, yet an argument outside it must neither fail the call nor
  // change which event is returned.
  const ToolOutcome first = harness.call(json::Value{{"ignored", true}});
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(first), "first");
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(first->details, (json::Value{{"verdict", "first"}}));
  EXPECT_FALSE(first->terminate);
  EXPECT_EQ(text_of(harness.call()), "second");
}

TEST(WaitTool, TimesOutWithATextAndKeepsALateEventForTheNextCall) {
  Harness harness(30ms);
  const ToolOutcome timed_out = harness.call();
  // Running out of time is a successful outcome with a text for the model, not an error; the
  // details let code tell it from an event.
  ASSERT_TRUE(timed_out);
  ASSERT_EQ(timed_out->content.size(), 1u);
  EXPECT_EQ(text_of(timed_out), "(no event within timeout)");
  EXPECT_EQ(timed_out->details, (json::Value{{"status", "timeout"}}));
  EXPECT_FALSE(timed_out->terminate);
  harness.sender->send(event("late"));
  EXPECT_EQ(text_of(harness.call()), "late");
}

TEST(WaitTool, CancellationWinsOverAReadyEventAndAnEventOverAnElapsedTimeOut) {
  Harness cancelled(5s);
  cancelled.sender->send(event("kept"));
  // Cancelled before the call, so the event and the cancellation are both ready when the tool
  // first looks.
  cancelled.context.cancel.cancel();
  EXPECT_EQ(text_of(cancelled.call()), "error: tool aborted");
  // The second call needs a token that is not cancelled. Its getting "kept" shows that the aborted
  // call did not take the event out of the queue.
  cancelled.context.cancel = platform::CancellationToken();
  EXPECT_EQ(text_of(cancelled.call()), "kept");

  // With 0 ms the deadline has passed as soon as the call begins, yet an event already queued must
  // be returned instead of the timeout text.
  Harness elapsed(0ms);
  elapsed.sender->send(event("ready"));
  EXPECT_EQ(text_of(elapsed.call()), "ready");
}

TEST(WaitTool, CancelWhileWaitingEndsTheCall) {
  Harness harness(30s);
  // The token is captured by copy, and cancelling the copy must reach the waiting call. The 20 ms
  // give the call time to start waiting; a cancellation that came sooner would give the same text.
  std::thread canceller([token = harness.context.cancel] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(text_of(harness.call()), "error: tool aborted");
  canceller.join();
}

TEST(WaitTool, AnEndedStreamFailsAfterItsBufferedEvents) {
  Harness harness(5s);
  harness.sender->send(event("buffered"));
  // Drops the sender while one event is still queued: that event must be delivered before the end
  // is seen.
  harness.sender.reset();
  EXPECT_EQ(text_of(harness.call()), "buffered");
  EXPECT_EQ(text_of(harness.call()), "error: tool execution failed: event stream closed");
  // Asked again, the ended stream gives the same error, so the end is lasting and not reported
  // just once.
  EXPECT_EQ(text_of(harness.call()), "error: tool execution failed: event stream closed");
}

TEST(WaitTool, RecordsTheWaitOnlyWhileItLasts) {
  tessel_runtime_sandbox_os::TestDir dir;
  auto store = std::make_shared<JsonlTaskStore>(dir.path());
  const fs::path wait_file = dir.path() / "task-w" / "event_wait.json";
  Harness harness(30s, store);
  std::thread submitter([&] {
    // Polls for the wait file for up to 500 × 2 ms, about one second, while the main thread is
    // blocked in the call.
    for (int i = 0; i < 500 && !fs::exists(wait_file); ++i) std::this_thread::sleep_for(2ms);
    auto recorded = store->load_event_wait(TaskId{"task-w"});
    // Checks in turn that the load succeeded, that a record exists, and that it holds the
    // harness's descriptor.
    if (recorded && *recorded && (*recorded)->descriptor == json::Value{{"review_id", "task-w"}}) {
      harness.sender->send(event("seen while recorded"));
    } else {
      // Ends the call at once when the record is missing or wrong, so the test fails on the text
      // rather than sitting out the 30 s.
      harness.context.cancel.cancel();
    }
  });
  EXPECT_EQ(text_of(harness.call()), "seen while recorded");
  submitter.join();
  EXPECT_FALSE(fs::exists(wait_file));

  // The second round covers the aborted path: a call that ends by cancellation must leave no
  // record behind either.
  harness.context.cancel.cancel();
  EXPECT_EQ(text_of(harness.call()), "error: tool aborted");
  EXPECT_FALSE(fs::exists(wait_file));
}

TEST(WaitTool, WithoutAStoreNothingIsWritten) {
  tessel_runtime_sandbox_os::TestDir dir;
  const fs::path cwd = fs::current_path();
  // Makes the empty directory the working directory, so that a file written to a relative path by
  // mistake would show up in it.
  fs::current_path(dir.path());
  Harness harness(0ms);
  EXPECT_EQ(text_of(harness.call()), "(no event within timeout)");
  // The working directory belongs to the whole process, so it is put back before the temporary
  // directory goes and other tests run.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A store whose writes fail: the wait goes on as if they had worked.
class FailingStore final : public tessel_runtime::lifecycle::TaskStore {
 public:
  // Loads and listings succeed and find nothing; only the operations that change the store fail.
  StoreResult<std::optional<tessel_runtime::workflow::WorkflowState>> load_workflow_state(const TaskId&) override {
    return std::nullopt;
  }
  StoreResult<void> save_workflow_state(const TaskId&, const tessel_runtime::workflow::WorkflowState&) override {
    return fail();
  }
  StoreResult<std::optional<tessel_runtime::workflow::Workflow>> load_workflow(const TaskId&) override {
    return std::nullopt;
  }
  StoreResult<void> save_workflow(const TaskId&, const tessel_runtime::workflow::Workflow&) override { return fail(); }
  StoreResult<std::vector<tessel_runtime::lifecycle::Checkpoint>> list_checkpoints(const TaskId&) override {
    return {};
  }
  StoreResult<std::uint64_t> save_checkpoint(const TaskId&, const tessel_runtime::lifecycle::Checkpoint&) override {
    // Built here because `fail()` returns a result without a value, while this one would carry a
    // checkpoint number.
    return std::unexpected(StoreError{"disk on fire"});
  }
  StoreResult<std::optional<tessel_runtime::lifecycle::EventWaitRecord>> load_event_wait(const TaskId&) override {
    return std::nullopt;
  }
  StoreResult<void> save_event_wait(const TaskId&, const json::Value&) override { return fail(); }
  StoreResult<void> clear_event_wait(const TaskId&) override { return fail(); }
  StoreResult<void> remove(const TaskId&) override { return fail(); }
  StoreResult<std::vector<tessel_runtime::lifecycle::TaskSummary>> list_tasks() override { return {}; }

 private:
  static StoreResult<void> fail() { return std::unexpected(StoreError{"disk on fire"}); }
};

TEST(WaitTool, StoreFailuresAreWarnedAboutAndChangeNothing) {
  // Set up before the call, so that the warnings logged during it are captured.
  platform::log::Capture capture;
  Harness harness(5s, std::make_shared<FailingStore>());
  harness.sender->send(event("still delivered"));
  EXPECT_EQ(text_of(harness.call()), "still delivered");
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    // Keeps only this module's warnings, so records from elsewhere do not disturb the exact
    // comparison below.
    if (record.target == "tessel_runtime::lifecycle::event" && record.level == platform::log::Level::Warn) {
      warnings.push_back(record.message());
    }
  }
  // The order follows the call: the save fails before the wait, the clear after it. Comparing
  // whole vectors also fixes that each failure is warned about once.
  EXPECT_EQ(warnings, (std::vector<std::string>{"failed to save event_wait descriptor: disk on fire",
                                                "failed to clear event_wait descriptor: disk on fire"}));
}

}  // namespace
