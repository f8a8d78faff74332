// Runs of a harness against a scripted provider: the events of a run, what reaches the session,
// errors, abort, refusal while busy, and the run's bookkeeping.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/panic.hpp"
#include "run_support.hpp"
#include "tessel_agent/session/memory.hpp"
#include "tessel_loop/hooked_tool.hpp"

namespace harness_test {
namespace {

using namespace std::chrono_literals;
using tessel_types::AgentError;

// Each reply answers one request, in the order given. The result is shared so that a test can keep
// its own pointer and read `requests()` after handing the provider to the harness.
std::shared_ptr<ScriptedProvider> scripted(std::vector<tessel_loop::testing::Reply> replies) {
  return std::make_shared<ScriptedProvider>(std::move(replies));
}

// Takes the list by value and edits that copy. The prefix test matches the start of a tag, so
// "tool_call_..." goes while "harness_tool_call_start" stays, as the abort test below expects.
std::vector<std::string> without_deltas(std::vector<std::string> tags) {
  std::erase_if(tags, [](const std::string& tag) {
    return tag == "text_delta" || tag == "message_update" || tag.starts_with("tool_call_");
  });
  return tags;
}

// Pins the full event order of a successful run. The savepoint comes before "turn_end", and its
// count of 2 agrees with the two messages found in the session afterwards, the user's and the
// assistant's.
TEST(HarnessRun, OneTurnTextAnswerEventsAndSession) {
  auto harness = make_harness(AgentHarnessOptions("m"), scripted({text_reply("Hello there")}));
  auto events = harness->subscribe();
  ASSERT_TRUE(harness->prompt("Hi"));
  EXPECT_EQ(drain_tags(events),
            (std::vector<std::string>{"phase_change:Idle>Turning", "agent_start", "turn_start", "message_start",
                                      "text_delta", "message_update", "message_end", "savepoint:2", "turn_end",
                                      "agent_end", "settled", "phase_change:Turning>Idle"}));
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:Hi", "assistant:Hello there"}));
  auto state = harness->state();
  EXPECT_EQ(state.phase, HarnessPhase::Idle);
  EXPECT_FALSE(state.last_error || state.streaming_message);
  EXPECT_TRUE(state.pending_writes.empty());
  // The token slot is read through `inner()`. A token left there would mean that the finished run
  // still held its abort handle.
  EXPECT_FALSE(harness->inner()->with([](const auto& inner) { return inner.abort_token.has_value(); }));
}

// An invalid-request error with the text "bad model", for the tests that need the provider to fail
// a turn.
vantor::LlmError overloaded_provider() { return vantor::LlmError::InvalidRequest{"bad model"}; }

// A provider failure is not a failure of `prompt`: the call returns success, and the error shows
// as an "error" event and in `last_error`. With no savepoint and no "turn_end", the user message
// "Hi" is not stored either.
TEST(HarnessRun, AProviderFailureInTheFirstTurnLeavesNothingOfThePrompt) {
  auto harness = make_harness(AgentHarnessOptions("m"), scripted({tessel_loop::testing::failure(overloaded_provider())}));
  auto events = harness->subscribe();
  ASSERT_TRUE(harness->prompt("Hi"));
  EXPECT_EQ(drain_tags(events), (std::vector<std::string>{"phase_change:Idle>Turning", "agent_start", "turn_start",
                                                          "error", "agent_end", "settled",
                                                          "phase_change:Turning>Idle"}));
  EXPECT_TRUE(session_texts(*harness).empty());
  auto state = harness->state();
  ASSERT_TRUE(state.last_error);
  // Checks the prefix alone, so the test does not depend on how the provider's own error text is
  // worded after it.
  EXPECT_TRUE(state.last_error->starts_with("llm provider error: ")) << *state.last_error;
  EXPECT_TRUE(state.pending_writes.empty());
}

// Entries are kept turn by turn. The first turn (user message, tool call, tool result) is complete
// when the second request fails, so its three entries stay and the failed turn adds none.
// "assistant:" has nothing after the colon because that reply is a tool call without text.
TEST(HarnessRun, AFailureInTheSecondTurnKeepsTheFirstTurn) {
  auto tool = std::make_shared<ScriptedTool>(
      "look", [](const platform::json::Value&, const tessel_types::ToolContext&) -> tessel_types::ToolOutcome {
        return tessel_loop::testing::text_result("found");
      });
  AgentHarnessOptions options("m");
  options.tools = {tool};
  auto harness = make_harness(std::move(options), scripted({tool_reply({{"c1", "look"}}),
                                                            tessel_loop::testing::failure(overloaded_provider())}));
  ASSERT_TRUE(harness->prompt("Search"));
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:Search", "assistant:", "result:found"}));
  EXPECT_TRUE(harness->state().last_error);
}

TEST(HarnessRun, ArgumentsThatDoNotParseAreAnsweredWithoutRunningTheTool) {
  // The model reads why in the reader's words and the run goes on; nothing of it is an error.
  tessel_loop::testing::Reply unreadable;
  // Built event by event because the arguments must be text that is no JSON. The block opens as a
  // call of "look" with id "c1", its single delta carries the broken text, and the stop reason
  // still asks for the tool to be run.
  unreadable.items = {vantor::StreamEvent::BlockStart{0, vantor::ContentKind::ToolUse{"c1", "look"}},
                      vantor::StreamEvent::ToolInputDelta{0, "{not json"}, vantor::StreamEvent::BlockStop{0, {}},
                      tessel_loop::testing::message_end(vantor::StopReason::ToolUse{})};
  // Captured by reference in the tool, so it shows whether the tool body was entered even though
  // the model named a tool that exists.
  int runs = 0;
  auto tool = std::make_shared<ScriptedTool>(
      "look", [&runs](const platform::json::Value&, const tessel_types::ToolContext&) -> tessel_types::ToolOutcome {
        ++runs;
        return tessel_loop::testing::text_result("looked");
      });
  AgentHarnessOptions options("m");
  options.tools = {tool};
  // The second reply is needed because the run goes on: the model gets the error result and
  // answers "done".
  auto harness = make_harness(std::move(options), scripted({unreadable, text_reply("done")}));
  auto events = harness->subscribe();
  ASSERT_TRUE(harness->prompt("Go"));
  auto tags = without_deltas(drain_tags(events));
  EXPECT_EQ(std::ranges::find(tags, "error"), tags.end());
  EXPECT_EQ(runs, 0);
  // The parser is asked for its own message on the same text, so the expected string follows the
  // parser's wording instead of repeating it here.
  const std::string reader_error = platform::json::parse("{not json").error().message();
  EXPECT_EQ(session_texts(*harness),
            (std::vector<std::string>{"user:Go", "assistant:",
                                      "error_result:invalid arguments: the arguments of this call could not be read "
                                      "as JSON (" + reader_error + "), so the tool was not run; send the call again "
                                      "with its arguments as one valid JSON value",
                                      "assistant:done"}));
  EXPECT_FALSE(harness->state().last_error);
}

// Follows one tool error to three places: the session text, the rebuilt context and the tool-call
// end event. The tool returns the bare reason "disk full"; the stored result carries the prefix
// "tool execution failed: " before it.
TEST(HarnessRun, AToolFailureIsStoredAsTheModelSawIt) {
  auto tool = std::make_shared<ScriptedTool>(
      "fail", [](const platform::json::Value&, const tessel_types::ToolContext&) -> tessel_types::ToolOutcome {
        return std::unexpected(tessel_types::ToolError::ExecutionFailed{"disk full"});
      });
  AgentHarnessOptions options("m");
  options.tools = {tool};
  auto provider = scripted({tool_reply({{"c1", "fail"}}), text_reply("sorry")});
  auto harness = make_harness(std::move(options), provider);
  auto events = harness->subscribe();
  ASSERT_TRUE(harness->prompt("Write"));
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:Write", "assistant:",
                                                                "error_result:tool execution failed: disk full",
                                                                "assistant:sorry"}));
  // The rebuilt context is the conversation the model was sent in its second turn.
  auto built = harness->build_context();
  ASSERT_TRUE(built);
  // The four are the user's "Write", the assistant's tool call, its error result and the closing
  // "sorry".
  EXPECT_EQ(built->messages.size(), 4u);
  // The event is copied out because each received event lives for one pass of the loop. `try_recv`
  // gives nothing once the queue is drained, which ends the loop, and the assertion after it
  // catches the case where no such event came.
  std::optional<AgentHarnessEvent::HarnessToolCallEnd> ended;
  while (auto event = events.try_recv()) {
    if (const auto* end = std::get_if<AgentHarnessEvent::HarnessToolCallEnd>(&(*event)->value)) ended = *end;
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->tool_name, "fail");
  EXPECT_TRUE(ended->is_error);
  EXPECT_TRUE(ended->details.is_null());
}

