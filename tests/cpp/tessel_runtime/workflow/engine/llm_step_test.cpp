// One attempt of an LLM step on a scripted provider: its session directory, the output it reports,
// the progress it forwards, and how failures, cancellation and refused ids end it.

#include "tessel_runtime/workflow/engine/llm_step.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/case_names.hpp"
#include "tessel_loop/scripted_tool.hpp"
#include "tessel_runtime/workflow/engine/llm_fixture.hpp"

namespace {

using namespace tessel_runtime::workflow;
using namespace tessel_runtime::workflow::testing_support;
using tessel_loop::testing::Call;
using tessel_loop::testing::Reply;
using tessel_loop::testing::ScriptedTool;
using tessel_loop::testing::text_reply;
using tessel_loop::testing::tool_reply;
using tessel_types::AgentEvent;
namespace json = platform::json;

// A reply with text followed by tool calls, stopping for tool use.
Reply text_and_tools(std::string text, const std::vector<Call>& calls) {
  // The tool reply is the base because its ending is the one to keep: it makes the merged reply
  // stop for tool use.
  Reply reply = tool_reply(calls);
  // The text block comes first, so every tool block moves up one place.
  for (auto& item : reply.items) {
    std::visit(
        [](auto& event) {
          // Only events that have an index field belong to a content block; the others pass
          // through unchanged. Without the shift, the text block and the first tool block would
          // share an index.
          if constexpr (requires { event.index; }) ++event.index;
        },
        item->value);
  }
  Reply text_part = text_reply(std::move(text));
  // The last item of the text reply is left out, so the merged stream ends once, with the ending
  // of the tool reply.
  reply.items.insert(reply.items.begin(), text_part.items.begin(), text_part.items.end() - 1);
  return reply;
}

// A tool answering "ok", which ends the run when `terminate` is set.
std::shared_ptr<ScriptedTool> answering_tool(std::string name, bool terminate = false) {
  // The flag is captured by value, since the tool is called long after this function returned.
  return std::make_shared<ScriptedTool>(name, [terminate](const json::Value&, const tessel_types::ToolContext&) {
    return tessel_types::ToolOutcome(tessel_loop::testing::text_result("ok", terminate));
  });
}

// A session directory is named by the step id and a number, which is the count of the step's
// records in the history plus the attempt. Here that gives 0 + 1 = review-1, 0 + 2 = review-2 and,
// once a record exists, 1 + 1 = review-2 again, so two runs can share a directory.
TEST(LlmStepSessions, DirectoriesCountTheStepsRecordedRunsAndTheAttempt) {
  LlmKit kit;
  auto engine = llm_engine(workflow_of({llm_step("review")}), kit.config());
  const Step& step = engine->workflow().steps[0];
  for (int i = 0; i < 3; ++i) kit.provider->push(text_reply("ok"));

  auto first = engine->run_llm_step(step, platform::CancellationToken(), 1);
  auto second = engine->run_llm_step(step, platform::CancellationToken(), 2);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // run_llm_step returns its result without touching the history, so the test adds the record by
  // hand. The Retry transition stands for a step that is about to run once more.
  engine->change_state([&](WorkflowState& state) {
    state.step_history.push_back(StepRecord{"review", platform::UtcDateTime::now(), platform::UtcDateTime::now(),
                                            *first, std::nullopt, Transition::Retry{}});
  });
  auto after_record = engine->run_llm_step(step, platform::CancellationToken(), 1);
  ASSERT_TRUE(after_record.has_value());

  // An empty name makes step_dir give the task's own directory, whose entries are the step
  // directories.
  EXPECT_EQ(entries_of(kit.step_dir(*engine, "")), (std::vector<std::string>{"review-1", "review-2"}));
  EXPECT_EQ(entries_of(kit.step_dir(*engine, "review-1")), std::vector<std::string>{first->session_id});
  // Session ids come in no order the test knows, and entries_of sorts what it lists, so the
  // expected names are sorted too.
  std::vector<std::string> second_dir{second->session_id, after_record->session_id};
  std::sort(second_dir.begin(), second_dir.end());
  EXPECT_EQ(entries_of(kit.step_dir(*engine, "review-2")), second_dir);
}

// The ids an engine is built with and the whole text of the error its run must give.
struct RefusedIdCase {
  std::string name;
  std::string step_id;
  std::string task_id;
  std::string error;
};
void PrintTo(const RefusedIdCase& c, std::ostream* out) { *out << c.name; }

class RefusedIds : public testing::TestWithParam<RefusedIdCase> {};

// Ids become parts of a path, so a bad one has to be refused before the first directory is made
// and before the model is asked.
TEST_P(RefusedIds, FailTheTaskBeforeAnythingIsCreated) {
  const RefusedIdCase& c = GetParam();
  LlmKit kit;
  Workflow workflow = workflow_of({llm_step(c.step_id)});
  // Reads the entry step before the workflow is moved into the engine below.
  WorkflowState state = WorkflowState::fresh(workflow.entry_step);
  // The engine is built from parts because this way the test names the task id itself, which the
  // case with a bad task id needs.
  auto engine = std::make_shared<WorkflowEngine>(WorkflowEngine::from_parts_with_state(
      std::move(workflow), kit.config(), std::make_shared<ScriptedJudge>(), nullptr, tessel_runtime::lifecycle::TaskId{c.task_id},
      std::move(state)));

  auto ran = engine->run();

  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().to_string(), c.error);
  // Lists the scratch directory and not the sessions directory inside it: a task id of "../t"
  // would resolve to a place beside sessions, which would go unseen one level lower.
  EXPECT_EQ(entries_of(kit.dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(kit.provider->requests().empty());
}

// Each case has one bad id, so the message shows which check refused it. "../x" holds both a
// separator and "..", and is reported as a separator; the bare ".." is what reaches the traversal
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedIds,
    testing::Values(RefusedIdCase{"step_with_separator", "../x", "task-1",
                                  "task failed: step '../x' failed: invalid step_id: contains path separator"},
                    RefusedIdCase{"step_dot_dot", "..", "task-1",
                                  "task failed: step '..' failed: invalid step_id: contains path traversal"},
                    RefusedIdCase{"task_with_separator", "s", "../t",
                                  "task failed: step 's' failed: invalid task_id: contains path separator"}),
    korvo_testing::label_by(&RefusedIdCase::name));

// The history and the variables are filled by hand, then one attempt is run and the user text of
// its single request is compared whole. Variables come first, then the records, then a rule and
// the step's prompt.
TEST(LlmStepPrompt, CarriesTheVariablesAndHistoryAheadOfTheStepsPrompt) {
  LlmKit kit;
  kit.provider->push(text_reply("ok"));
  auto engine = llm_engine(workflow_of({llm_step("review")}), kit.config());
  // Values are shown as JSON, which is why the expected text has billing in quotes.
  ASSERT_TRUE(engine->context()->with([](WorkflowContext& c) { return c.set("topic", "billing"); }).has_value());
  StepResult earlier;
  earlier.output = "first";
  engine->change_state([&](WorkflowState& state) {
    state.step_history.push_back(StepRecord{"review", platform::UtcDateTime::now(), platform::UtcDateTime::now(),
                                            earlier, std::nullopt, Transition::Retry{}});
  });

  ASSERT_TRUE(engine->run_llm_step(engine->workflow().steps[0], platform::CancellationToken(), 1).has_value());

  ASSERT_EQ(kit.provider->requests().size(), 1u);
  EXPECT_EQ(user_text(kit.provider->requests()[0]),
            "Context:\n  topic: \"billing\"\n- step 'review' → \"retry\"\n  output: first\n\n---\n\nDo it");
}

// The replies are given out one per model call, so their number is also the number of calls the
// run makes.
struct OutputCase {
  std::string name;
  std::vector<Reply> replies;
  std::string output;
  std::uint32_t tool_calls;
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

class LlmStepOutput : public testing::TestWithParam<OutputCase> {};

// A run that ends in a final answer reports just that answer; one that ends without it reports the
// text of all its messages joined.
TEST_P(LlmStepOutput, IsTheLastFinalAnswerElseAllText) {
  LlmKit kit;
  for (const Reply& reply : GetParam().replies) kit.provider->push(reply);
  // The two tools differ in how the run goes on: after "go" the model is asked again, while "stop"
  // ends the run, which leaves it without a final answer.
  auto engine = llm_engine(workflow_of({llm_step("s", {"go", "stop"})}), kit.config(), [](WorkflowEngine built) {
    return std::move(built).with_tool(answering_tool("go")).with_tool(answering_tool("stop", true));
  });

  auto result = engine->run_llm_step(engine->workflow().steps[0], platform::CancellationToken(), 1);

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->output, GetParam().output);
  EXPECT_EQ(result->tool_calls_count, GetParam().tool_calls);
  // The step was not declared structured, so even a successful answer has no parsed value.
  EXPECT_EQ(result->structured_status, StructuredStatus::NotRequired);
  EXPECT_EQ(result->structured, std::nullopt);
  // Each scripted answer reports 10 input tokens.
  EXPECT_EQ(result->cost.total_input_tokens, 10 * GetParam().replies.size());
  // Both times are optional, so they are checked before they are dereferenced.
  ASSERT_TRUE(result->started_at && result->ended_at);
  EXPECT_LE(*result->started_at, *result->ended_at);
}

// In the first case "looking " is dropped in favour of "done". In the second the run ends at the
// stop tool, so "one " and "two" are joined, with one tool call counted from each reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmStepOutput,
    testing::Values(OutputCase{"final_answer_wins", {text_and_tools("looking ", {Call{"c1", "go"}}), text_reply("done")},
                               "done", 1},
                    OutputCase{"no_final_answer_gives_all_text",
                               {text_and_tools("one ", {Call{"c1", "go"}}), text_and_tools("two", {Call{"c2", "stop"}})},
                               "one two", 2},
                    OutputCase{"single_answer", {text_reply("just this")}, "just this", 0}),
    korvo_testing::label_by(&OutputCase::name));

