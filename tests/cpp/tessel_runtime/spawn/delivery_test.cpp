/*
 * Checks how events from sub-agents reach the model of their parent. Events on the bus channel are
 * drained by the async-spawn hook, joined into one custom message and turned into user text by the
 * converter. ParentKit ties a harness, a hook and an idle watcher to one bus; when something
 * arrives while the parent is idle, the watcher calls the resume action, which continues the
 * parent's run. The bus lends its receiver to one holder at a time, so a test that drains through
 * the hook borrows the receiver first and releases it afterwards. Scripted providers play the
 * models, and their replies are pushed before the step that asks for them.
 */
#include "tessel_runtime/spawn/delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "spawner_support.hpp"
#include "tessel_runtime/builder.hpp"
#include "tessel_runtime/spawn/tools.hpp"

namespace spawn_test {
namespace {

using namespace std::chrono_literals;
using tessel_loop::testing::text_reply;
using tessel_runtime::spawn::AsyncSpawnHook;
using tessel_runtime::spawn::IdleWatcher;
using tessel_runtime::spawn::ResumeAction;
using tessel_runtime::spawn::SubAgentMessageConverter;

// Gives "type:text" for a custom message and "nothing" for an empty optional. Another kind of
// message makes std::get throw, which fails the test.
std::string messages_of(const std::optional<tessel_types::AgentMessage>& message) {
  if (!message) return "nothing";
  const auto& custom = std::get<tessel_types::CustomMessage>(message->value);
  return custom.type + ":" + custom.data.at("messages").get<std::string>();
}

SubAgentEvent completed(std::string id, SubAgentOutcome outcome) {
  return SubAgentEvent::Completed{std::move(id), std::move(outcome)};
}

// A parent harness wired as a workflow step wires it: the hook as after-turn hook and async-spawn
// handle, the converter, the bus as abort cascade, and an idle watcher resuming it.
struct ParentKit : SpawnKit {
  std::shared_ptr<ScriptedProvider> parent_provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<AsyncSpawnHook> hook = tessel_runtime::spawn::async_spawn_pair(bus);
  std::shared_ptr<tessel_agent::AgentHarness> harness;
  std::shared_ptr<IdleWatcher> watcher;
  // Shared with the resume action, which a detached watch may still be running.
  std::shared_ptr<std::atomic<int>> resumes = std::make_shared<std::atomic<int>>(0);

  // With `children_tools`, the parent gets the five sub-agent tools and its children those tools.
  explicit ParentKit(std::chrono::nanoseconds interval = 20s, std::optional<tessel_types::ToolList> children_tools = {}) {
    // The builder's calls consume it and hand it back, which is why it is moved and reassigned
    // when the optional tools are added below.
    auto builder = tessel_runtime::HarnessBuilder("parent-model").provider("parent-model", parent_provider);
    if (children_tools) {
      child_tools = *children_tools;
      // The call needs this->, because the local variable being declared already hides the method
      // of the same name. child_tools is set first, so that it is in place when the spawner is
      // made.
      auto spawner = std::make_shared<const HarnessSubAgentSpawner>(this->spawner());
      builder = std::move(builder)
                    .tool(std::make_shared<tessel_runtime::spawn::SpawnAgentTool>(spawner))
                    .tool(std::make_shared<tessel_runtime::spawn::MessageSubagentTool>(bus, "Main"))
                    .tool(std::make_shared<tessel_runtime::spawn::AwaitSubagentReplyTool>(bus, "Main"))
                    .tool(std::make_shared<tessel_runtime::spawn::QuerySubagentTool>(bus))
                    .tool(std::make_shared<tessel_runtime::spawn::AbortSubagentTool>(bus));
    }
    // The star applies to what build returns, not to the builder, since member access binds more
    // tightly.
    harness = *std::move(builder)
                   .after_turn_hook(hook)
                   .convert_to_llm(std::make_shared<tessel_loop::DefaultConvertToLlm>(
                       tessel_loop::DefaultConvertToLlm().with_custom_converter(
                           std::make_shared<SubAgentMessageConverter>())))
                   .build(std::make_shared<tessel_types::UnsupportedEnv>());
    // The action holds the harness weakly. The watcher keeps the action, so a strong pointer here
    // would keep the harness alive after a test resets kit.harness, and
    // DroppingTheParentCancelsItsRunningChild relies on that reset dropping it.
    std::weak_ptr<tessel_agent::AgentHarness> weak = harness;
    auto resume = std::make_shared<const ResumeAction>([weak, resumes = resumes] {
      // Counted before the parent is looked up, so a resume that finds no parent shows in the
      // count too.
      ++*resumes;
      auto parent = weak.lock();
      if (!parent) return false;
      // False means that the parent did not take the resume: it is gone, or it was not idle. A run
      // that started and failed for another reason still counts as taken. The error is read only
      // when ran holds none of its value, thanks to the short circuit.
      auto ran = parent->continue_run();
      return ran || !std::holds_alternative<tessel_types::HarnessError::NotIdle>(ran.error().value);
    });
    watcher = std::make_shared<IdleWatcher>(resume, bus, interval);
    harness->set_idle_watcher(watcher);
    harness->set_async_spawn_hook(hook);
    harness->set_abort_cascade_hook(bus);
  }