// An abort through the harness ends the run without an error: `prompt` returns success,
// `last_error` stays empty and "aborted" stands where "turn_end", "agent_end" and "settled" would
// be. The turn was not finished, so the session stays empty.
TEST(HarnessRun, AbortMidTurnSendsOnlyAborted) {
  // Declared before the harness and the tool because the tool holds a reference to it, so it must
  // outlive them.
  Gate started;
  AgentHarnessOptions options("m");
  options.tools = {blocking_tool(started)};
  auto harness = make_harness(std::move(options), scripted({tool_reply({{"c1", "wait"}})}));
  auto events = harness->subscribe();
  auto run = prompt_in_background(harness, "Go");
  // Without this wait the abort could come before the tool has started, and the event list below
  // would be shorter.
  ASSERT_TRUE(started.wait_for(1));
  EXPECT_EQ(harness->state().running_tool_ids, (std::set<std::string>{"c1"}));
  harness->abort();
  // `value()` unwraps the result of the join; the assertion then tests the result of `prompt`
  // itself.
  ASSERT_TRUE(run.join().value());
  auto tags = without_deltas(drain_tags(events));
  EXPECT_EQ(tags, (std::vector<std::string>{"phase_change:Idle>Turning", "agent_start", "turn_start", "message_start",
                                            "message_end", "harness_tool_call_start", "tool_execution_start",
                                            "aborted", "phase_change:Turning>Idle"}));
  EXPECT_TRUE(session_texts(*harness).empty());
  auto state = harness->state();
  EXPECT_FALSE(state.last_error);
  EXPECT_TRUE(state.running_tool_ids.empty() && state.pending_writes.empty());
}