// The scripted failure has to surface twice: in the error run() returns and in the status the task
// is left with.
TEST(LlmStepOutcome, AProviderErrorFailsTheStepAfterTheRunEnded) {
  LlmKit kit;
  kit.provider->push(tessel_loop::testing::failure(vantor::LlmError::InvalidRequest{"bad key"}));
  auto engine = llm_engine(workflow_of({llm_step("review")}), kit.config());

  auto ran = engine->run();

  ASSERT_FALSE(ran.has_value());
  // rfind from position 0 finds the text only at the very start, so this checks a prefix and
  // leaves the provider's own wording open. The step is named twice because the run puts its
  // prefix on a step error that already carries one.
  EXPECT_EQ(ran.error().to_string().rfind("task failed: step 'review' failed: step 'review' failed: llm provider error: ",
                                          0),
            0u)
      << ran.error().to_string();
  EXPECT_EQ(engine->state(), WorkflowStatus::Failed);
}

// Runs the step under its retry policy and follows the tokens in both outcomes. What a failed
// attempt used must not get lost, whether a later attempt succeeds or none does.
TEST(LlmStepOutcome, WhatFailedAttemptsSpentCountsInTheStepsResultOrInWhatTheStepSpent) {
  for (const bool second_succeeds : {true, false}) {
    SCOPED_TRACE(second_succeeds ? "second attempt succeeds" : "both attempts fail");
    LlmKit kit;
    // Each attempt's first call reports 10 input tokens (it asks for a tool the step lacks, so the
    // run goes on); the first attempt's next call is refused, the second's answers or is refused.
    kit.provider->push(tool_reply({Call{"c1", "missing"}}));
    kit.provider->push(tessel_loop::testing::failure(vantor::LlmError::InvalidRequest{"refused"}));
    kit.provider->push(tool_reply({Call{"c2", "missing"}}));
    kit.provider->push(second_succeeds ? text_reply("done")
                                       : tessel_loop::testing::failure(vantor::LlmError::InvalidRequest{"refused"}));
    Step step = llm_step("review");
    // Two attempts match the four scripted replies, two for each attempt.
    std::get<Step::Llm>(step.value).policy = StepExecutionPolicy{.max_attempts = 2};
    auto engine = llm_engine(workflow_of({step}), kit.config());

    // Filled in by the call on failure as well, when there is no result that could carry the cost.
    tessel_types::CostAggregate spent;
    auto outcome = engine->run_step_with_policy(engine->workflow().steps[0], platform::CancellationToken(), &spent);

    ASSERT_EQ(outcome.has_value(), second_succeeds);
    // A refused call adds nothing. Success gives 10 from the first attempt plus 10 + 10 from the
    // second, so 30; two failures give 10 + 10 = 20.
    EXPECT_EQ(spent.total_input_tokens, second_succeeds ? 30u : 20u);
    if (second_succeeds) {
      // The result carries the cost of the whole step, the failed first attempt included, and not
      // just that of the attempt that succeeded.
      EXPECT_EQ(outcome->cost, spent);
    }
  }
}

