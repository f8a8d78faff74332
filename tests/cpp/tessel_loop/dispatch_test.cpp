/*
 * Tests how tool calls are split into batches and then executed. The grouping table works on
 * execution modes alone, while the execution tests run scripted tools through a Dispatch, which
 * holds the call context and the reading end of the progress queue. Running moves the context into
 * execute_tool_batch, so a Dispatch serves one run, and its queue is drained afterwards. Outcomes
 * are flattened to short strings so that order, ids and errors are compared together.
 */
#include "tessel_loop/dispatch.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_tool.hpp"

namespace tessel_loop {
namespace {

using namespace tessel_types;
using testing::Gate;
using testing::ScriptedTool;
using testing::text_result;
using Json = platform::json::Value;

std::shared_ptr<Tool> tool_in_mode(ToolExecutionMode mode) {
  return std::make_shared<ScriptedTool>("t", [](const Json&, const ToolContext&) { return text_result("ok"); }, mode);
}

struct GroupingCase {
  std::string name;
  // Held as plain numbers and cast to ToolExecutionMode in the test; in the table, a call with
  // mode 1 gets a batch to itself.
  std::vector<int> modes;
  bool sequential_tools;
  // Each batch lists positions in the call list, not ids.
  std::vector<Batch> batches;
};

class GroupBySequential : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(GroupBySequential, SplitsCallsIntoBatchesInCallOrder) {
  std::vector<std::shared_ptr<Tool>> tools;
  for (int mode : GetParam().modes) tools.push_back(tool_in_mode(static_cast<ToolExecutionMode>(mode)));
  EXPECT_EQ(group_by_sequential(tools, GetParam().sequential_tools), GetParam().batches);
}

// A call with mode 1 ends the batch before it and starts none that others may join. In Mixed,
// calls 0 and 1 share a batch, 2 stands alone, 3 is alone because 4 follows with mode 1, and 6 is
// what remains after 5. With the flag set, three calls of mode 0 still become three batches, and
// no calls give no batches rather than one empty batch.
INSTANTIATE_TEST_SUITE_P(
    Modes, GroupBySequential,
    ::testing::Values(GroupingCase{"NoCalls", {}, false, {}},
                      GroupingCase{"Mixed", {0, 0, 1, 0, 1, 1, 0}, false, {{0, 1}, {2}, {3}, {4}, {5}, {6}}},
                      GroupingCase{"SequentialSplitsParallel", {0, 1, 0}, false, {{0}, {1}, {2}}},
                      GroupingCase{"AllParallel", {0, 0, 0}, false, {{0, 1, 2}}},
                      GroupingCase{"SequentialFlagIsolatesEveryCall", {0, 0, 0}, true, {{0}, {1}, {2}}}),
    [](const auto& info) { return info.param.name; });

// A dispatch with its queue reader, as the loop sets it up.
struct Dispatch {
  using Channel = std::pair<platform::BoundedSender<ToolProgress>, platform::Receiver<ToolProgress>>;

  // Delegates so that both ends come from one channel: the sender goes into the context and the
  // receiver stays here.
  Dispatch() : Dispatch(platform::bounded_channel<ToolProgress>(kDispatchUpdateCapacity)) {}
  explicit Dispatch(Channel channel)
      : context{std::move(channel.first), nullptr, {},
                std::make_shared<const AssistantMessage>(AssistantMessage{.message_id = "m1"}), 3},
        updates(std::move(channel.second)) {}

  // Leaves the context moved from, so anything a test wants to set in it must be set before this
  // call, and a second run needs a new Dispatch.
  std::vector<ToolCallOutcome> run(std::vector<ResolvedCall> calls, bool sequential = false) {
    return execute_tool_batch(std::move(calls), std::move(context), sequential);
  }

  // Every update until the queue closes; the guard turns a queue that never closes into a failure.
  std::vector<std::string> drain() {
    std::vector<std::string> seen;
    for (;;) {
      // The deadline is computed anew in each round, so the 20 seconds limit one wait and not the
      // whole drain.
      auto update = updates.recv(platform::CancellationToken(), platform::deadline_after(std::chrono::seconds(20)));
      if (!update) {
        if (update.error() != platform::RecvError::Closed) seen.push_back("<queue never closed>");
        return seen;
      }
      // An update reads as its call id and text, such as "a:p0". It must carry text as its first
      // block, otherwise at or get throws.
      seen.push_back(update->tool_use_id + ":" + std::get<ContentBlock::Text>(update->result.content.at(0).value).text);
    }
  }