// An after-turn hook whose answer comes from elsewhere: as a Python hook does, it waits until its
// thread's hook wait token is cancelled (here for at most 10 s), having told `started`.
struct WaitingAfterTurn final : tessel_types::AfterTurnHook {
  // Keeps a reference to the gate, so the gate must live longer than the hook.
  explicit WaitingAfterTurn(Gate& started) : started(started) {}
  void after_turn(const tessel_types::AfterTurnContext&) override {
    started.arrive();
    const auto waited = tessel_types::hook_wait_token().wait_until(platform::deadline_after(10s));
    // Tells the two ends of the wait apart: true if the token was cancelled, false if the 10 s ran
    // out. Without it a run that merely sat out the deadline could pass for one that gave the hook
    // up.
    given_up = waited == platform::WaitResult::Cancelled;
  }
  Gate& started;
  // Set by the run's task and read by the test.
  std::atomic<bool> given_up = false;
};

// The abort comes at the last stage of a turn, when the reply "done" has already arrived in full.
// The turn still counts as unfinished while its after-turn hook is running, so neither the prompt
// nor the reply is stored.
TEST(HarnessRun, AnAbortGivesUpAnAfterTurnHookThatWaitsAndWritesNothingOfItsTurn) {
  Gate started;
  auto hook = std::make_shared<WaitingAfterTurn>(started);
  AgentHarnessOptions options("m");
  options.hooks.after_turn = {hook};
  auto harness = make_harness(std::move(options), scripted({text_reply("done")}));
  auto events = harness->subscribe();
  auto run = prompt_in_background(harness, "Go");
  ASSERT_TRUE(started.wait_for(1));
  harness->abort();
  ASSERT_TRUE(run.join().value());
  EXPECT_TRUE(hook->given_up);
  auto tags = without_deltas(drain_tags(events));
  EXPECT_EQ(std::ranges::count(tags, "aborted"), 1);
  // Counts cannot be negative, so a sum of 0 means that neither tag occurs.
  EXPECT_EQ(std::ranges::count(tags, "settled") + std::ranges::count(tags, "turn_end"), 0);
  EXPECT_TRUE(session_texts(*harness).empty());
  EXPECT_TRUE(harness->state().pending_writes.empty());
}

// The blocked tool holds the run in the Turning phase while the test calls `prompt` again. The
// refusal must come back as an error without waiting, and must leave the queued messages and the
// phase as they were.
TEST(HarnessRun, APromptDuringARunIsRefusedAndLeavesTheRunAlone) {
  Gate started;
  AgentHarnessOptions options("m");
  options.tools = {blocking_tool(started)};
  auto harness = make_harness(std::move(options), scripted({tool_reply({{"c1", "wait"}}), text_reply("after")}));
  auto run = prompt_in_background(harness, "Go");
  ASSERT_TRUE(started.wait_for(1));
  // Queued before the refused call on purpose. A prompt takes up the messages queued for the next
  // turn, so a size that is still 1 afterwards shows that the refusal came before that step.
  harness->next_turn("for later");
  auto refused = harness->prompt("again");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "harness is not idle (current phase: Turning)");
  EXPECT_EQ(harness->state().next_turn.size(), 1u);
  EXPECT_EQ(harness->state().phase, HarnessPhase::Turning);
  // The tool waits without a deadline, so the abort is what lets the run end and the join return.
  harness->abort();
  ASSERT_TRUE(run.join().value());
}

