/*
 * Runs the agent loop end to end against a scripted provider and scripted tools, and checks the
 * order of its events, the messages it reports as new and the requests the provider received. A
 * test queues the provider's replies, fills a LoopConfig with hooks and queues, starts a stream
 * and then pulls or drives it to its end. The run advances as its events are asked for, so hooks,
 * queues and replies have to be in place before the first pull. Expected runs are written as
 * space-joined strings: sequence() shows the streaming events such as text_delta and
 * message_update, while outline() leaves them out. The last tests cover what happens to an open
 * provider call or a running tool when the consumer stops early.
 */
#include "tessel_loop/loop_fn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "run_events.hpp"
#include "scripted_provider.hpp"
#include "scripted_tool.hpp"

namespace tessel_loop {
namespace {

using namespace tessel_types;
using testing::Call;
using testing::describe;
using testing::Gate;
using testing::Reply;
using testing::take_all;
using testing::Taken;
using testing::joined;
using testing::ScriptedProvider;
using testing::ScriptedTool;
using testing::text_of;
using testing::text_reply;
using testing::text_result;
using testing::tool_reply;
using Json = platform::json::Value;
using vantor::LlmError;

// Hands the decision to the test's callable. Callables here capture test locals by reference, so
// those locals have to be declared before the stream that ends up holding the hook.
struct ShouldStopScript final : ShouldStopHook {
  explicit ShouldStopScript(std::function<bool(const ShouldStopContext&)> answer) : answer(std::move(answer)) {}
  bool should_stop(const ShouldStopContext& context) override { return answer(context); }
  std::function<bool(const ShouldStopContext&)> answer;
};

struct PrepareScript final : PrepareNextTurnHook {
  using Answer = std::expected<NextTurnDirective, AgentError>;
  explicit PrepareScript(std::function<Answer(const PrepareNextTurnContext&)> answer) : answer(std::move(answer)) {}
  Answer prepare(const PrepareNextTurnContext& context) override {
    // Counted before the callable runs, so a call that answers with an error counts too.
    ++asked;
    return answer(context);
  }
  std::function<Answer(const PrepareNextTurnContext&)> answer;
  // Atomic so that the test may read the count whichever thread the run calls the hook on.
  std::atomic<int> asked = 0;
};

// Appends one recognisable message to the conversation it is given. Finding "added" at the end of
// a request shows that the provider was sent the transformed context and not the original.
struct TransformScript final : TransformContextHook {
  std::expected<AgentContext, AgentError> transform(AgentContext context) override {
    ++asked;
    context.messages.push_back(UserMessage{{ContentBlock::Text{"added"}}, {}});
    return context;
  }
  std::atomic<int> asked = 0;
};

// One object serves as both hooks, so a single list records how the calls before and after the
// request are ordered against each other.
struct ObserverScript final : BeforeProviderRequestHook, AfterProviderResponseHook {
  void before_request(const StreamOptions& options) override {
    // An unset timeout is written as 0, so the text alone cannot tell it from a timeout of zero.
    seen.push_back("before timeout=" + std::to_string(options.timeout_ms.value_or(0)));
  }
  void after_response(const ProviderResponseInfo& info) override {
    seen.push_back("after status=" + std::to_string(info.status_code.value_or(0)) + " latency=" +
                   std::to_string(info.latency_ms) + " input=" + std::to_string(info.usage->input_tokens) +
                   " model=" + info.model.value_or("-"));
  }
  std::vector<std::string> seen;
};

// Sends one progress update before its result, which is why each successful echo call shows
// exactly one tool_execution_update between its start and its end. The result repeats the
// arguments as JSON: {"x":1} gives echoed {"x":1}, and a call without arguments gives echoed {}.
std::shared_ptr<ScriptedTool> echo_tool(std::string name = "echo") {
  return std::make_shared<ScriptedTool>(std::move(name), [](const Json& args, const ToolContext& context) -> ToolOutcome {
    auto updates = context.update_sender;
    updates.try_send(text_result("working"));
    return text_result("echoed " + args.dump());
  });
}

// GoogleTest builds a new fixture object for each test, so scripted replies and recorded requests
// do not carry over from one test to the next.
class LoopRunTest : public ::testing::Test {
 protected:
  // In the default Heuristic mode a plain text answer counts as the final answer and ends the run
  // unless a hook or a queued follow-up asks for more. Tool mode accepts an answer only through
  // the final_answer tool.
  LoopConfig config(ToolList tools = {}, FinalAnswerMode mode = FinalAnswerMode::Heuristic) {
    LoopConfig config;
    config.model = "model-a";
    config.tools = std::move(tools);
    config.max_tokens = 256;
    config.final_answer_mode = mode;
    return config;
  }

  // One user message and no system prompt, so the first request of a run started from it holds
  // exactly one message. The message counts checked below build on that.
  static AgentContext hello() { return AgentContext{{UserMessage{{ContentBlock::Text{"hi"}}, {}}}, std::nullopt}; }