TEST(LlmStepOutcome, CancellingTheAttemptAbortsTheStepOnceThePromptReturned) {
  LlmKit kit;
  // This reply does not finish by itself, so the attempt can end only through the cancel.
  kit.provider->push(Reply{.hang = true});
  auto engine = llm_engine(workflow_of({llm_step("review")}), kit.config());
  platform::CancellationToken token;

  std::optional<std::expected<StepResult, WorkflowError>> result;
  // The attempt blocks its caller, so it runs on a thread of its own. The result is read after the
  // join, which orders the write before the read.
  std::thread attempt([&] { result = engine->run_llm_step(engine->workflow().steps[0], token, 1); });
  // Waits until the model call has begun; cancelling earlier would test a run that had not reached
  // the provider.
  ASSERT_TRUE(kit.provider->called.wait_for(1));
  token.cancel();
  attempt.join();

  ASSERT_TRUE(result && !result->has_value());
  // A cancel is told apart from a failure by its own error kind, not merely by its text.
  EXPECT_TRUE(std::holds_alternative<WorkflowError::StepAborted>(result->error().value));
  EXPECT_EQ(result->error().to_string(), "step 'review' aborted");
  // The model call is given up too (by the loop, which may see the cancel after the run ended).
  EXPECT_TRUE(kit.provider->abandoned.wait_for(1));
}