// Records every before-run context it is given and answers with a system prompt.
struct RecordingBeforeRun final : tessel_types::BeforeRunHook {
  // Copies what it records into strings of its own, so the test can read it after the call has
  // returned. An absent system prompt is recorded as "none", which keeps the vectors at one
  // element per call and lets index 1 mean the second call.
  std::expected<tessel_types::BeforeRunResult, AgentError> before_run(
      const tessel_types::BeforeRunContext& context) override {
    prompt_texts.push_back(std::string(context.prompt_text));
    system_prompts.push_back(context.system_prompt ? std::string(*context.system_prompt) : "none");
    message_counts.push_back(context.initial_messages.size());
    // The recording above is done before `entered` is told, so a test that has waited for
    // `entered` knows that the hook was reached and that the harness is held in its before-run
    // stage until `release`.
    if (block) {
      entered.arrive();
      release.wait_for(1);
    }
    // With `answer` empty the result brings no system prompt, and the harness keeps the one it
    // has.
    return tessel_types::BeforeRunResult{{}, answer};
  }
  std::vector<std::string> prompt_texts;
  std::vector<std::string> system_prompts;
  std::vector<std::size_t> message_counts;
  std::optional<std::string> answer;
  // A plain flag, so it has to be set before the prompt is started.
  bool block = false;
  Gate entered;
  Gate release;
};

// Two queued messages and the prompt's own become three user messages of one run, in the order
// made. The second half shows that a system prompt set by a hook outlasts the run that set it.
TEST(HarnessRun, NextTurnMessagesComeFirstAndABeforeRunSystemPromptPersists) {
  auto hook = std::make_shared<RecordingBeforeRun>();
  hook->answer = "You are terse.";
  AgentHarnessOptions options("m");
  options.hooks.before_run = {hook};
  auto provider = scripted({text_reply("one"), text_reply("two")});
  auto harness = make_harness(std::move(options), provider);
  harness->next_turn("first");
  harness->next_turn("second");
  ASSERT_TRUE(harness->prompt("third"));
  EXPECT_EQ(session_texts(*harness),
            (std::vector<std::string>{"user:first", "user:second", "user:third", "assistant:one"}));
  // The hook's prompt text is that of the first message of the run, here a queued one, and not the
  // text passed to `prompt`.
  EXPECT_EQ(hook->prompt_texts.at(0), "first");
  EXPECT_EQ(hook->system_prompts.at(0), "none");
  EXPECT_EQ(harness->state().system_prompt, "You are terse.");
  EXPECT_FALSE(harness->has_queued_messages());

  // From here on the hook gives no system prompt, so what the second run uses can come from the
  // harness's state alone.
  hook->answer.reset();
  ASSERT_TRUE(harness->prompt("again"));
  EXPECT_EQ(hook->system_prompts.at(1), "You are terse.");
  EXPECT_EQ(harness->state().system_prompt, "You are terse.");
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first message of the second request. The type is asserted before `std::get`, which would
  // throw on any other alternative.
  const auto& sent = requests[1].messages.at(0).value;
  ASSERT_TRUE(std::holds_alternative<vantor::Message::System>(sent));
  EXPECT_EQ(std::get<vantor::Message::System>(sent).text, "You are terse.");
}