  // The provider is passed as a copy of the shared pointer, so the fixture can still read the
  // recorded requests once the run is over.
  AgentEventStream start(LoopConfig config, AgentContext context = hello()) {
    return run_loop(std::move(config), std::move(context), provider);
  }

  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

TEST_F(LoopRunTest, PlainTextAnswerRunsOneTurn) {
  provider->push(text_reply("hello"));
  auto stream = start(config());
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.sequence(),
            "agent_start turn_start:0 message_start text_delta message_update message_end turn_end:0 agent_end");
  EXPECT_EQ(taken.new_messages(), "assistant:hello");
  const auto ends = taken.all<AgentEvent::MessageEnd>();
  EXPECT_EQ(ends.at(0).message.kind, AssistantMessageKind::FinalAnswer);
  // The shared id is what lets a consumer match the finished message to the one announced at
  // message_start.
  EXPECT_EQ(ends.at(0).message_id, taken.all<AgentEvent::MessageStart>().at(0).message_id);
  // The end is reported again on every later call.
  EXPECT_EQ(stream.next().error(), platform::RecvError::Closed);
  EXPECT_EQ(stream.next().error(), platform::RecvError::Closed);
}

TEST_F(LoopRunTest, RequestCarriesTheRunSettings) {
  provider->push(text_reply("hello"));
  // Registered for both hooks below, so the final check covers their order as well as their
  // values.
  auto observer = std::make_shared<ObserverScript>();
  auto settings = config({echo_tool()});
  settings.temperature = 0.5f;
  settings.thinking_level = tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::High{}};
  settings.response_format = vantor::ResponseFormat::JsonObject{};
  settings.stream_options.timeout_ms = 60000;
  settings.before_provider_request = observer;
  settings.after_provider_response = observer;
  auto context = hello();
  context.system_prompt = "be brief";
  auto stream = start(std::move(settings), std::move(context));
  // The events themselves do not matter here, but the run has to be taken to its end before the
  // request and the observer's record exist.
  take_all(stream);

  const auto request = provider->requests().at(0);
  EXPECT_EQ(request.model, "model-a");
  // The system prompt travels as a message of its own ahead of the prompt: one system message and
  // one user message make two.
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0], vantor::Message(vantor::Message::System{"be brief"}));
  EXPECT_EQ(request.tools.at(0).name, "echo");
  // With at least one tool on offer the model is free to choose. The next test shows the choice
  // becoming None when there is no tool.
  EXPECT_EQ(request.tool_choice, vantor::ToolChoice(vantor::ToolChoice::Auto{}));
  EXPECT_EQ(request.sampling.max_tokens, 256u);
  EXPECT_EQ(request.sampling.temperature, 0.5f);
  EXPECT_EQ(request.thinking, tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::High{}});
  EXPECT_EQ(request.response_format, vantor::ResponseFormat(vantor::ResponseFormat::JsonObject{}));
  // The timeout comes from the stream options set above; status, latency and token count come from
  // the scripted reply. Both hooks run once because the single request succeeds at the first try.
  EXPECT_EQ(joined(observer->seen), "before timeout=60000 after status=200 latency=7 input=10 model=model-a");
}

// An empty tool list has to change the tool choice too, not just leave the list empty.
TEST_F(LoopRunTest, WithoutToolsTheModelMayNotCallAny) {
  provider->push(text_reply("hello"));
  auto stream = start(config());
  take_all(stream);
  EXPECT_TRUE(provider->requests().at(0).tools.empty());
  EXPECT_EQ(provider->requests().at(0).tool_choice, vantor::ToolChoice(vantor::ToolChoice::None{}));
}

// A tool turn leads to another turn without a should_stop hook: the result has to go back to the
// model before it can answer. The tool's events all fall between the message_end and the turn_end
// of the turn that made the call.
TEST_F(LoopRunTest, ToolCallThenTextAnswer) {
  provider->push(tool_reply({{"call-1", "echo", {{"x", 1}}}}));
  provider->push(text_reply("done"));
  auto stream = start(config({echo_tool()}));
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.sequence(),
            "agent_start turn_start:0 message_start tool_call_start tool_call_args_delta tool_call_end message_end "
            "tool_execution_start:call-1 tool_execution_update:call-1 tool_execution_end:call-1=ok turn_end:0 "
            "turn_start:1 message_start text_delta message_update message_end turn_end:1 agent_end");
  // The first assistant entry has no text because that message holds only the tool call.
  EXPECT_EQ(taken.new_messages(), R"(assistant: result:echoed {"x":1} assistant:done)");
  // The second request replays the call and its result.
  const auto second = provider->requests().at(1);
  // Prompt, assistant message with the call, and tool result. The result carries the id of its
  // call, which is how the model pairs the two.
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(std::get<vantor::Message::ToolResult>(second.messages[2].value).tool_use_id, "call-1");
  const auto turn_end = taken.all<AgentEvent::TurnEnd>().at(0);
  EXPECT_EQ(turn_end.tool_results.at(0).tool_use_id, "call-1");
  // A message that calls a tool is a step on the way, so it is marked Progress even though the run
  // later ends well.
  EXPECT_EQ(turn_end.message.kind, AssistantMessageKind::Progress);
}