// A before-run hook that refuses every run.
class RefusingBeforeRun final : public tessel_types::BeforeRunHook {
 public:
  std::expected<tessel_types::BeforeRunResult, tessel_types::AgentError> before_run(
      const tessel_types::BeforeRunContext&) override {
    return std::unexpected(tessel_types::AgentError::Internal{"not today"});
  }
};

// An error raised by the harness before the model is asked keeps its own kind, instead of being
// turned into a provider or step failure.
TEST(LlmStepOutcome, AFailingBeforeRunHookFailsWithItsHarnessError) {
  LlmKit kit;
  WorkflowEngineConfig config = kit.config();
  // The engine lets this function change the harness builder, which is how a test gets a hook into
  // a run it does not build itself.
  config.customize_builder = std::make_shared<const BuilderCustomize>([](tessel_runtime::HarnessBuilder builder) {
    tessel_agent::HarnessHooks hooks;
    hooks.before_run.push_back(std::make_shared<RefusingBeforeRun>());
    return std::move(builder).hooks(std::move(hooks));
  });
  auto engine = llm_engine(workflow_of({llm_step("review")}), config);

  auto result = engine->run_llm_step(engine->workflow().steps[0], platform::CancellationToken(), 1);

  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<WorkflowError::Harness>(result.error().value)) << result.error().debug_string();
  // The expected text is built by wrapping the same agent error, so the test does not depend on
  // how the harness words it.
  EXPECT_EQ(result.error().to_string(),
            tessel_types::HarnessError(tessel_types::AgentError::Internal{"not today"}).to_string());
  // The refusal came ahead of the first model call.
  EXPECT_TRUE(kit.provider->requests().empty());
}

// The step lists spawn_agent alone, yet the calls go to the related query and abort tools, and no
// sub-agent is started. The count follows the calls the model made: two in the first reply and one
// in the second.
TEST(LlmStepOutcome, SubAgentToolCallsAreCounted) {
  LlmKit kit;
  kit.provider->push(tool_reply({Call{"c1", "query_subagent"}, Call{"c2", "query_subagent"}}));
  kit.provider->push(tool_reply({Call{"c3", "abort_subagent", json::Value{{"agent_id", "nobody"}}}}));
  kit.provider->push(text_reply("done"));
  auto engine = llm_engine(workflow_of({llm_step("s", {"spawn_agent"})}), kit.config());

  auto result = engine->run_llm_step(engine->workflow().steps[0], platform::CancellationToken(), 1);

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->tool_calls_count, 3u);
}

