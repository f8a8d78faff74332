// The tool gate of LLM steps in real harness runs over a scripted provider: what the model is
// offered from the second turn on, which calls are refused with "rule denied", and that one pair
// of gate hooks confines two harnesses running at once.

#include "tessel_runtime/workflow/gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "tessel_loop/scripted_provider.hpp"
#include "tessel_runtime/builder.hpp"
#include "tessel_types/env.hpp"

namespace tessel_runtime::workflow {
namespace {

using tessel_loop::testing::Call;
using tessel_loop::testing::Gate;
using tessel_loop::testing::ScriptedProvider;
using tessel_loop::testing::text_reply;
using tessel_loop::testing::tool_reply;

// Every tool the harnesses offer: file tools (and a "Read" of another case), the sub-agent tools
// and one engine-wide tool. A step may list only names the harness has: the loop refuses an active
// tool it does not know.
const std::vector<std::string> kHarnessTools = {"read", "Read", "bash", "spawn_agent",
                                                "message_subagent", "await_subagent_reply", "query_subagent",
                                                "abort_subagent", "wait_for_external_event"};

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> offered(const vantor::ChatRequest& request) {
  std::vector<std::string> names;
  for (const auto& tool : request.tools) names.push_back(tool.name);
  return sorted(names);
}

// The texts of the tool results a request replays.
std::vector<std::string> tool_result_texts(const vantor::ChatRequest& request) {
  std::vector<std::string> texts;
  for (const auto& message : request.messages) {
    if (const auto* result = std::get_if<vantor::Message::ToolResult>(&message.value)) {
      texts.push_back(std::get<vantor::RequestContent::Text>(result->content.at(0).value).text);
    }
  }
  return texts;
}

// The tools that ran, by name, across every harness of a test.
struct RanTools {
  std::mutex mutex;
  std::vector<std::string> names;
  // Calls of "read" wait here until this many have arrived, so runs overlap.
  Gate reads;
  int overlapping_reads = 1;

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return sorted(names);
  }
};

// Records its name when it runs. All but the file tools carry names only the framework's own tools
// may have, as the engine's tools and the sub-agent tools do.
class RecordingTool final : public tessel_types::Tool {
 public:
  RecordingTool(std::string name, RanTools& ran) : name_(std::move(name)), ran_(ran) {}

  std::string_view name() const override { return name_; }
  tessel_types::ToolLevel level() const override {
    return name_ == "read" || name_ == "Read" || name_ == "bash" ? tessel_types::ToolLevel::User
                                                                 : tessel_types::ToolLevel::BuiltIn;
  }
  std::string_view description() const override { return "records its calls"; }
  const platform::json::Value& parameters_schema() const override { return schema_; }
  tessel_types::ToolOutcome execute(platform::json::Value, const tessel_types::ToolContext&) const override {
    if (name_ == "read") {
      ran_.reads.arrive();
      ran_.reads.wait_for(ran_.overlapping_reads);
    }
    std::lock_guard lock(ran_.mutex);
    ran_.names.push_back(name_);
    return tessel_loop::testing::text_result("ok");
  }

 private:
  std::string name_;
  RanTools& ran_;
  platform::json::Value schema_ = {{"type", "object"}};
};

class GateRunTest : public testing::Test {
 protected:
  // A workflow of one LLM step "s" allowing `allowed`, and the run state standing at it.
  void set_step(std::vector<std::string> allowed) {
    step = Step::Llm{"s", "S", "p", std::move(allowed), std::nullopt, std::nullopt};
    workflow = Workflow{{Step{step}, Step{Step::Executor{"e", "E", "shell", std::nullopt, std::nullopt}}}, {}, "s"};
    state = std::make_shared<SharedRunState>(WorkflowState::fresh("s"));
  }

  // The step's two gate hooks, as the engine makes them.
  tessel_agent::HarnessHooks gate_hooks(const std::vector<std::string>& engine_tools) {
    const std::set<std::string> always = gate_always_allowed(step, engine_tools);
    tessel_agent::HarnessHooks hooks;
    hooks.prepare_next_turn.push_back(std::make_shared<WorkflowGateHook>(state, step_tool_table(workflow), always));
    hooks.before_tool_call.push_back(
        build_gate_approval_hook(step.allowed_tools, std::vector<std::string>(always.begin(), always.end())));
    return hooks;
  }

  std::shared_ptr<tessel_agent::AgentHarness> harness(std::shared_ptr<ScriptedProvider> provider,
                                                      const tessel_agent::HarnessHooks& hooks) {
    HarnessBuilder builder = HarnessBuilder("m").provider("*", provider).hooks(hooks);
    for (const std::string& name : kHarnessTools) {
      builder = std::move(builder).tool(std::make_shared<RecordingTool>(name, ran));
    }
    auto built = std::move(builder).build(std::make_shared<tessel_types::UnsupportedEnv>());
    EXPECT_TRUE(built) << built.error().to_string();
    return *built;
  }

  // One prompt: turn 1 calls `first_calls`, turn 2 answers in text.
  std::shared_ptr<ScriptedProvider> run(const std::vector<std::string>& first_calls,
                                        const std::vector<std::string>& engine_tools) {
    auto provider = std::make_shared<ScriptedProvider>();
    std::vector<Call> calls;
    for (const std::string& name : first_calls) calls.push_back(Call{"call-" + std::to_string(calls.size()), name});
    provider->push(tool_reply(calls));
    provider->push(text_reply("done"));
    auto ran_prompt = harness(provider, gate_hooks(engine_tools))->prompt("go");
    EXPECT_TRUE(ran_prompt) << ran_prompt.error().to_string();
    return provider;
  }