// The token is checked before the turn is opened, so there is no turn_start and no turn_end. The
// run still closes with agent_end, and the provider is not called.
TEST_F(LoopRunTest, TokenCancelledBeforeTheFirstTurnEndsTheRunAtOnce) {
  auto settings = config();
  settings.cancel_token.cancel();
  auto stream = start(std::move(settings));
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.sequence(), "agent_start error:aborted agent_end");
  EXPECT_EQ(taken.new_messages(), "");
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(LoopRunTest, CallToAnInactiveToolFailsAfterTheResolvedCalls) {
  provider->push(tool_reply({{"c1", "secret"}, {"c2", "echo"}}));
  provider->push(text_reply("done"));
  auto settings = config({echo_tool(), echo_tool("secret")});
  // The tool "secret" is registered but left out of the active set, and a call to it then fails in
  // the same way as a call to a tool that does not exist.
  settings.active_tools = std::set<std::string>{"echo"};
  auto stream = start(std::move(settings));
  const Taken taken = take_all(stream);
  // Both starts are announced in call order, c1 then c2, but the failure of c1 is reported only
  // after c2 has run. The end event puts the prefix "tool execution failed" in front of a text
  // that already has it, so it appears twice here.
  EXPECT_EQ(taken.outline(),
            "agent_start turn_start:0 message_start message_end tool_execution_start:c1 tool_execution_start:c2 "
            "tool_execution_update:c2 tool_execution_end:c2=ok "
            "tool_execution_end:c1=tool execution failed: tool execution failed: Unknown tool: secret turn_end:0 "
            "turn_start:1 message_start message_end turn_end:1 agent_end");
  // Results enter the conversation in the order they are reported, so the model sees the result of
  // c2 before the error for c1.
  EXPECT_EQ(taken.new_messages(),
            "assistant: result:echoed {} error_result:tool execution failed: Unknown tool: secret assistant:done");
  // The turn's results keep the failure as the tool gave it: shown once.
  const auto results = taken.all<AgentEvent::TurnEnd>().at(0).tool_results;
  EXPECT_EQ(results.at(1).outcome.error().to_string(), "tool execution failed: Unknown tool: secret");
}

// Both calls use one id, and the second names a tool that is not registered. Each is announced,
// giving two starts, but the failure is left out because the id already has a result, giving one
// end. Two results for one id would leave the model unable to tell them apart.
TEST_F(LoopRunTest, DuplicateIdGetsOnlyTheResolvedCallsResult) {
  provider->push(tool_reply({{"same", "echo"}, {"same", "missing"}}));
  provider->push(text_reply("done"));
  auto stream = start(config({echo_tool()}));
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.all<AgentEvent::ToolExecutionStart>().size(), 2u);
  EXPECT_EQ(taken.all<AgentEvent::ToolExecutionEnd>().size(), 1u);
}

// Text alone does not satisfy Tool mode. The message is kept among the new messages, marked
// Progress, but the run ends with an error and without a turn_end.
TEST_F(LoopRunTest, ToolModeTextAnswerEndsWithTheFinalAnswerError) {
  provider->push(text_reply("just text"));
  auto stream = start(config({}, FinalAnswerMode::Tool));
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.outline(),
            "agent_start turn_start:0 message_start message_end error:internal: final-answer tool 'final_answer' was "
            "required but the model stopped without calling it agent_end");
  EXPECT_EQ(taken.new_messages(), "assistant:just text");
  EXPECT_EQ(taken.all<AgentEvent::MessageEnd>().at(0).message.kind, AssistantMessageKind::Progress);
  // No tools were configured, so the loop itself put final_answer on the list offered to the
  // model.
  EXPECT_EQ(provider->requests().at(0).tools.at(0).name, "final_answer");
}

TEST_F(LoopRunTest, ToolModeFinalAnswerIsAnnouncedAfterTheToolsAndEndsTheRun) {
  // Only one reply is queued: the final_answer call supplies the answer from its text argument, so
  // no further request is needed.
  provider->push(tool_reply({{"c1", "echo"}, {"c2", "final_answer", {{"text", "the answer"}}}}));
  auto stream = start(config({echo_tool()}, FinalAnswerMode::Tool));
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.outline(),
            "agent_start turn_start:0 message_start message_end tool_execution_start:c1 tool_execution_start:c2 "
            "tool_execution_update:c1 tool_execution_end:c1=ok tool_execution_end:c2=ok message_start message_end "
            "turn_end:0 agent_end");
  // Index 0 is the model's message with the two calls. Index 1 is the answer the loop builds from
  // the final_answer call once both tools have finished.
  const auto final_end = taken.all<AgentEvent::MessageEnd>().at(1);
  EXPECT_EQ(final_end.message.kind, AssistantMessageKind::FinalAnswer);
  EXPECT_EQ(final_end.message.text_content(), "the answer");
  // The model's own message stopped in order to use tools. The built answer reports EndTurn
  // instead, so that it reads as an ordinary closing message.
  EXPECT_EQ(final_end.message.stop_reason, StopReason::EndTurn);
  EXPECT_EQ(final_end.message.turn_id, taken.all<AgentEvent::MessageEnd>().at(0).message.turn_id);
  // The turn ends with the built answer rather than with the message that made the calls, although
  // both belong to the same turn.
  EXPECT_EQ(taken.all<AgentEvent::TurnEnd>().at(0).message, final_end.message);
  EXPECT_EQ(taken.new_messages(), "assistant: result:echoed {} result:the answer assistant:the answer");
  EXPECT_EQ(provider->requests().size(), 1u);
}