  CallContext context;
  platform::Receiver<ToolProgress> updates;
};

// Joins outcomes in the order returned, as in "a=one b=two"; a failure shows its error text in
// place of the result. A successful outcome needs text as its first block.
std::string show(const std::vector<ToolCallOutcome>& outcomes) {
  std::string text;
  for (const auto& [id, outcome] : outcomes) {
    text += (text.empty() ? "" : " ") + id + "=";
    text += outcome ? std::get<ContentBlock::Text>(outcome->content.at(0).value).text : outcome.error().to_string();
  }
  return text;
}

// Proves overlap without measuring time. Each tool waits until both have started, and the first
// also waits for the second to finish. Run one after another, a tool's wait could not be met and
// it would answer "ran alone". Since the first finishes last, "a=one b=two" also shows that
// outcomes follow call order and not finishing order.
TEST(ExecuteToolBatch, CallsOfOneBatchRunTogetherAndKeepCallOrder) {
  Gate started;
  Gate second_done;
  auto first = std::make_shared<ScriptedTool>("first", [&](const Json&, const ToolContext&) -> ToolOutcome {
    started.arrive();
    // Finishes only after the second call has finished, which needs both running at once.
    if (!started.wait_for(2) || !second_done.wait_for(1)) return text_result("ran alone");
    return text_result("one");
  });
  auto second = std::make_shared<ScriptedTool>("second", [&](const Json&, const ToolContext&) -> ToolOutcome {
    started.arrive();
    if (!started.wait_for(2)) return text_result("ran alone");
    second_done.arrive();
    return text_result("two");
  });
  Dispatch dispatch;
  auto outcomes = dispatch.run({{"a", {}, first}, {"b", {}, second}});
  EXPECT_EQ(show(outcomes), "a=one b=two");
}

TEST(ExecuteToolBatch, BatchesRunOneAfterAnother) {
  std::mutex mutex;
  std::vector<std::string> log;
  const auto logging = [&](ToolExecutionMode mode) {
    return std::make_shared<ScriptedTool>(
        "t",
        [&](const Json& args, const ToolContext& context) -> ToolOutcome {
          // Calls c and d may run at the same time, so writing to the shared log needs the lock.
          std::lock_guard lock(mutex);
          log.push_back(context.tool_call_id + args.dump());
          return text_result(context.tool_call_id);
        },
        mode);
  };
  const auto parallel = logging(ToolExecutionMode::Parallel);
  const auto alone = logging(ToolExecutionMode::Sequential);

  // The same four calls are run with and without the flag: first as the batches a, b, then c with
  // d, and then as four batches of one.
  for (bool sequential : {false, true}) {
    log.clear();
    Dispatch dispatch;
    auto outcomes = dispatch.run({{"a", 1, parallel}, {"b", 2, alone}, {"c", 3, parallel}, {"d", 4, parallel}},
                                 sequential);
    EXPECT_EQ(show(outcomes), "a=a b=b c=c d=d");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "a1");  // the first batch holds only a, so b waits for it
    EXPECT_EQ(log[1], "b2");  // c and d start only after b
    // Without the flag c and d share a batch and may log in either order, so the third entry is
    // fixed just in this case.
    if (sequential) {
      EXPECT_EQ(log[2], "c3");
    }
  }
}

TEST(ExecuteToolBatch, ContextCarriesTheCallAndTheSharedValues) {
  std::string seen;
  auto tool = std::make_shared<ScriptedTool>("t", [&](const Json& args, const ToolContext& context) -> ToolOutcome {
    seen = context.tool_call_id + " " + args.dump() + " turn " + std::to_string(context.turn_index) + " " +
           context.assistant_message->message_id + (context.cancel.is_cancelled() ? " cancelled" : "");
    return text_result("ok");
  });
  Dispatch dispatch;
  // Cancelled before the run starts. The tool is still called and sees the state through its own
  // context, so stopping early is left to the tool here.
  dispatch.context.cancel.cancel();
  dispatch.run({{"call-1", {{"x", 1}}, tool}});
  // Turn 3 and message "m1" come from the Dispatch constructor; the id and arguments come from the
  // call itself.
  EXPECT_EQ(seen, R"(call-1 {"x":1} turn 3 m1 cancelled)");
}

// An error returned and an exception thrown both end as the outcome of their own call, and the
// calls beside them still finish. The exception's text is kept behind "task panicked: ".
TEST(ExecuteToolBatch, FailuresStayWithTheirCall) {
  auto failing = std::make_shared<ScriptedTool>("f", [](const Json&, const ToolContext&) -> ToolOutcome {
    return std::unexpected(ToolError::ExecutionFailed{"disk full"});
  });
  auto throwing = std::make_shared<ScriptedTool>("p", [](const Json&, const ToolContext&) -> ToolOutcome {
    throw std::runtime_error("native trouble");
  });
  auto fine = std::make_shared<ScriptedTool>("ok", [](const Json&, const ToolContext&) { return text_result("fine"); });
  Dispatch dispatch;
  auto outcomes = dispatch.run({{"a", {}, failing}, {"b", {}, throwing}, {"c", {}, fine}});
  EXPECT_EQ(show(outcomes),
            "a=tool execution failed: disk full b=tool execution failed: task panicked: native trouble c=fine");
  // The batch's last call runs on the batch's own thread and fails the same way.
  EXPECT_EQ(show(Dispatch().run({{"c", {}, fine}, {"b", {}, throwing}})),
            "c=fine b=tool execution failed: task panicked: native trouble");
}

// With no call to send anything, drain returns an empty list only if the queue was closed; a
// timeout would add its marker and fail the check.
TEST(ExecuteToolBatch, EmptyCallListGivesNoOutcomesAndClosesTheQueue) {
  Dispatch dispatch;
  EXPECT_TRUE(dispatch.run({}).empty());
  EXPECT_TRUE(dispatch.drain().empty());
}

TEST(ExecuteToolBatch, ProgressOfEveryCallIsForwardedInItsOwnOrder) {
  const auto sending = [](int count) {
    return std::make_shared<ScriptedTool>("t", [count](const Json&, const ToolContext& context) -> ToolOutcome {
      auto sender = context.update_sender;
      // The send is given the cancel token and may wait for room, which matters for the call that
      // sends 20 updates.
      for (int i = 0; i < count; ++i) sender.send(text_result("p" + std::to_string(i)), context.cancel);
      return text_result("done");
    });
  };
  // Nothing reads the dispatch queue until the run has returned, so the 23 forwarded updates must
  // all fit in it.
  Dispatch dispatch;
  // More updates than the call's own queue holds, and a call that sends none.
  auto outcomes = dispatch.run({{"a", {}, sending(20)}, {"b", {}, sending(3)}, {"c", {}, sending(0)}});
  EXPECT_EQ(show(outcomes), "a=done b=done c=done");
  std::vector<std::string> of_a;
  std::vector<std::string> of_b;
  // Updates of different calls may interleave, so they are separated by id first and order is
  // checked within each call. Anything not from a lands in of_b, where a stray update from c would
  // break the comparison.
  for (const auto& update : dispatch.drain()) (update.starts_with("a:") ? of_a : of_b).push_back(update);
  ASSERT_EQ(of_a.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(of_a[i], "a:p" + std::to_string(i));
  EXPECT_EQ(of_b, (std::vector<std::string>{"b:p0", "b:p1", "b:p2"}));
}

TEST(ExecuteToolBatch, ToolKeepingItsSenderCannotHoldTheQueueOpen) {
  // Outlives the run, so the sender copied into it is still held when the queue is drained.
  std::optional<platform::BoundedSender<ToolResult>> kept;
  auto keeper = std::make_shared<ScriptedTool>("k", [&](const Json&, const ToolContext& context) -> ToolOutcome {
    kept.emplace(context.update_sender);
    kept->try_send(text_result("before return"));
    return text_result("done");
  });
  Dispatch dispatch;
  dispatch.run({{"a", {}, keeper}});
  // The update sent just before the tool returned is still delivered, and the drain ends although
  // a sender remains.
  EXPECT_EQ(dispatch.drain(), std::vector<std::string>{"a:before return"});
  // A send after the run is refused at once instead of being stored where nobody would read it.
  EXPECT_EQ(kept->try_send(text_result("late")), platform::TrySendResult::Closed);
}

}  // namespace
}  // namespace tessel_loop