  // Ends the parent's run and then the watch, so that neither goes on using a kit that is being
  // torn down. The harness may be null here, because a test can reset it.
  ~ParentKit() {
    if (harness) harness->abort();
    watcher->cancel();
  }

  // Texts of the parent's request at a zero-based index. Callers first wait for at least index + 1
  // provider calls, so that the request has been recorded.
  std::vector<std::string> request(std::size_t index) { return request_texts(parent_provider->requests().at(index)); }
};

// Each case queues its events, drains once and compares the whole text; parts are joined by a line
// of three dashes. The second drain has to give nothing, which shows that the first one consumed
// the events.
TEST(Delivery, DrainedEventsBecomeOneMessageInChannelOrder) {
  const SubAgentResult result{.output = "out", .tool_calls = 2, .session_id = "c", .usage = {}};
  struct Case {
    std::string name;
    std::vector<SubAgentEvent> events;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"completed", {completed("c", result)},
                   "sub_agent_message:[Sub-agent 'c' completed]\nout\n\nTool calls: 2\nSession: c"});
  cases.push_back({"failed",
                   {completed("c", std::unexpected(tessel_types::AgentError(
                                       tessel_types::AgentError::Internal{"sub-agent prompt failed: boom"})))},
                   "sub_agent_message:[Sub-agent 'c' failed]\ninternal: sub-agent prompt failed: boom"});
  // An aborted child contributes no text, and with no other event there is no message at all,
  // rather than an empty one.
  cases.push_back({"aborted alone",
                   {completed("c", std::unexpected(tessel_types::AgentError(tessel_types::AgentError::Aborted{})))},
                   "nothing"});
  cases.push_back({"two completions and a message",
                   {completed("a", SubAgentResult{.output = "A", .tool_calls = 0, .session_id = "a", .usage = {}}),
                    SubAgentEvent::Message{"b", "hi"},
                    completed("c", result)},
                   "sub_agent_message:[Sub-agent 'a' completed]\nA\n\nTool calls: 0\nSession: a\n\n---\n\n[from:b] "
                   "hi\n\n---\n\n[Sub-agent 'c' completed]\nout\n\nTool calls: 2\nSession: c"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kit for each case keeps events and held-back text of one case out of the next.
    ParentKit kit;
    kit.hook->borrow_completion_rx();
    for (auto& event : c.events) ASSERT_TRUE(kit.bus->try_resend_event(std::move(event)));
    EXPECT_EQ(messages_of(kit.hook->drain_and_format()), c.expected);
    EXPECT_EQ(messages_of(kit.hook->drain_and_format()), "nothing");
    kit.hook->release_completion_rx();
  }
}

// A plain SpawnKit builds no parent harness, so the hook has nowhere to deliver. Draining must
// then leave the event queued: it is still readable from the channel once the receiver has been
// released.
TEST(Delivery, WithoutAFollowUpHandleTheChannelIsLeftAlone) {
  SpawnKit kit;
  auto hook = tessel_runtime::spawn::async_spawn_pair(kit.bus);
  hook->borrow_completion_rx();
  ASSERT_TRUE(kit.bus->try_resend_event(SubAgentEvent::Message{"b", "hi"}));
  EXPECT_EQ(messages_of(hook->drain_and_format()), "nothing");
  hook->release_completion_rx();
  EXPECT_EQ(next_event(*kit.bus), "message:b:hi");
}

// after_turn drains "first", but the idle harness refuses it, so the hook has to keep it. The next
// drain gives the kept text before "second", which reached the channel later; losing it or
// appending it last would break the order.
TEST(Delivery, AResultTheFollowUpQueueRefusesLeadsTheNextDrain) {
  ParentKit kit;  // idle: its follow-up queue is closed
  kit.hook->borrow_completion_rx();
  ASSERT_TRUE(kit.bus->try_resend_event(SubAgentEvent::Message{"a", "first"}));
  kit.bus->status_hint_pending.store(true);
  const std::vector<tessel_types::AgentMessage> no_messages;
  kit.hook->after_turn(tessel_types::AfterTurnContext{.new_messages = no_messages, .turn_index = 0});
  EXPECT_TRUE(kit.bus->status_hint_pending);  // a turn end that delivered leaves the hint
  ASSERT_TRUE(kit.bus->try_resend_event(SubAgentEvent::Message{"b", "second"}));
  EXPECT_EQ(messages_of(kit.hook->drain_and_format()), "sub_agent_message:[from:a] first\n\n---\n\n[from:b] second");
  kit.hook->release_completion_rx();
}

// The parent's own row counts as running, so the reminder says 1 before a child exists and 2 once
// "c" has registered.
TEST(Delivery, TheReminderListsEveryRunningAgentInTheBusOrder) {
  ParentKit kit;
  EXPECT_EQ(kit.hook->status_hint(),
            "1 sub-agent(s) still running: Main. Use query_subagent to check status or await_subagent_reply to wait "
            "for results.");
  ManualChild child(kit.bus, "c");
  EXPECT_EQ(kit.hook->status_hint(),
            "2 sub-agent(s) still running: Main, c. Use query_subagent to check status or await_subagent_reply to "
            "wait for results.");
}

// The message type plays no part in the choice: a string under "messages" is shown whatever the
// type. A number, a missing key or data that is no object gives the placeholder, and the
// conversion still yields a message.
TEST(Delivery, TheConverterShowsTheMessagesStringOrAPlaceholder) {
  struct Case {
    std::string type;
    std::string data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sub_agent_message", R"({"messages":"hello"})", "user:hello"},
      {"anything", R"({"messages":"any type"})", "user:any type"},
      {"sub_agent_message", R"({"messages":5})", "user:sub-agent event"},
      {"sub_agent_message", R"({})", "user:sub-agent event"},
      {"sub_agent_message", R"("not an object")", "user:sub-agent event"},
  };
  SubAgentMessageConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto converted = converter.convert(tessel_types::CustomMessage{
        .type = c.type, .data = platform::json::Value::parse(c.data), .timestamp = platform::UtcDateTime::now()});
    ASSERT_TRUE(converted);
    EXPECT_EQ(request_texts(vantor::ChatRequest{.model = "m", .messages = {*converted}}),
              std::vector<std::string>{c.expected});
  }
}

// The child registers before the prompt, so it is in flight when the parent goes idle and a watch
// has something to wait for. Finishing it leads to one resume, whose request is the old history
// plus the result as user text.
TEST(IdleWatch, AChildFinishingResumesTheIdleParentWithItsResult) {
  ParentKit kit;
  ManualChild child(kit.bus, "c");
  kit.parent_provider->push(text_reply("waiting"));
  kit.parent_provider->push(text_reply("got it"));
  ASSERT_TRUE(kit.harness->prompt("go"));

  child.finish("out");
  ASSERT_TRUE(kit.parent_provider->called.wait_for(2));
  ASSERT_EQ(kit.harness->wait_for_settled(), platform::WaitResult::Ready);
  EXPECT_EQ(kit.request(1), (std::vector<std::string>{"user:go", "assistant",
                                                      "user:[Sub-agent 'c' completed]\nout\n\nTool calls: 0\nSession: c"}));
  // Polled, because the bus may finish its bookkeeping for the child a little after the parent has
  // its result.
  ASSERT_TRUE(eventually([&] { return kit.bus->in_flight == 0; }));
  EXPECT_EQ(*kit.resumes, 1);
}

// No child is registered and in_flight is zero, so a watcher that looked only at in_flight would
// leave this message unread. There was no earlier prompt either, so the message is the whole first
// request.
TEST(IdleWatch, AResultQueuedAfterTheLastDrainResumesTheParentThoughNothingIsInFlight) {
  ParentKit kit;
  kit.parent_provider->push(text_reply("read it"));
  ASSERT_TRUE(kit.bus->try_resend_event(SubAgentEvent::Message{"c", "late"}));
  kit.watcher->on_idle();
  ASSERT_TRUE(kit.parent_provider->called.wait_for(1));
  ASSERT_EQ(kit.harness->wait_for_settled(), platform::WaitResult::Ready);
  EXPECT_EQ(kit.request(0), std::vector<std::string>{"user:[from:c] late"});
}

// The child never finishes, so only the 100 ms interval can wake the parent. Request 1 is the bare
// history, ending with the assistant's reply; the reminder first shows at the end of request 2.
TEST(IdleWatch, AnIntervalWithAChildRunningResumesWithoutAMessageThenReminds) {
  ParentKit kit(100ms);
  ManualChild child(kit.bus, "c");
  kit.parent_provider->push(text_reply("waiting"));
  kit.parent_provider->push(text_reply("resumed"));
  kit.parent_provider->push(text_reply("noted"));
  ASSERT_TRUE(kit.harness->prompt("go"));
  ASSERT_TRUE(kit.parent_provider->called.wait_for(3));
  // Stops the watch before the requests are read, as further intervals would ask for replies
  // beyond the three scripted ones.
  kit.harness->abort();
  EXPECT_EQ(kit.request(1), (std::vector<std::string>{"user:go", "assistant"}));
  EXPECT_EQ(kit.request(2).back(),
            "user:2 sub-agent(s) still running: Main, c. Use query_subagent to check status or await_subagent_reply "
            "to wait for results.");
}

TEST(IdleWatch, CancelDuringAWaitResumesNothingAndTheEventStaysOnTheChannel) {
  ParentKit kit;
  ManualChild child(kit.bus, "c");
  kit.watcher->on_idle();
  kit.watcher->on_idle();  // the first watch holds the receiver: nothing more starts
  EXPECT_FALSE(kit.bus->take_event_rx());
  kit.watcher->cancel();
  // Cancelling takes effect on the watch's side, so the receiver comes back a moment later. The
  // guard taken by each poll is a temporary and is returned at once. The child finishes only after
  // this, so its event has no watch to go to.
  ASSERT_TRUE(eventually([&] { return kit.bus->take_event_rx().has_value(); }));
  child.finish("out");
  EXPECT_EQ(next_event(*kit.bus), "completed:c:out");
  EXPECT_EQ(*kit.resumes, 0);
}

// The action returns false, as it does when the parent is gone. The watch must stop after that one
// call and leave the completion readable, not retry or swallow it.
TEST(IdleWatch, AResumeThatFindsNoParentEndsTheWatch) {
  SpawnKit kit;
  std::atomic<int> resumes{0};
  IdleWatcher watcher(std::make_shared<const ResumeAction>([&] {
                        ++resumes;
                        return false;
                      }),
                      kit.bus, 20s);
  ManualChild child(kit.bus, "c");
  watcher.on_idle();
  child.finish("out");
  ASSERT_TRUE(eventually([&] { return kit.bus->in_flight == 0 && resumes == 1; }));
  EXPECT_EQ(next_event(*kit.bus), "completed:c:out");
  EXPECT_EQ(resumes, 1);
}

// The local bus pointer and the kit's watcher outlive the harness and the hook, so it is the loss
// of these two that has to cancel the child. The token is checked at once; in_flight is polled,
// since the run still has to wind down.
TEST(IdleWatch, DroppingTheParentCancelsItsRunningChild) {
  auto kit = std::make_unique<ParentKit>();
  auto bus = kit->bus;
  ManualChild child(bus, "c");
  kit->harness.reset();
  kit->hook.reset();
  EXPECT_TRUE(child.token().is_cancelled());
  EXPECT_TRUE(eventually([&] { return bus->in_flight == 0; }));
}

}  // namespace
}  // namespace spawn_test