// A should_stop answer of true ends the run only when no follow-up is waiting. Each time one is, a
// single follow-up is taken and a new turn runs, so two follow-ups give three turns, and the hook
// is asked after each of them: 0, 1, 2.
TEST_F(LoopRunTest, ShouldStopWithQueuedFollowUpsRunsOneTurnPerFollowUp) {
  for (int i = 0; i < 3; ++i) provider->push(text_reply("answer " + std::to_string(i)));
  // A capacity of 8 leaves room for both follow-ups before the run has started to read them.
  auto [follow_ups, follow_up_reader] = platform::bounded_channel<AgentMessage>(8);
  follow_ups.try_send(UserMessage{{ContentBlock::Text{"more 1"}}, {}});
  follow_ups.try_send(UserMessage{{ContentBlock::Text{"more 2"}}, {}});
  std::vector<std::uint32_t> asked;
  auto settings = config();
  // Answers true each time, so whatever keeps the run going can only be the queue.
  settings.should_stop = std::make_shared<ShouldStopScript>([&](const ShouldStopContext& context) {
    asked.push_back(context.turn_index);
    return true;
  });
  settings.follow_up_queue = std::move(follow_up_reader);
  auto stream = start(std::move(settings));
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.new_messages(), "assistant:answer 0 user:more 1 assistant:answer 1 user:more 2 assistant:answer 2");
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(taken.all<AgentEvent::TurnStart>().size(), 3u);
}

// For a text turn the order is turn_end, then should_stop, then prepare if the run is to go on.
// The second should_stop answers true, so prepare is not asked again.
TEST_F(LoopRunTest, ShouldStopAnsweringFalseRunsAnotherTurnThroughPrepare) {
  provider->push(text_reply("first"));
  provider->push(text_reply("second"));
  std::vector<std::string> order;
  auto settings = config();
  settings.should_stop = std::make_shared<ShouldStopScript>([&](const ShouldStopContext& context) {
    order.push_back("should_stop:" + std::to_string(context.turn_index));
    return context.turn_index == 1;
  });
  auto prepare = std::make_shared<PrepareScript>([&](const PrepareNextTurnContext& context) {
    order.push_back("prepare:" + std::to_string(context.turn_index));
    NextTurnDirective directive;
    directive.model = "model-b";
    return directive;
  });
  settings.prepare_next_turn = prepare;
  auto stream = start(std::move(settings));
  // Recorded when the consumer receives the event. Finding turn_end ahead of should_stop therefore
  // shows that the turn was already delivered when the hook was asked.
  take_all(stream, [&](const AgentEvent& event) {
    if (event.tag() == "turn_end") order.push_back("turn_end");
  });
  EXPECT_EQ(joined(order), "turn_end should_stop:0 prepare:0 turn_end should_stop:1");
  // The directive's model applies from the turn it prepares onwards; request 0 was already sent
  // with model-a.
  EXPECT_EQ(provider->requests().at(1).model, "model-b");
}

// A directive's conversation that keeps every message of the run's and adds one: the added
// message is a new message of the run; a conversation rewritten from scratch adds none.
TEST_F(LoopRunTest, MessagesADirectiveAddsAreNewMessagesOfTheRun) {
  for (const bool keeps : {true, false}) {
    // A new provider for each pass, because requests().at(1) would otherwise still point into the
    // requests of the first pass.
    provider = std::make_shared<ScriptedProvider>();
    provider->push(text_reply("first"));
    provider->push(text_reply("second"));
    auto settings = config();
    settings.should_stop =
        std::make_shared<ShouldStopScript>([](const ShouldStopContext& context) { return context.turn_index == 1; });
    settings.prepare_next_turn = std::make_shared<PrepareScript>([keeps](const PrepareNextTurnContext& context) {
      NextTurnDirective directive;
      // When kept, the conversation already holds the prompt and "first", so "again" makes three
      // messages in the second request. When rewritten, "again" is the only one.
      directive.context = keeps ? context.conversation : AgentContext{};
      directive.context->messages.push_back(UserMessage{{ContentBlock::Text{"again"}}, {}});
      return directive;
    });
    auto stream = start(std::move(settings));
    EXPECT_EQ(take_all(stream).new_messages(),
              keeps ? "assistant:first user:again assistant:second" : "assistant:first assistant:second");
    EXPECT_EQ(provider->requests().at(1).messages.size(), keeps ? 3u : 1u);
  }
}

// Steering is read between turns, ahead of the turn_start event of the turn that will use it. A
// message sent on seeing that event has missed the turn.
TEST_F(LoopRunTest, SteeringSentDuringTheFirstTurnIsTakenBeforeTheSecond) {
  provider->push(tool_reply({{"c1", "echo"}}));
  provider->push(text_reply("done"));
  auto [steering, steer_reader] = platform::bounded_channel<AgentMessage>(8);
  auto settings = config({echo_tool()});
  settings.steer_queue = std::move(steer_reader);
  auto stream = start(std::move(settings));
  bool sent_late = false;
  const Taken taken = take_all(stream, [&](const AgentEvent& event) {
    if (event.tag() == "message_end" && !sent_late) {
      // The first turn's answer; the run waits for the next request, so this is seen at turn 1.
      steering.try_send(UserMessage{{ContentBlock::Text{"steer"}}, {}});
    }
    if (const auto* start = std::get_if<AgentEvent::TurnStart>(&event.value); start && start->index == 1) {
      // Also keeps the second turn's message_end from sending another "steer" through the branch
      // above.
      sent_late = true;
      // The steering for this turn has been read by now. The run ends after this turn's text
      // answer without reading the queue again, so "too late" appears neither in the request nor
      // among the new messages.
      steering.try_send(UserMessage{{ContentBlock::Text{"too late"}}, {}});
    }
  });
  EXPECT_EQ(taken.new_messages(), "assistant: result:echoed {} user:steer assistant:done");
  EXPECT_EQ(std::get<vantor::Message::User>(provider->requests().at(1).messages.back().value).content.at(0),
            vantor::RequestContent(vantor::RequestContent::Text{"steer"}));
}