// Runs two turns, the first with text and a tool call, the second with the final answer, and turns
// each event received into a line, so that one comparison checks the kinds, their order and their
// fields.
TEST(LlmStepProgress, ForwardsOnlyToolCallsExecutionsTurnEndsAndMessageEnds) {
  LlmKit kit;
  kit.provider->push(text_and_tools("checking ", {Call{"c1", "go", json::Value{{"n", 1}}}}));
  kit.provider->push(text_reply("done"));
  auto engine = llm_engine(workflow_of({llm_step("s", {"go"})}), kit.config(),
                           [](WorkflowEngine built) { return std::move(built).with_tool(answering_tool("go")); });
  // Subscribes before the run so that its first events are not missed.
  auto events = engine->subscribe();

  ASSERT_TRUE(engine->run_llm_step(engine->workflow().steps[0], platform::CancellationToken(), 1).has_value());

  std::vector<std::string> seen;
  // The attempt has returned, so its events are already waiting and try_recv can drain them
  // without blocking.
  for (auto event = events.try_recv(); event; event = events.try_recv()) {
    const auto* progress = std::get_if<WorkflowEvent::Progress>(&event->value);
    // An attempt called directly sends progress alone; an event about the task as a whole would
    // fail here.
    ASSERT_NE(progress, nullptr) << event->type();
    EXPECT_EQ(progress->step_id, "s");
    // std::visit needs a handler for each alternative, so a new kind of progress stops this test
    // from compiling until it is given a line here.
    seen.push_back(std::visit(
        platform::Overloaded{
            [](const StepProgress::ToolCallStart& p) { return "tool_call_start " + p.tool_use_id + " " + p.tool_name; },
            [](const StepProgress::ToolCallEnd& p) { return "tool_call_end " + p.tool_use_id + " " + p.arguments.dump(); },
            [](const StepProgress::ToolExecutionStart& p) {
              return "tool_execution_start " + p.tool_use_id + " " + p.tool_name;
            },
            [](const StepProgress::ToolExecutionEnd& p) {
              return "tool_execution_end " + p.tool_use_id + (p.ok ? " ok" : " failed");
            },
            [](const StepProgress::TurnEnd& p) { return "turn_end " + std::to_string(p.turn_index); },
            [](const StepProgress::MessageEnd& p) {
              return std::string("message_end ") +
                     (p.kind == tessel_types::AssistantMessageKind::FinalAnswer ? "final" : "progress");
            },
        },
        progress->progress.value));
  }
  // The call events come while the reply is streamed, hence before its message end; the tool runs
  // after that, and the turn ends once it is done. Turns count from 0, and the text itself leaves
  // no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"tool_call_start c1 go", "tool_call_end c1 {\"n\":1}", "message_end progress",
                                            "tool_execution_start c1 go", "tool_execution_end c1 ok", "turn_end 0",
                                            "message_end final", "turn_end 1"}));
}

struct ProgressCase {
  std::string name;
  AgentEvent event;
  bool gives_progress;
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }

class StepProgressFrom : public testing::TestWithParam<ProgressCase> {};

// Checks whether an event gives progress at all; the fields are checked by the tests around this
// one.
TEST_P(StepProgressFrom, MapsOnlyTheSixKinds) {
  EXPECT_EQ(step_progress_from(GetParam().event).has_value(), GetParam().gives_progress);
}

// The refused events are deltas, retries, errors and the starts of runs, turns and messages. Two
// of the kinds that give progress are listed here; the other four appear in the forwarding test
// above.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepProgressFrom,
    testing::Values(ProgressCase{"text_delta", AgentEvent::TextDelta{"m", "hi"}, false},
                    ProgressCase{"thinking_delta", AgentEvent::ThinkingDelta{"m", "hm", std::nullopt}, false},
                    ProgressCase{"retry_attempt", AgentEvent::RetryAttempt{0, 3, 10, "overloaded"}, false},
                    ProgressCase{"agent_start", AgentEvent::AgentStart{}, false},
                    ProgressCase{"turn_start", AgentEvent::TurnStart{0}, false},
                    ProgressCase{"message_start", AgentEvent::MessageStart{"m"}, false},
                    ProgressCase{"error", AgentEvent::Error{tessel_types::AgentError::Internal{"x"}}, false},
                    ProgressCase{"turn_end", AgentEvent::TurnEnd{2, {}, {}}, true},
                    ProgressCase{"tool_execution_start", AgentEvent::ToolExecutionStart{"c", "go", nullptr}, true}),
    korvo_testing::label_by(&ProgressCase::name));

TEST(StepProgressFrom, AFailedExecutionCarriesTheToolErrorsText) {
  // The event holds either a tool outcome or a tool error; the error side becomes ok = false
  // together with the error's text.
  const auto progress = step_progress_from(AgentEvent::ToolExecutionEnd{
      "c9", std::unexpected(tessel_types::ToolError::ExecutionFailed{"disk full"})});
  ASSERT_TRUE(progress.has_value());
  const auto* end = std::get_if<StepProgress::ToolExecutionEnd>(&progress->value);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->tool_use_id, "c9");
  EXPECT_FALSE(end->ok);
  EXPECT_EQ(end->error, tessel_types::ToolError(tessel_types::ToolError::ExecutionFailed{"disk full"}).to_string());
}

}  // namespace