namespace spawn_test {
namespace {

TEST(SubAgentRoad, TwoChildrenSpawnedInOneTurnReachTheIdleParentAsUserText) {
  // Declared before the kit and so destroyed after it, because the children's tool refers to the
  // gate by reference.
  tessel_loop::testing::Gate release;
  ParentKit kit(20s, tessel_types::ToolList{std::make_shared<tessel_loop::testing::ScriptedTool>(
                         "work", [&](const platform::json::Value&, const tessel_types::ToolContext&) {
                           release.wait_for(1);
                           return tessel_types::ToolOutcome(tessel_loop::testing::text_result("worked"));
                         })});
  // Both children draw from this one script. The gate keeps each inside its tool until both have
  // made their first request, so the two tool calls go to different children and the two texts are
  // left for their second requests.
  for (int i = 0; i < 2; ++i) kit.provider->push(tessel_loop::testing::tool_reply({{"w", "work"}}));
  for (int i = 0; i < 2; ++i) kit.provider->push(text_reply("child result"));
  kit.parent_provider->push(tessel_loop::testing::tool_reply(
      {{"s1", "spawn_agent", {{"prompt", "first"}}}, {"s2", "spawn_agent", {{"prompt", "second"}}}}));
  kit.parent_provider->push(text_reply("spawned"));
  // More replies than needed: the results may arrive together in one resumed run or in separate
  // ones, and the test fixes neither.
  for (int i = 0; i < 4; ++i) kit.parent_provider->push(text_reply("ack"));
  auto& parent = kit.harness;
  auto& children = kit;
  auto& bus = kit.bus;
  auto& parent_provider = kit.parent_provider;

  ASSERT_TRUE(parent->prompt("split the work"));
  ASSERT_TRUE(children.provider->called.wait_for(2));
  EXPECT_EQ(bus->in_flight, 2u);
  release.arrive();
  ASSERT_TRUE(eventually([&] { return bus->in_flight == 0; }));
  // Each later request repeats the history, so the last one shows both results once each, as user text.
  ASSERT_TRUE(eventually([&] {
    // Counts occurrences and not texts, because one user text can hold both results. The count
    // must be exactly 2: a result delivered twice would stay in the history, and the poll would
    // run out.
    std::size_t results = 0;
    for (const auto& text : request_texts(parent_provider->requests().back())) {
      if (!text.starts_with("user:")) continue;
      for (std::size_t at = text.find("' completed]\nchild result"); at != std::string::npos;
           at = text.find("' completed]\nchild result", at + 1)) {
        ++results;
      }
    }
    return results == 2;
  }));
  std::size_t sessions = 0;
  for (const auto& entry : std::filesystem::directory_iterator(children.sessions_dir())) {
    ++sessions;
    EXPECT_TRUE(std::filesystem::is_regular_file(entry.path() / "meta.json"));
  }
  EXPECT_EQ(sessions, 2u);
  // Lets the last acknowledging run end before the kit is taken down.
  parent->wait_for_idle();
}

TEST(SubAgentRoad, AbortingTheParentCancelsItsWatchAndItsChild) {
  ParentKit kit;
  // The child's model does not answer, so only the abort can end its run.
  kit.provider->push(tessel_loop::testing::Reply{.hang = true});
  auto child = kit.spawner().spawn_async({.prompt = "long"});
  ASSERT_TRUE(child);
  kit.parent_provider->push(text_reply("waiting"));
  ASSERT_TRUE(kit.harness->prompt("go"));
  EXPECT_FALSE(kit.bus->take_event_rx());  // the idle watch holds the receiver
  kit.harness->abort();
  ASSERT_TRUE(eventually([&] { return kit.bus->in_flight == 0; }));
  EXPECT_EQ(next_event(*kit.bus), "failed:" + *child + ":aborted");  // queued, not delivered: no text
  EXPECT_EQ(*kit.resumes, 0);
}

}  // namespace
}  // namespace spawn_test