// The phase changes to Turning before the before-run hooks are called. While the first prompt is
// held inside its hook, a second `prompt` and a `continue_run` are both refused, and the hook's
// record holds "first" alone.
TEST(HarnessRun, AdmissionLetsOnlyOnePromptReachItsBeforeRunHooks) {
  auto hook = std::make_shared<RecordingBeforeRun>();
  hook->block = true;
  AgentHarnessOptions options("m");
  options.hooks.before_run = {hook};
  auto harness = make_harness(std::move(options), scripted({text_reply("one")}));
  auto first = prompt_in_background(harness, "first");
  ASSERT_TRUE(hook->entered.wait_for(1));
  auto second = harness->prompt("second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "harness is not idle (current phase: Turning)");
  EXPECT_FALSE(harness->continue_run());
  // The refusals are checked before this line because the first prompt can run to its end once it
  // is released.
  hook->release.arrive();
  ASSERT_TRUE(first.join().value());
  EXPECT_EQ(hook->prompt_texts, (std::vector<std::string>{"first"}));
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:first", "assistant:one"}));
}

// Three calls are made while the hook is held, and each lands in a different place: the steered
// text joins the first turn, the follow-up starts a second turn after "one", and the model change
// is stored ahead of the prompt's own message.
TEST(HarnessRun, WhatIsSentWhileTheBeforeRunHooksRunReachesTheRunInTheOrderMade) {
  auto hook = std::make_shared<RecordingBeforeRun>();
  hook->block = true;
  AgentHarnessOptions options("m");
  options.hooks.before_run = {hook};
  auto provider = scripted({text_reply("one"), text_reply("two")});
  auto harness = make_harness(std::move(options), provider);
  auto first = prompt_in_background(harness, "first");
  ASSERT_TRUE(hook->entered.wait_for(1));
  // Accepted by the run's queues, open from the admission on; the setting is written at once.
  EXPECT_TRUE(harness->steer("steered"));
  harness->follow_up("followed");
  // This is the leading "entry" in the expected session: `session_texts` writes that word for an
  // entry that is no message. It stands before "user:first" because the prompt's message is stored
  // later, at the end of its turn.
  ASSERT_TRUE(harness->set_model("m2", std::nullopt));
  EXPECT_EQ(harness->state().pending_writes.size(), 0u);
  hook->release.arrive();
  ASSERT_TRUE(first.join().value());
  EXPECT_EQ(session_texts(*harness),
            (std::vector<std::string>{"entry", "user:first", "user:steered", "assistant:one", "user:followed",
                                      "assistant:two"}));
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request already uses the new model, so the model is read after the before-run hooks
  // and not at the admission.
  EXPECT_EQ(requests[0].model, "m2");
  EXPECT_EQ(requests[0].messages.size(), 2u) << "the prompt's message and the steered one";
  // Closed again once the prompt has ended.
  EXPECT_FALSE(harness->steer("late"));
}

// An error from the hook is returned by `prompt` as it is, and the run does not begin: the events
// hold the two phase changes and no "agent_start".
TEST(HarnessRun, AFailingBeforeRunHookEndsThePromptBeforeAnyRun) {
  struct Failing final : tessel_types::BeforeRunHook {
    std::expected<tessel_types::BeforeRunResult, AgentError> before_run(const tessel_types::BeforeRunContext&) override {
      return std::unexpected(AgentError::Internal{"no"});
    }
  };
  AgentHarnessOptions options("m");
  options.hooks.before_run = {std::make_shared<Failing>()};
  auto harness = make_harness(std::move(options), scripted({text_reply("never")}));
  // The queued message is taken up by the failed prompt and is not put back, as the check of
  // `has_queued_messages` below shows.
  harness->next_turn("queued");
  auto events = harness->subscribe();
  auto failed = harness->prompt("Hi");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "internal: no");
  EXPECT_EQ(drain_tags(events), (std::vector<std::string>{"phase_change:Idle>Turning", "phase_change:Turning>Idle"}));
  EXPECT_FALSE(harness->has_queued_messages());
  EXPECT_TRUE(session_texts(*harness).empty());
  // The admission was given back, with the token slot.
  EXPECT_FALSE(harness->inner()->with([](const auto& inner) { return inner.abort_token.has_value(); }));
  // Entering another phase needs an idle harness, so success here shows that the failed prompt no
  // longer holds the Turning phase.
  auto again = harness->enter_phase(HarnessPhase::Branching);
  EXPECT_TRUE(again);
}

// Aborts the harness as a prompt cancels it, right after the prompt's admission.
struct AbortingWatcher final : tessel_agent::IdleWatcherHook {
  void on_idle() override {}
  void cancel() override {
    // `exchange` lets one abort through. A later prompt that cancels the watcher again finds
    // `armed` false and runs on, which the second prompt of the test relies on. The lock is tried
    // first, so nothing is done if the harness is gone.
    if (auto harness = target.lock(); harness && armed.exchange(false)) harness->abort();
  }
  // Weak, so that the watcher does not keep alive the harness it is installed on.
  std::weak_ptr<AgentHarness> target;
  std::atomic<bool> armed = false;
};