// The first turn answers the prompt as given; steering waiting before the run started is taken
// at turn 1, after the first answer.
TEST_F(LoopRunTest, SteeringQueuedBeforeTheRunIsTakenAtTurnOneNotTurnZero) {
  // A tool call makes the run go on to turn 1. A text answer here would end it after turn 0.
  provider->push(tool_reply({{"c1", "echo"}}));
  provider->push(text_reply("done"));
  auto [steering, steer_reader] = platform::bounded_channel<AgentMessage>(8);
  // Asserted so that a refused message cannot pass for one the run left unread.
  ASSERT_EQ(steering.try_send(UserMessage{{ContentBlock::Text{"early"}}, {}}), platform::TrySendResult::Accepted);
  auto settings = config({echo_tool()});
  settings.steer_queue = std::move(steer_reader);
  auto stream = start(std::move(settings));
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.new_messages(), "assistant: result:echoed {} user:early assistant:done");
  ASSERT_EQ(provider->requests().size(), 2u);
  EXPECT_EQ(provider->requests().at(0).messages.size(), 1u) << "turn 0 saw only the prompt";
  EXPECT_EQ(std::get<vantor::Message::User>(provider->requests().at(1).messages.back().value).content.at(0),
            vantor::RequestContent(vantor::RequestContent::Text{"early"}));
}

// A record kept from what the run tells of its additions holds the conversation the model saw:
// every added message, steering and follow-up ones included, in order and before the next event.
TEST_F(LoopRunTest, EveryMessageAddedToTheConversationIsToldAsItIsAdded) {
  // The three replies match the three turns: one that calls the tool, one opened after its result
  // with the steering added, and one opened by the follow-up.
  provider->push(tool_reply({{"c1", "echo"}}));
  provider->push(text_reply("done"));
  provider->push(text_reply("summed up"));
  auto [steering, steer_reader] = platform::bounded_channel<AgentMessage>(8);
  auto [follow_ups, follow_up_reader] = platform::bounded_channel<AgentMessage>(8);
  ASSERT_EQ(steering.try_send(UserMessage{{ContentBlock::Text{"steer"}}, {}}), platform::TrySendResult::Accepted);
  ASSERT_EQ(follow_ups.try_send(UserMessage{{ContentBlock::Text{"sum up"}}, {}}), platform::TrySendResult::Accepted);
  std::vector<std::string> log;
  std::vector<AgentMessage> added;
  auto settings = config({echo_tool()});
  settings.steer_queue = std::move(steer_reader);
  settings.follow_up_queue = std::move(follow_up_reader);
  // Writes to the same log as the event sink below, so the check covers how additions and events
  // interleave and not merely each list on its own.
  settings.on_message_added = [&](const AgentMessage& message) {
    log.push_back("added=" + text_of(message));
    added.push_back(message);
  };
  auto stream = start(std::move(settings));
  Taken taken;
  stream.drive(
      [&](AgentEvent event) {
        const auto tag = event.tag();
        // Only the events next to an addition are logged, which keeps the expected text short.
        if (tag == "turn_start" || tag == "message_end" || tag == "tool_execution_end" || tag == "turn_end") {
          log.push_back(describe(event));
        }
        taken.events.push_back(std::move(event));
        return true;
      },
      {});
  // An answer or a result is told right after the event that completes it. Steering and follow-ups
  // are told after the turn_end of the old turn and before the turn_start of the turn they open.
  EXPECT_EQ(joined(log),
            "turn_start:0 message_end added=assistant: tool_execution_end:c1=ok added=result:echoed {} turn_end:0 "
            "added=user:steer turn_start:1 message_end added=assistant:done turn_end:1 added=user:sum up "
            "turn_start:2 message_end added=assistant:summed up turn_end:2");
  // The callback and the closing event have to agree on the full list. The prompt is in neither,
  // since the run was given it and did not add it.
  EXPECT_EQ(added, std::get<AgentEvent::AgentEnd>(taken.events.back().value).new_messages);
}

// When every result of a turn is marked terminating, the run ends right after turn_end: prepare is
// not asked and the waiting follow-up is not taken.
TEST_F(LoopRunTest, TerminatingResultsEndTheRunWithoutConsultingTheQueues) {
  const auto terminating = std::make_shared<ScriptedTool>(
      "stop", [](const Json&, const ToolContext&) -> ToolOutcome { return text_result("bye", true); });
  provider->push(tool_reply({{"c1", "stop"}, {"c2", "stop"}}));
  auto [follow_ups, follow_up_reader] = platform::bounded_channel<AgentMessage>(8);
  follow_ups.try_send(UserMessage{{ContentBlock::Text{"more"}}, {}});
  // Kept in a local as well as in the settings, so that its counter can be read after the run.
  auto prepare = std::make_shared<PrepareScript>([](const PrepareNextTurnContext&) { return NextTurnDirective{}; });
  auto settings = config({terminating});
  settings.follow_up_queue = std::move(follow_up_reader);
  settings.prepare_next_turn = prepare;
  auto stream = start(std::move(settings));
  const Taken taken = take_all(stream);
  EXPECT_TRUE(taken.outline().ends_with("tool_execution_end:c2=ok turn_end:0 agent_end"));
  EXPECT_EQ(prepare->asked, 0);
  EXPECT_EQ(provider->requests().size(), 1u);
  EXPECT_EQ(follow_ups.try_send(UserMessage{}), platform::TrySendResult::Closed);  // dropped with the run
}

