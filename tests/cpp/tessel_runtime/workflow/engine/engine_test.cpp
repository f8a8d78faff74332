// The engine record: construction with its defaults and judge choice, configuration while held
// alone, events, and the state saves that reach the task store in the order of their copies.

// g++ 12 at -O3 takes the JSON value inside a moved-from optional step field for unset when the
// temporaries of a workflow literal are destroyed; the value is always set.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tessel_runtime/workflow/engine/engine.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/workflow/engine/engine_fixture.hpp"
#include "tessel_runtime/workflow/plan.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace {

using namespace tessel_runtime::workflow;
using namespace tessel_runtime::workflow::testing_support;
using tessel_runtime::lifecycle::JsonlTaskStore;

// "a" comes first and so becomes the entry step, with an unconditional edge to "ask". It names the
// executor "scripted", which many tests here never register; creating the engine succeeds all the
// same.
Workflow two_steps() {
  Step llm{Step::Llm{.id = "ask", .name = "Ask", .prompt = "p", .allowed_tools = {"read", "grep"}, .structured = {},
                     .policy = {}}};
  return workflow_of({executor_step("a"), llm}, {Edge{"a", "ask", std::nullopt}});
}

TEST(EngineConstruction, RefusesAnInvalidWorkflowWithItsFirstFinding) {
  Workflow broken = workflow_of({executor_step("a")});
  // Only the entry step is broken, so the rest of the workflow cannot be the cause of the refusal.
  broken.entry_step = "nowhere";
  auto engine = WorkflowEngine::create(broken, default_config(), std::make_shared<ScriptedJudge>());
  ASSERT_FALSE(engine);
  ASSERT_TRUE(std::holds_alternative<WorkflowError::Validation>(engine.error().value));
  // The expected text comes from running the validator on the same workflow, so this checks that
  // the finding is passed on unchanged without fixing its wording.
  EXPECT_EQ(engine.error().to_string(), WorkflowError(validate_workflow(broken).error()).to_string());
}

TEST(EngineConstruction, StartsIdleAtTheEntryStepWithItsDefaults) {
  auto first = WorkflowEngine::create(two_steps(), default_config(), std::make_shared<ScriptedJudge>()).value();
  auto second = WorkflowEngine::create(two_steps(), default_config(), std::make_shared<ScriptedJudge>()).value();
  // This is the shape of a random (version 4) UUID after the prefix: the third group starts with 4
  // and the fourth with 8, 9, a or b.
  const std::regex task_id("^task-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(first.task_id().value, task_id)) << first.task_id().value;
  EXPECT_NE(first.task_id(), second.task_id());

  EXPECT_EQ(first.run_state()->snapshot(), WorkflowState::fresh("a"));
  EXPECT_EQ(first.max_steps(), 500u);
  EXPECT_EQ(first.max_retries(), 5u);
  EXPECT_EQ(first.task_store(), nullptr);
  // `json_transform` is the one executor present without registration; others such as "shell" have
  // to be added.
  ASSERT_EQ(first.executors().size(), 1u);
  EXPECT_TRUE(first.executors().contains("json_transform"));
  // A step that is not an LLM step still has an entry, with an empty list, so at() does not throw
  // for it.
  EXPECT_EQ(first.step_allowed_tools().at("a"), std::vector<std::string>{});
  EXPECT_EQ(first.step_allowed_tools().at("ask"), (std::vector<std::string>{"read", "grep"}));
}

TEST(EngineConstruction, TheContextStartsFromTheGivenState) {
  WorkflowState state = WorkflowState::fresh("a");
  ASSERT_TRUE(state.context.set("k", json::Value(1)));
  auto engine = WorkflowEngine::from_parts_with_state(two_steps(), default_config(), std::make_shared<ScriptedJudge>(),
                                                      nullptr, {"task-x"}, state);
  // The variables are returned by value from the callback, so the comparison works on a copy
  // rather than on the live context.
  EXPECT_EQ(engine.context()->with([](const WorkflowContext& c) { return c.variables; }), (json::Value{{"k", 1}}));
  EXPECT_EQ(engine.task_id().value, "task-x");
}

TEST(EngineConfiguration, LaterExecutorsOfOneNameWinAndToolsAreKeptTwice) {
  // These executors are never run; they only serve as distinct objects whose identity can be
  // compared below.
  auto mine = std::make_shared<ScriptedExecutor>([](const auto&) { return fail_with("x"); });
  auto other = std::make_shared<ScriptedExecutor>([](const auto&) { return fail_with("y"); });
  // A null tool is enough, since only the number of registered entries is checked.
  auto tool = std::shared_ptr<tessel_types::Tool>();
  auto engine = WorkflowEngine::create(two_steps(), default_config(), std::make_shared<ScriptedJudge>())
                    .value()
                    .with_executor("json_transform", mine)
                    .with_executor("shell", mine)
                    .with_executor("shell", other)
                    .with_tool(tool)
                    .with_tool(tool);
  // Registering under a built-in name replaces the built-in, just as the second "shell" replaces
  // the first.
  EXPECT_EQ(engine.executors().at("json_transform"), mine);
  EXPECT_EQ(engine.executors().at("shell"), other);
  EXPECT_EQ(engine.tools().size(), 2u);
}

// Both conditions are needed for a replacement: a no-op judge stays when the edge carries only a
// label, and a real judge stays even when the edge carries an expression.
TEST(EngineJudgeChoice, ANoOpJudgeGivesWayToTheEdgeConditionsOnlyWhenThereIsAnExpression) {
  const Edge expression{"a", "ask", read_edge_condition(*json::parse(R"({"op":"exists","pointer":"/x"})")).value()};
  const Edge label{"a", "ask", EdgeCondition{EdgeCondition::Label{"ok"}}};
  struct Case {
    const char* name;
    bool noop;
    Edge edge;
    bool replaced;
  };
  for (const Case& c : {Case{"noop_label_only", true, label, false}, Case{"noop_with_expression", true, expression, true},
                        Case{"real_with_expression", false, expression, false}}) {
    Workflow workflow = two_steps();
    workflow.edges = {c.edge};
    auto given = std::make_shared<ScriptedJudge>(std::vector<Transition>{}, c.noop);
    auto engine = WorkflowEngine::create(workflow, default_config(), given).value();
    // Handles are compared by identity, so a judge that was kept must be the very object passed
    // in.
    EXPECT_EQ(engine.judge() != given, c.replaced) << c.name;
    EXPECT_EQ(dynamic_cast<EdgeConditionJudge*>(engine.judge().get()) != nullptr, c.replaced) << c.name;
  }
}

TEST(EngineEvents, ASubscriberSeesOnlyLaterEvents) {
  // No step runs in this test, so a null executor will do.
  auto engine = shared_engine(two_steps(), nullptr);
  engine->send(WorkflowEvent{WorkflowEvent::Paused{"before"}});
  auto events = engine->subscribe();
  engine->send(WorkflowEvent{WorkflowEvent::Cancelled{"after"}});
  auto got = events.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type(), "cancelled");
  EXPECT_EQ(std::get<WorkflowEvent::Cancelled>(got->value).reason, "after");
  // An empty queue after one event shows that "before" was neither delivered first nor queued
  // behind.
  EXPECT_FALSE(events.try_recv());
}