// Covers the gap between the admission and the first hook. Here `prompt` returns the error
// "aborted", whereas an abort during a turn lets it return success; the "aborted" event is sent in
// both cases.
TEST(HarnessRun, AnAbortBeforeTheFirstHookEndsThePromptAndAsksNothing) {
  auto hook = std::make_shared<RecordingBeforeRun>();
  AgentHarnessOptions options("m");
  options.hooks.before_run = {hook};
  auto provider = scripted({text_reply("never")});
  auto harness = make_harness(std::move(options), provider);
  auto watcher = std::make_shared<AbortingWatcher>();
  // The watcher is given its target and armed before it is installed, so the first cancel it gets
  // already triggers the abort.
  watcher->target = harness;
  watcher->armed = true;
  harness->set_idle_watcher(watcher);
  auto events = harness->subscribe();
  auto failed = harness->prompt("Hi");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "aborted");
  EXPECT_TRUE(hook->prompt_texts.empty());
  // No request was made, so the reply "never" is still unused and answers the next prompt below.
  EXPECT_TRUE(provider->requests().empty());
  EXPECT_EQ(drain_tags(events),
            (std::vector<std::string>{"phase_change:Idle>Turning", "aborted", "phase_change:Turning>Idle"}));
  EXPECT_TRUE(session_texts(*harness).empty());
  EXPECT_FALSE(harness->inner()->with([](const auto& inner) { return inner.abort_token.has_value(); }));
  // The next prompt has a token of its own.
  ASSERT_TRUE(harness->prompt("Again"));
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:Again", "assistant:never"}));
}

// Counts how often each turn hook is called.
struct CountingTurnHooks final : tessel_types::BeforeTurnHook, tessel_types::AfterTurnHook {
  // One object serves as both hooks, so the two counts can be compared: a turn that was started
  // but not finished raises `before` and not `after`.
  void before_turn(const tessel_types::TurnSnapshot& snapshot, std::uint32_t) override {
    ++before;
    tools_seen = snapshot.tools.size();
  }
  void after_turn(const tessel_types::AfterTurnContext& context) override {
    ++after;
    last_turn_messages = context.new_messages.size();
  }
  std::atomic<int> before = 0;
  std::atomic<int> after = 0;
  std::size_t tools_seen = 0;
  std::size_t last_turn_messages = 0;
};

// Cancelling the caller's token differs from `abort()`: `prompt` returns the error "aborted" and
// no "aborted" event is sent. What the run had set up must still be undone, namely the phase, the
// pending writes, the running tool ids, the tool list and the token slot.
TEST(HarnessRun, ARunItsCallerGaveUpOnLeavesTheHarnessCleanForTheNextPrompt) {
  Gate started;
  auto turn_hooks = std::make_shared<CountingTurnHooks>();
  auto tool = blocking_tool(started);
  AgentHarnessOptions options("m");
  options.tools = {tool};
  options.hooks.before_turn = {turn_hooks};
  options.hooks.after_turn = {turn_hooks};
  auto harness = make_harness(std::move(options), scripted({tool_reply({{"c1", "wait"}}), text_reply("fresh")}));
  auto events = harness->subscribe();
  platform::CancellationToken caller;
  // The task gets a copy of the token; cancelling `caller` reaches the run through that copy.
  auto run = prompt_in_background(harness, "Go", caller);
  ASSERT_TRUE(started.wait_for(1));
  caller.cancel();
  auto given_up = run.join().value();
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().to_string(), "aborted");

  auto tags = without_deltas(drain_tags(events));
  EXPECT_EQ(tags.back(), "phase_change:Turning>Idle");
  EXPECT_EQ(std::ranges::count(tags, "settled") + std::ranges::count(tags, "aborted"), 0);
  auto state = harness->state();
  EXPECT_EQ(state.phase, HarnessPhase::Idle);
  EXPECT_TRUE(state.pending_writes.empty() && state.running_tool_ids.empty());
  EXPECT_FALSE(state.last_error);
  ASSERT_EQ(state.tools.size(), 1u);
  // Compares pointers, not names: a wrapper around the same tool would fail here.
  EXPECT_EQ(state.tools[0], tool) << "the unwrapped tools are back";
  EXPECT_FALSE(harness->inner()->with([](const auto& inner) { return inner.abort_token.has_value(); }));
  EXPECT_TRUE(session_texts(*harness).empty());

  ASSERT_TRUE(harness->prompt("Again"));
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:Again", "assistant:fresh"}));
  // Two turns were started, one in each prompt, but the first was given up inside its tool, so the
  // after-turn hook ran for the second alone.
  EXPECT_EQ(turn_hooks->before.load(), 2);
  EXPECT_EQ(turn_hooks->after.load(), 1);
  EXPECT_EQ(turn_hooks->tools_seen, 1u);
}