// A turn ends the run through its results only if there are some and all of them terminate. A
// failed call does not terminate, so one of each goes on, and so does a turn that has no results
// at all.
TEST_F(LoopRunTest, MixedOrEmptyToolTurnsRunAnotherTurn) {
  const auto terminating = std::make_shared<ScriptedTool>(
      "stop", [](const Json&, const ToolContext&) -> ToolOutcome { return text_result("bye", true); });
  // One terminating and one failing result; then an answer that stops for tool use without a call.
  provider->push(tool_reply({{"c1", "stop"}, {"c2", "missing"}}));
  provider->push(tool_reply({}));
  provider->push(text_reply("done"));
  auto stream = start(config({terminating}));
  const Taken taken = take_all(stream);
  const auto turn_ends = taken.all<AgentEvent::TurnEnd>();
  ASSERT_EQ(turn_ends.size(), 3u);
  EXPECT_EQ(turn_ends[0].tool_results.size(), 2u);
  EXPECT_TRUE(turn_ends[1].tool_results.empty());
  EXPECT_EQ(taken.new_messages(),
            "assistant: result:bye error_result:tool execution failed: Unknown tool: missing assistant: assistant:done");
}

// The tail differs by path, since a failing prepare is reported at a different point after a tool
// turn than after a text turn.
struct PrepareFailureCase {
  std::string name;
  bool tool_turn;
  std::string outline_tail;
};

class PrepareFailure : public LoopRunTest, public ::testing::WithParamInterface<PrepareFailureCase> {};

TEST_P(PrepareFailure, EndsTheRun) {
  provider->push(GetParam().tool_turn ? tool_reply({{"c1", "echo"}}) : text_reply("first"));
  // Queued so that a wrongly started second turn would find an answer and show up in the request
  // count.
  provider->push(text_reply("never asked for"));
  auto settings = config({echo_tool()});
  // Needed for the text turn, which would otherwise end the run before prepare is asked.
  settings.should_stop = std::make_shared<ShouldStopScript>([](const ShouldStopContext&) { return false; });
  settings.prepare_next_turn = std::make_shared<PrepareScript>(
      [](const PrepareNextTurnContext&) { return std::unexpected(AgentError::Internal{"no plan"}); });
  auto stream = start(std::move(settings));
  const Taken taken = take_all(stream);
  EXPECT_TRUE(taken.outline().ends_with(GetParam().outline_tail)) << taken.outline();
  EXPECT_EQ(provider->requests().size(), 1u);
}

// After a tool turn prepare runs while the turn is still open, so its error comes before turn_end.
// After a text turn it runs once the turn is closed, so the error follows turn_end.
INSTANTIATE_TEST_SUITE_P(
    Turns, PrepareFailure,
    ::testing::Values(PrepareFailureCase{"AfterToolTurn", true, "error:internal: no plan turn_end:0 agent_end"},
                      PrepareFailureCase{"AfterTextTurn", false, "turn_end:0 error:internal: no plan agent_end"}),
    [](const auto& info) { return info.param.name; });

// The directive is checked against the registered tools before another request is made. "ghost" is
// not among them, and since this follows a tool turn the error again comes ahead of turn_end.
TEST_F(LoopRunTest, DirectiveNamingAnUnknownActiveToolEndsTheRun) {
  provider->push(tool_reply({{"c1", "echo"}}));
  auto settings = config({echo_tool()});
  settings.prepare_next_turn = std::make_shared<PrepareScript>([](const PrepareNextTurnContext&) {
    NextTurnDirective directive;
    directive.active_tools = std::set<std::string>{"ghost"};
    return directive;
  });
  auto stream = start(std::move(settings));
  EXPECT_TRUE(take_all(stream).outline().ends_with(
      "error:internal: active tool 'ghost' is not registered turn_end:0 agent_end"));
}

struct StreamFailureCase {
  std::string name;
  std::vector<vantor::StreamItem> items;
  std::string error;
};

class StreamFailure : public LoopRunTest, public ::testing::WithParamInterface<StreamFailureCase> {};

// Once message_start is out, a broken stream gives neither message_end nor turn_end, and the
// partial answer is not kept as a new message. A consumer has to be ready for a message that
// starts and does not finish.
TEST_P(StreamFailure, EndsTheRunWithoutTheAnswer) {
  provider->push(Reply{.items = GetParam().items});
  auto stream = start(config());
  const Taken taken = take_all(stream);
  EXPECT_EQ(taken.outline(), "agent_start turn_start:0 message_start error:" + GetParam().error + " agent_end");
  EXPECT_EQ(taken.new_messages(), "");
}

// The first case fails with an error item from the provider, and its "1 chunks" and "None" are the
// two values given to that error. The second simply runs out of items, which the loop reports as
// an internal error of its own.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFailure,
    ::testing::Values(
        StreamFailureCase{"ErrorItem",
                          {vantor::StreamEvent::BlockStart{0, vantor::ContentKind::Text{}},
                           std::unexpected(LlmError::StreamIncomplete{1, std::nullopt})},
                          "llm provider error: stream incomplete: 1 chunks received, finish_reason=None"},
        StreamFailureCase{"NoMessageEnd",
                          {vantor::StreamEvent::BlockStart{0, vantor::ContentKind::Text{}}},
                          "internal: stream ended without MessageEnd"}),
    [](const auto& info) { return info.param.name; });

