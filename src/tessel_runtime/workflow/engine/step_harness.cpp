/*
 * Turns an engine's settings and one LLM step into a harness that is ready to run, and maps the
 * step's ids to its session directory. The builder is moved through each stage and assigned back,
 * so a stage works on what the earlier ones left. One approval hook serves both the step's own
 * hooks and its sub-agents' hooks, and one message bus joins the spawner, the sub-agent tools and
 * the finished harness. The ids have to pass check_step_directory_names before step_session_dir is
 * used, since that joins them into a path unchecked.
 */
#include "tessel_runtime/workflow/engine/step_harness.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tessel_loop/convert.hpp"
#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/spawn/delivery.hpp"
#include "tessel_runtime/spawn/tools.hpp"
#include "tessel_runtime/workflow/gate.hpp"

namespace tessel_runtime::workflow {

namespace {

// What the kit adds to the builder and what the built harness is then given.
struct SubAgentKit {
  std::shared_ptr<spawn::MessageBus> bus;
  std::shared_ptr<spawn::AsyncSpawnHook> spawn_hook;
};

// Replaces the caller's builder in place and returns the two objects that must also be wired into
// the harness once it exists.
SubAgentKit install_sub_agent_kit(const WorkflowEngine& engine, const std::string& step_id, std::uint32_t n,
                                  tessel_agent::HarnessHooks child_hooks, HarnessBuilder& builder) {
  SubAgentKit kit{spawn::message_bus_pair(), nullptr};
  // The await tool, the after-turn hooks and the built harness are all given this same object,
  // made over the kit's bus.
  kit.spawn_hook = spawn::async_spawn_pair(kit.bus);
  auto spawner = std::make_shared<const spawn::HarnessSubAgentSpawner>(
      build_step_spawner(engine, kit.bus, step_id, n, std::move(child_hooks)));
  // The message and await tools below are given the same "Main", so the name must change in all
  // three places together.
  kit.bus->register_agent("Main", spawn::AgentEntry::parent());
  builder = std::move(builder)
                .tool(std::make_shared<spawn::SpawnAgentTool>(spawner))
                .tool(std::make_shared<spawn::MessageSubagentTool>(kit.bus, "Main"))
                .tool(std::make_shared<spawn::AwaitSubagentReplyTool>(kit.bus, "Main", kit.spawn_hook))
                .tool(std::make_shared<spawn::QuerySubagentTool>(kit.bus))
                .tool(std::make_shared<spawn::AbortSubagentTool>(kit.bus))
                .convert_to_llm(std::make_shared<tessel_loop::DefaultConvertToLlm>(
                    tessel_loop::DefaultConvertToLlm().with_custom_converter(
                        std::make_shared<spawn::SubAgentMessageConverter>())));
  return kit;
}

}  // namespace

// With base "/s", task "t1", step "draft" and n = 2 this gives "/s/t1/draft-2". An id that starts
// with "/" would discard the base, because joining an absolute path replaces what is on its left.
std::filesystem::path step_session_dir(const WorkflowEngine& engine, const std::string& step_id, std::uint32_t n) {
  return engine.config().session_base_dir / engine.task_id().value / (step_id + "-" + std::to_string(n));
}

// The step id is tested first, so when both ids are bad only the step's problem is reported.
std::expected<void, WorkflowError> check_step_directory_names(const WorkflowEngine& engine,
                                                              const std::string& step_id) {
  if (auto problem = lifecycle::JsonlTaskStore::directory_name_problem(step_id)) {
    return std::unexpected(WorkflowError(WorkflowError::Internal{"invalid step_id: " + std::string(*problem)}));
  }
  if (auto problem = lifecycle::JsonlTaskStore::directory_name_problem(engine.task_id().value)) {
    return std::unexpected(WorkflowError(WorkflowError::Internal{"invalid task_id: " + std::string(*problem)}));
  }
  return {};
}

spawn::HarnessSubAgentSpawner build_step_spawner(const WorkflowEngine& engine, std::shared_ptr<spawn::MessageBus> bus,
                                                 const std::string& step_id, std::uint32_t n,
                                                 tessel_agent::HarnessHooks child_hooks) {
  const WorkflowEngineConfig& config = engine.config();
  auto spawner =
      spawn::HarnessSubAgentSpawner(config.model, config.provider, step_session_dir(engine, step_id, n) / "sub-agents",
                                    std::move(bus),
                                    [](const std::filesystem::path&, const std::shared_ptr<spawn::MessageBus>&,
                                       const std::string&) { return std::make_shared<const NoopPlugin>(); })
          .env_factory(config.env_factory)
          .session_factory(config.session_factory)
          .child_hooks(std::move(child_hooks));
  // Children get the engine-wide customisation only; the step's own builder and plugin are not
  // passed on to them.
  if (config.customize_builder) spawner = std::move(spawner).customize_builder(config.customize_builder);
  return spawner;
}

// Takes over env and session, which are used up by the build even if it fails. A step that is not
// an LLM step is refused with an Internal error before anything is assembled.
std::expected<StepHarness, WorkflowError> build_step_harness(const WorkflowEngine& engine, const Step& step,
                                                             std::uint32_t n, EnvHandle env,
                                                             tessel_agent::session::Session session,
                                                             const platform::CancellationToken& token) {
  const auto* llm = std::get_if<Step::Llm>(&step.value);
  if (llm == nullptr) {
    return std::unexpected(WorkflowError(WorkflowError::Internal{"build_step_harness called with non-LLM step"}));
  }
  const WorkflowEngineConfig& config = engine.config();
  HarnessBuilder builder = HarnessBuilder(config.model).provider(config.model, config.provider);
  if (config.customize_builder) builder = (*config.customize_builder)(std::move(builder));
  // An entry may exist but hold no function, so both the lookup and the value are tested.
  if (const auto own = engine.step_builders().find(llm->id); own != engine.step_builders().end() && own->second) {
    builder = (*own->second)(std::move(builder));
  }
  if (const auto factory = engine.step_plugins().find(llm->id);
      factory != engine.step_plugins().end() && factory->second) {
    // The plugin is destroyed at the end of this block, before the harness is built, so install
    // has to take what it needs from it here. A factory that returns null installs nothing.
    const std::unique_ptr<tessel_agent::Plugin> plugin = factory->second();
    if (plugin) builder = std::move(builder).install(*plugin);
  }

  // Collected for the gate, which lets the step use these tools even when its allowed list does
  // not name them.
  std::vector<std::string> engine_tool_names;
  for (const auto& tool : engine.tools()) {
    engine_tool_names.emplace_back(tool->name());
    builder = std::move(builder).tool(tool);
  }

  // The gate is made before the kit so that the spawner can hand it to every sub-agent.
  const std::set<std::string> always_allowed = gate_always_allowed(*llm, engine_tool_names);
  // This half is given the run state and the allowed tools of all steps, while the approval hook
  // below knows this step's list alone.
  auto gate_hook = std::make_shared<WorkflowGateHook>(
      engine.run_state(), StepToolTable(engine.step_allowed_tools().begin(), engine.step_allowed_tools().end()),
      always_allowed);
  auto approval_hook = build_gate_approval_hook(llm->allowed_tools,
                                                std::vector<std::string>(always_allowed.begin(), always_allowed.end()));

  std::optional<SubAgentKit> kit;
  if (std::ranges::find(llm->allowed_tools, spawn::kSpawnAgentToolName) != llm->allowed_tools.end()) {
    // Sub-agents get the refusing half only: the narrowing half would offer them the step's names,
    // which a sub-agent (with tools of its own) mostly lacks, and the loop fails a turn whose
    // active names include a tool it does not have.
    tessel_agent::HarnessHooks child_hooks;
    // Copied, not moved, because the step's own hooks take the same pointer further down.
    child_hooks.before_tool_call.push_back(approval_hook);
    kit = install_sub_agent_kit(engine, llm->id, n, std::move(child_hooks), builder);
  }

  std::optional<StructuredOutputCoordinator> coordinator;
  if (llm->structured.value_or(false)) {
    // An engine without a provider counts as having no native JSON output.
    coordinator.emplace(config.provider && config.provider->capabilities().native_json_output, kStructuredMaxUpgrades);
  }

  tessel_agent::HarnessHooks hooks;
  hooks.prepare_next_turn.push_back(std::move(gate_hook));
  hooks.before_tool_call.push_back(std::move(approval_hook));
  if (kit) hooks.after_turn.push_back(kit->spawn_hook);
  if (coordinator) {
    hooks.prepare_next_turn.push_back(coordinator->prepare_next_turn_hook());
    hooks.before_run.push_back(structured_prompt_hook(std::string(kStructuredOutputInstruction)));
    hooks.should_stop.push_back(coordinator->should_stop_hook());
  }
  builder = std::move(builder).hooks(std::move(hooks));

  // The hooks must be in the builder by now, since this call consumes it.
  auto built = std::move(builder).build_with_session(std::move(env), std::move(session));
  if (!built) return std::unexpected(WorkflowError(WorkflowError::StepFailed{llm->id, std::move(built.error())}));
  std::shared_ptr<tessel_agent::AgentHarness> harness = std::move(*built);
  harness->set_abort_token(token);
  if (kit) {
    // No idle watcher: the step's agent runs once, and a watcher could only resume it after that
    // run, which is the step's end, for a run nobody would read.
    harness->set_async_spawn_hook(kit->spawn_hook);
    harness->set_abort_cascade_hook(kit->bus);
    // Wired before the harness is returned, so no sub-agent can have started without the shared
    // counter.
    kit->bus->set_parent_cost_counter(harness->cost_counter());
  }
  return StepHarness{std::move(harness), std::move(coordinator), kit ? kit->bus : nullptr};
}

}  // namespace tessel_runtime::workflow