// The prompt's "Hi" was dropped with its failed turn, so `continue_run` starts from an empty
// session. It succeeds and still leaves the earlier error in `last_error`; a later `prompt` that
// succeeds does clear it, as the last test shows.
TEST(HarnessRun, ContinueWithoutAHookRunsFromTheSessionAloneAndKeepsTheLastError) {
  auto provider = scripted({tessel_loop::testing::failure(overloaded_provider()), text_reply("continued")});
  auto harness = make_harness(AgentHarnessOptions("m"), provider);
  ASSERT_TRUE(harness->prompt("Hi"));
  const auto error = harness->state().last_error;
  ASSERT_TRUE(error);
  ASSERT_TRUE(harness->continue_run());
  EXPECT_EQ(harness->state().last_error, error);
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"assistant:continued"}));
  // No system prompt and no new message: the request holds only the session's messages (none).
  EXPECT_TRUE(provider->requests().at(1).messages.empty());
}

TEST(HarnessRun, ContinueDeliversWhatTheSpawnHookDrains) {
  // Writes down the order of the calls it gets. `set_follow_up_handle` is not recorded, so the
  // expected list does not mention it.
  struct Spawner final : tessel_agent::AsyncSpawnHookHandle {
    void borrow_completion_rx() override { calls.push_back("borrow"); }
    void release_completion_rx() override { calls.push_back("release"); }
    void set_follow_up_handle(tessel_agent::FollowUpHandle) override {}
    std::optional<AgentMessage> drain_completions() override {
      // Hands out the same message on each call, so a second drain would put "sub-agent done" into
      // the session twice.
      calls.push_back("drain");
      return tessel_agent::user_text_message("sub-agent done");
    }
    std::vector<std::string> calls;
  };
  auto spawner = std::make_shared<Spawner>();
  auto harness = make_harness(AgentHarnessOptions("m"), scripted({text_reply("noted")}));
  harness->set_async_spawn_hook(spawner);
  ASSERT_TRUE(harness->continue_run());
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:sub-agent done", "assistant:noted"}));
  // The drain has to lie between a borrow and its release. The second borrow and release have no
  // drain between them.
  EXPECT_EQ(spawner->calls, (std::vector<std::string>{"borrow", "drain", "release", "borrow", "release"}));
}

TEST(HarnessRun, WaitForSettledEndsWithTheRun) {
  Gate started;
  AgentHarnessOptions options("m");
  options.tools = {blocking_tool(started)};
  auto harness = make_harness(std::move(options), scripted({tool_reply({{"c1", "wait"}})}));
  auto run = prompt_in_background(harness, "Go");
  ASSERT_TRUE(started.wait_for(1));
  auto waiter = platform::spawn([harness] { return harness->wait_for_settled(); });
  // Gives the waiter time to be inside `wait_for_settled` when the abort comes, so that the end of
  // the run is what wakes it.
  std::this_thread::sleep_for(10ms);
  harness->abort();
  EXPECT_EQ(waiter.join(), platform::WaitResult::Ready);
  ASSERT_TRUE(run.join().value());
}

// A panic in a hook passes through `prompt` to the caller as an exception, and the harness must be
// restored on that path too: idle phase, the original tools, no pending writes and an empty token
// slot.
TEST(HarnessRun, ANativeFailureInsideARunLeavesTheHarnessReadyForTheNext) {
  struct FailsOnce final : tessel_types::BeforeTurnHook {
    void before_turn(const tessel_types::TurnSnapshot&, std::uint32_t) override {
      // `exchange` returns the old value, so the first call panics and later ones pass.
      if (!failed.exchange(true)) platform::panic("hook broke");
    }
    std::atomic<bool> failed = false;
  };
  auto tool = std::make_shared<ScriptedTool>(
      "look", [](const platform::json::Value&, const tessel_types::ToolContext&) -> tessel_types::ToolOutcome {
        return tessel_loop::testing::text_result("seen");
      });
  AgentHarnessOptions options("m");
  options.tools = {tool};
  options.hooks.before_turn = {std::make_shared<FailsOnce>()};
  // One reply is enough: the panic comes before the first request, so "fine" is left for the
  // second prompt.
  auto harness = make_harness(std::move(options), scripted({text_reply("fine")}));
  EXPECT_THROW((void)harness->prompt("first"), platform::Panic);
  auto state = harness->state();
  EXPECT_EQ(state.phase, HarnessPhase::Idle);
  ASSERT_EQ(state.tools.size(), 1u);
  EXPECT_EQ(state.tools[0], tool);
  EXPECT_TRUE(state.pending_writes.empty());
  EXPECT_FALSE(harness->inner()->with([](const auto& inner) { return inner.abort_token.has_value(); }));
  ASSERT_TRUE(harness->prompt("second"));
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:second", "assistant:fine"}));
}