// The two failures land at different points: the transform runs before turn_start, the conversion
// to provider messages after it. Neither gets as far as a request.
TEST_F(LoopRunTest, FailingHookOrConversionEndsTheRun) {
  struct FailingTransform final : TransformContextHook {
    std::expected<AgentContext, AgentError> transform(AgentContext) override {
      return std::unexpected(AgentError::Internal{"cannot transform"});
    }
  };
  auto settings = config();
  settings.transform_context = std::make_shared<FailingTransform>();
  auto transformed = start(std::move(settings));
  EXPECT_EQ(take_all(transformed).sequence(), "agent_start error:internal: cannot transform agent_end");

  auto context = hello();
  // The default conversion has no rule for a custom message, so having one in the conversation is
  // enough to make it fail.
  context.messages.push_back(CustomMessage{"note", nullptr, {}});
  auto converted = start(config(), std::move(context));
  EXPECT_EQ(take_all(converted).sequence(),
            "agent_start turn_start:0 error:internal: custom message has no converter; provide "
            "CustomMessageConverter via DefaultConvertToLlm::with_custom_converter agent_end");
  EXPECT_TRUE(provider->requests().empty());
}

// Failed attempts stay inside turn 0, and message_start waits for the attempt that succeeds, so a
// consumer does not see a message that is later given up.
TEST_F(LoopRunTest, RetriesComeBeforeTheTurnsAnswer) {
  provider->push(testing::failure(LlmError::RateLimited{}));
  provider->push(testing::failure(LlmError::Timeout{}));
  provider->push(text_reply("hello"));
  auto settings = config();
  // Allows two retries, starting from a wait of 1 ms. The outline shows attempt 0 of 2 after 1 ms
  // and attempt 1 of 2 after 2 ms, so the third call is the last one permitted.
  settings.retry = RetryConfig{1, 2};
  auto stream = start(std::move(settings));
  EXPECT_EQ(take_all(stream).outline(),
            "agent_start turn_start:0 retry_attempt:0/2/1ms/rate limited (retry after None) "
            "retry_attempt:1/2/2ms/request timed out message_start message_end turn_end:0 agent_end");
}

TEST_F(LoopRunTest, CancellingDuringARetryWaitEndsTheRun) {
  // The provider's own delay of 10 seconds is used in place of the configured 0, which makes the
  // wait long enough to cancel in the middle.
  provider->push(testing::failure(LlmError::ServerOverloaded{vantor::RetryDelay(10)}));
  provider->push(text_reply("hello"));
  auto settings = config();
  settings.retry = RetryConfig{0, 3};
  // Copied before the settings are moved away. The copy shares its state with the token the run
  // holds, so cancelling it reaches the run.
  const platform::CancellationToken token = settings.cancel_token;
  auto stream = start(std::move(settings));
  std::jthread canceller;
  const Taken taken = take_all(stream, [&](const AgentEvent& event) {
    // One retry event is expected, so the thread is assigned once.
    if (event.tag() != "retry_attempt") return;
    canceller = std::jthread([token] {
      // Gives the run time to enter its wait, so that the cancellation interrupts the wait rather
      // than coming before it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      token.cancel();
    });
  });
  EXPECT_EQ(taken.outline(),
            "agent_start turn_start:0 retry_attempt:0/3/10000ms/server overloaded (retry after Some(10s)) "
            "error:aborted agent_end");
  // The queued "hello" stays unused: the run gives up instead of trying again.
  EXPECT_EQ(provider->requests().size(), 1u);
}

TEST_F(LoopRunTest, NothingRunsAheadOfTheConsumer) {
  provider->push(text_reply("hello"));
  auto transform = std::make_shared<TransformScript>();
  auto settings = config();
  settings.transform_context = transform;
  auto stream = start(std::move(settings));
  EXPECT_EQ(transform->asked, 0);
  EXPECT_EQ(stream.next()->tag(), "agent_start");
  EXPECT_EQ(transform->asked, 0);  // the first turn starts only when the next event is asked for
  EXPECT_EQ(stream.next()->tag(), "turn_start");
  EXPECT_EQ(transform->asked, 1);
  // The turn has been announced, but the call to the provider belongs to the next pull.
  EXPECT_TRUE(provider->requests().empty());
  take_all(stream);
  EXPECT_EQ(std::get<vantor::Message::User>(provider->requests().at(0).messages.back().value).content.at(0),
            vantor::RequestContent(vantor::RequestContent::Text{"added"}));
}

// A token given to next() limits that one wait and does not cancel the run. No event is lost by
// it: the sequence taken afterwards still begins with agent_start.
TEST_F(LoopRunTest, CancelledWaitLeavesTheRunGoing) {
  provider->push(text_reply("hello"));
  auto stream = start(config());
  platform::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(stream.next(cancelled).error(), platform::RecvError::Cancelled);
  EXPECT_EQ(take_all(stream).sequence(),
            "agent_start turn_start:0 message_start text_delta message_update message_end turn_end:0 agent_end");
}