class EnginePersistence : public testing::Test {
 protected:
  // Members are initialised in declaration order and destroyed in reverse: the directory must
  // exist before the store takes its path, and the store before the engine is given it.
  tessel_runtime_sandbox_os::TestDir dir;
  std::shared_ptr<JsonlTaskStore> store = std::make_shared<JsonlTaskStore>(dir.path());
  std::shared_ptr<WorkflowEngine> engine = std::make_shared<WorkflowEngine>(
      WorkflowEngine::create(two_steps(), default_config(), std::make_shared<ScriptedJudge>()).value().with_task_store(
          store));

  // The outer value() unwraps the store's result and the inner one the optional state. Either
  // throws and so fails the test if the load failed or nothing was saved.
  WorkflowState saved() { return store->load_workflow_state(engine->task_id()).value().value(); }
};

TEST_F(EnginePersistence, WritesTheLiveContextIntoTheSavedState) {
  ASSERT_TRUE(engine->context()->with([](WorkflowContext& c) { return c.set("live", json::Value("yes")); }));
  // The copied state does not contain "live", so the variable can reach the store only if
  // persist_state takes it from the live context.
  ASSERT_TRUE(engine->persist_state(engine->copy_state()));
  EXPECT_EQ(saved().context.variables, (json::Value{{"live", "yes"}}));
  EXPECT_EQ(engine->run_state()->snapshot().context.variables, json::Value::object()) << "the state's own copy";
}

TEST_F(EnginePersistence, AnOlderCopyWrittenLateDoesNotReplaceANewerOne) {
  // The two copies are taken in the order running, cancelled and then saved in the opposite order,
  // as can happen when two threads change the state and race to save it.
  const auto running = engine->change_state([](WorkflowState& s) { s.status = WorkflowStatus::Running; });
  const auto cancelled = engine->change_state([](WorkflowState& s) {
    s.status = WorkflowStatus::Cancelled;
    s.reason = "bye";
  });
  ASSERT_TRUE(engine->persist_state(cancelled));
  // Skipping a stale copy counts as success, so the caller gets no error although nothing newer
  // was overwritten.
  ASSERT_TRUE(engine->persist_state(running));  // held back until now
  EXPECT_EQ(saved().status, WorkflowStatus::Cancelled);
  EXPECT_EQ(saved().reason, "bye");
}

// With no store configured, saving is a successful no-op rather than an error, so an engine
// without a store can go through the same save calls.
TEST(EnginePersistenceWithoutStore, SucceedsAndWritesNothing) {
  tessel_runtime_sandbox_os::TestDir dir;
  auto engine = shared_engine(two_steps(), nullptr);
  EXPECT_TRUE(engine->persist_state(engine->copy_state()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EnginePersistenceFailure, IsATaskStoreError) {
  tessel_runtime_sandbox_os::TestDir dir;
  const auto file = dir.path() / "plain";
  // A plain file stands where the store expects its root directory, so the operating system
  // refuses any path beneath it with ENOTDIR, which is 20 on Linux.
  tessel_runtime_sandbox_os::write_file(file, "not a directory");
  auto engine = WorkflowEngine::create(two_steps(), default_config(), std::make_shared<ScriptedJudge>())
                    .value()
                    .with_task_store(std::make_shared<JsonlTaskStore>(file));
  // Building the store and the engine over the bad root succeeds; the problem first shows when a
  // state is saved.
  auto saved = engine.persist_state(engine.copy_state());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "task store error: Not a directory (os error 20)");
}

}  // namespace