// An in-memory session whose appends fail while `refuse` is set.
class RefusingAppends final : public tessel_agent::session::SessionStorage {
 public:
  using Id = tessel_types::EntryId;
  template <typename T>
  using Result = tessel_agent::session::SessionResult<T>;
  using Entry = tessel_agent::session::SessionEntry;

  // Set from the start, so the first run fails; the test clears it between the two prompts.
  std::atomic<bool> refuse = true;

  Result<tessel_agent::session::SessionMetadata> metadata() override { return inner_->metadata(); }
  // The one call that can be refused. Reads, the cursor and the metadata go on to the inner
  // storage even while `refuse` is set, and a refused entry does not reach that storage.
  Result<void> append_entry(Entry entry) override {
    if (refuse) return std::unexpected(tessel_types::SessionError::Io{tessel_types::IoError::with_message("disk full")});
    return inner_->append_entry(std::move(entry));
  }
  Result<std::optional<Entry>> get_entry(const Id& id) override { return inner_->get_entry(id); }
  Result<std::vector<Entry>> children(const Id& id) override { return inner_->children(id); }
  Result<std::vector<Id>> all_leaves() override { return inner_->all_leaves(); }
  Result<std::optional<Id>> active_cursor() override { return inner_->active_cursor(); }
  Result<void> set_active_cursor(const Id& id) override { return inner_->set_active_cursor(id); }
  Result<std::vector<Entry>> path_to_root(const Id& id) override { return inner_->path_to_root(id); }
  Result<std::optional<Id>> common_ancestor(const Id& a, const Id& b) override { return inner_->common_ancestor(a, b); }
  Result<std::optional<std::string>> label_at(const Id& id) override { return inner_->label_at(id); }
  Result<std::vector<std::vector<Entry>>> paths_to_all_leaves() override { return inner_->paths_to_all_leaves(); }
  Result<std::vector<Id>> find_entries_by_type(tessel_agent::session::EntryKind kind) override {
    return inner_->find_entries_by_type(kind);
  }
  Result<void> update_metadata_name(std::optional<std::string> name) override {
    return inner_->update_metadata_name(std::move(name));
  }
  Result<void> update_metadata_model(std::optional<std::string> model) override {
    return inner_->update_metadata_model(std::move(model));
  }
  Result<void> delete_entries(const std::vector<Id>& ids) override { return inner_->delete_entries(ids); }
  Result<std::vector<Entry>> all_entries() override { return inner_->all_entries(); }

 private:
  // The repository is a temporary; the storage it creates lives on through this pointer.
  std::shared_ptr<tessel_agent::session::SessionStorage> inner_ =
      *tessel_agent::session::InMemorySessionRepo().create(std::nullopt, std::nullopt);
};

// The reply arrives in full, but storing the turn fails. Unlike a provider failure, this is
// returned by `prompt` as an error as well as kept in `last_error`, and the events go from
// "message_end" straight to the phase change, without "error" or "agent_end".
TEST(HarnessRun, AFailedTurnEndWriteEndsTheRunWithTheSessionError) {
  // The test keeps this pointer while the session uses the same storage, so clearing `refuse`
  // later takes effect in the harness.
  auto storage = std::make_shared<RefusingAppends>();
  auto harness = AgentHarness::with_session(scripted({text_reply("lost"), text_reply("kept")}),
                                            std::make_shared<tessel_types::UnsupportedEnv>(),
                                            tessel_agent::session::Session(storage), AgentHarnessOptions("m"));
  auto events = harness->subscribe();
  auto failed = harness->prompt("Hi");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "storage io: disk full");
  EXPECT_EQ(without_deltas(drain_tags(events)),
            (std::vector<std::string>{"phase_change:Idle>Turning", "agent_start", "turn_start", "message_start",
                                      "message_end", "phase_change:Turning>Idle"}));
  auto state = harness->state();
  EXPECT_EQ(state.last_error, "storage io: disk full");
  EXPECT_TRUE(state.pending_writes.empty()) << "the failed run's entries are dropped, not written by the next run";

  storage->refuse = false;
  ASSERT_TRUE(harness->prompt("Again"));
  EXPECT_FALSE(harness->state().last_error);
  // "lost" was used up by the failed run, so the second prompt gets "kept". The absence of
  // "user:Hi" shows that the dropped entries did not come back once appends worked again.
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:Again", "assistant:kept"}));
}

}  // namespace
}  // namespace harness_test