TEST_F(LoopRunTest, DroppingTheStreamGivesUpTheOpenProviderCall) {
  provider->push(Reply{.hang = true});
  {
    auto stream = start(config());
    EXPECT_EQ(stream.next()->tag(), "agent_start");
    EXPECT_EQ(stream.next()->tag(), "turn_start");
    platform::CancellationToken stop_waiting;
    // Waits until the provider has been called, so the wait is cancelled with the call open.
    // Declared after the stream and the token, the thread is joined before either is destroyed.
    std::jthread canceller([&] {
      provider->called.wait_for(1);
      stop_waiting.cancel();
    });
    EXPECT_EQ(stream.next(stop_waiting).error(), platform::RecvError::Cancelled);
  }
  // Checked after the scope has destroyed the stream. Waiting on the gate allows for the provider
  // noticing a moment later on another thread.
  EXPECT_TRUE(provider->abandoned.wait_for(1));
}

TEST_F(LoopRunTest, DroppingTheStreamCancelsTheRunningTools) {
  // Both gates are declared ahead of the stream because the tool holds them by reference and may
  // still be running while the stream is being destroyed.
  Gate started;
  Gate stopped;
  const auto waiting = std::make_shared<ScriptedTool>("wait", [&](const Json&, const ToolContext& context) -> ToolOutcome {
    started.arrive();
    // The limit of 20 seconds keeps the test from hanging if the cancellation does not arrive.
    context.cancel.wait_for(std::chrono::seconds(20));
    // Tells a cancellation from a wait that merely ran out. Only the first opens the gate, so a
    // timeout makes the test fail.
    if (context.cancel.is_cancelled()) stopped.arrive();
    return std::unexpected(ToolError::Aborted{});
  });
  provider->push(tool_reply({{"c1", "wait"}}));
  const platform::CancellationToken caller_token;
  auto settings = config({waiting});
  settings.cancel_token = caller_token;
  {
    auto stream = start(std::move(settings));
    platform::CancellationToken stop_waiting;
    std::jthread canceller([&] {
      started.wait_for(1);
      stop_waiting.cancel();
    });
    // Pulls past the events before the tool starts, then stays in the wait until the helper thread
    // cancels it. The tool is still running when the scope ends.
    while (stream.next(stop_waiting)) {
    }
  }
  EXPECT_TRUE(stopped.wait_for(1));
  EXPECT_FALSE(caller_token.is_cancelled());  // the caller's own token is left alone
}

// Driving the run on the consumer's thread gives the events the pulled run gives, in order.
TEST_F(LoopRunTest, DrivenRunHandsEveryEventToTheSinkOnTheCallersThread) {
  provider->push(tool_reply({{"c1", "echo"}}));
  provider->push(text_reply("done"));
  auto stream = start(config({echo_tool()}));
  Taken taken;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  const auto ended = stream.drive(
      [&](AgentEvent event) {
        // Once set the flag stays set, so a single event delivered on another thread is enough to
        // fail the check.
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        taken.events.push_back(std::move(event));
        return true;
      },
      {});
  EXPECT_EQ(ended, AgentEventStream::DriveEnd::Ended);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(taken.outline(),
            "agent_start turn_start:0 message_start message_end tool_execution_start:c1 tool_execution_update:c1 "
            "tool_execution_end:c1=ok turn_end:0 turn_start:1 message_start message_end turn_end:1 agent_end");
  // Driving to the end uses up the stream, so a later pull finds it closed just as after a pulled
  // run.
  EXPECT_EQ(stream.next().error(), platform::RecvError::Closed);
}

TEST_F(LoopRunTest, SinkThatStopsEndsTheDrivenRunAndCancelsItsTools) {
  Gate stopped;
  const auto waiting = std::make_shared<ScriptedTool>("wait", [&](const Json&, const ToolContext& context) -> ToolOutcome {
    auto updates = context.update_sender;
    // This update is the event the sink stops on, which guarantees that the tool is running when
    // the drive is ended.
    updates.try_send(text_result("started"));
    context.cancel.wait_for(std::chrono::seconds(20));
    if (context.cancel.is_cancelled()) stopped.arrive();
    return std::unexpected(ToolError::Aborted{});
  });
  provider->push(tool_reply({{"c1", "wait"}}));
  auto stream = start(config({waiting}));
  std::vector<std::string> tags;
  const auto ended = stream.drive(
      [&](AgentEvent event) {
        tags.emplace_back(event.tag());
        // Returning false stops the drive. The event it is returned for has already been handed
        // over, so it is the last tag recorded.
        return event.tag() != "tool_execution_update";
      },
      {});
  EXPECT_EQ(ended, AgentEventStream::DriveEnd::Stopped);
  EXPECT_EQ(tags.back(), "tool_execution_update");
  EXPECT_TRUE(stopped.wait_for(1));
}

// Here the token given to drive() ends the run itself, unlike one given to next(). The result is
// Cancelled, and no error or agent_end event reaches the sink.
TEST_F(LoopRunTest, CancelledTokenEndsTheDrivenRunInsideAStalledProviderCall) {
  provider->push(Reply{.hang = true});
  auto stream = start(config());
  platform::CancellationToken stop;
  std::jthread canceller([&] {
    // Cancelling any sooner could end the run before the provider is called, and the stalled call
    // would go untested.
    provider->called.wait_for(1);
    stop.cancel();
  });
  std::vector<std::string> tags;
  const auto ended = stream.drive(
      [&](AgentEvent event) {
        tags.emplace_back(event.tag());
        return true;
      },
      stop);
  EXPECT_EQ(ended, AgentEventStream::DriveEnd::Cancelled);
  // There is no message_start because the provider had not begun to answer.
  EXPECT_EQ(joined(tags), "agent_start turn_start");
  EXPECT_TRUE(provider->abandoned.wait_for(1));
}

}  // namespace
}  // namespace tessel_loop