  Step::Llm step;
  Workflow workflow;
  RunStateHandle state;
  RanTools ran;
};

struct GateCase {
  std::string name;
  std::vector<std::string> allowed;       // the step's allowed_tools
  std::vector<std::string> engine_tools;  // names of the engine-wide tools
  std::vector<std::string> first_calls;   // what the model calls in turn 1
  std::vector<std::string> offered;       // offered in turn 2
  std::vector<std::string> ran;           // the calls that ran; the others were refused
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

class GateRuns : public GateRunTest, public testing::WithParamInterface<GateCase> {};

TEST_P(GateRuns, OfferFromTheSecondTurnAndRefuseInEvery) {
  const GateCase& c = GetParam();
  set_step(c.allowed);
  auto provider = run(c.first_calls, c.engine_tools);
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u) << "a refused call does not stop the run";
  EXPECT_EQ(offered(requests[0]), sorted(kHarnessTools)) << "the first turn offers every tool";
  EXPECT_EQ(offered(requests[1]), sorted(c.offered));
  EXPECT_EQ(ran.taken(), sorted(c.ran));
  const auto results = tool_result_texts(requests[1]);
  EXPECT_EQ(std::ranges::count(results, "rule denied"), static_cast<long>(c.first_calls.size() - c.ran.size()));
}

INSTANTIATE_TEST_SUITE_P(
    ToolGate, GateRuns,
    testing::Values(
        GateCase{"OnlyTheAllowedTool", {"read"}, {}, {"bash", "read"}, {"read"}, {"read"}},
        GateCase{"NothingAllowed", {}, {}, {"read", "bash"}, {}, {}},
        GateCase{"SpawnAgentBringsTheFiveSubAgentTools",
                 {"spawn_agent"},
                 {},
                 {"query_subagent", "abort_subagent", "bash"},
                 {"spawn_agent", "message_subagent", "await_subagent_reply", "query_subagent", "abort_subagent"},
                 {"query_subagent", "abort_subagent"}},
        GateCase{"NoSubAgentToolsWithoutSpawnAgent", {"read"}, {}, {"query_subagent"}, {"read"}, {}},
        GateCase{"NamesCompareExactly", {"Read"}, {}, {"read", "Read"}, {"Read"}, {"Read"}},
        GateCase{"EngineToolInEveryStep", {}, {"wait_for_external_event"}, {"wait_for_external_event"},
                 {"wait_for_external_event"}, {"wait_for_external_event"}},
        GateCase{"ListedAndEngineWideOfferedOnce", {"wait_for_external_event", "read"}, {"wait_for_external_event"},
                 {"wait_for_external_event"}, {"read", "wait_for_external_event"}, {"wait_for_external_event"}}),
    [](const testing::TestParamInfo<GateCase>& info) { return info.param.name; });

TEST_F(GateRunTest, FollowsTheRunStatesCurrentStep) {
  set_step({"read"});
  workflow.steps.push_back(Step{Step::Llm{"t", "T", "p", {"bash", "read"}, std::nullopt, std::nullopt}});
  WorkflowGateHook hook(state, step_tool_table(workflow), {"wait_for_external_event"});
  const tessel_types::AssistantMessage last{};
  const std::vector<tessel_types::ToolCallOutcome> results;
  const tessel_types::AgentContext conversation;
  const tessel_types::PrepareNextTurnContext context{last, results, 1, conversation};
  auto active = [&] {
    auto directive = hook.prepare(context);
    EXPECT_TRUE(directive);
    EXPECT_FALSE(directive->model || directive->thinking_level || directive->temperature || directive->tools ||
                 directive->response_format || directive->context)
        << "only the active tools are set";
    return std::vector<std::string>(directive->active_tools->begin(), directive->active_tools->end());
  };
  EXPECT_EQ(active(), (std::vector<std::string>{"read", "wait_for_external_event"}));
  state->lock()->current_step = "t";
  EXPECT_EQ(active(), (std::vector<std::string>{"bash", "read", "wait_for_external_event"}));
  state->lock()->current_step = "e";
  EXPECT_EQ(active(), (std::vector<std::string>{"wait_for_external_event"})) << "an executor step lists nothing";
  state->lock()->current_step = "unknown";
  EXPECT_EQ(active(), (std::vector<std::string>{"wait_for_external_event"}));
}

TEST_F(GateRunTest, OnePairOfHooksConfinesTwoHarnessesAtOnce) {
  set_step({"read"});
  const tessel_agent::HarnessHooks hooks = gate_hooks({});
  ran.overlapping_reads = 2;
  std::vector<std::shared_ptr<ScriptedProvider>> providers;
  std::vector<platform::JoinHandle<std::expected<void, tessel_types::HarnessError>>> runs;
  for (int i = 0; i < 2; ++i) {
    auto provider = providers.emplace_back(std::make_shared<ScriptedProvider>());
    provider->push(tool_reply({Call{"b", "bash"}, Call{"r", "read"}}));
    provider->push(text_reply("done"));
    auto step_harness = harness(provider, hooks);
    runs.push_back(platform::spawn([step_harness] { return step_harness->prompt("go"); }));
  }
  for (auto& run : runs) {
    auto joined = run.join();
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
  }
  EXPECT_EQ(ran.taken(), (std::vector<std::string>{"read", "read"})) << "both reads ran while the other run was in flight";
  for (const auto& provider : providers) {
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(offered(requests[1]), (std::vector<std::string>{"read"}));
    EXPECT_EQ(tool_result_texts(requests[1]), (std::vector<std::string>{"rule denied", "ok"}));
  }
}

}  // namespace
}  // namespace tessel_runtime::workflow
