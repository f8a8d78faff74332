#pragma once
// The harness of one LLM step attempt, assembled fresh from the engine's settings and the step:
//
//   builder for the engine's model, its provider registered under the model name
//   -> the engine-wide customisation -> the step's own builder -> the step's plugin
//   -> every engine tool -> the sub-agent kit (a step that allows "spawn_agent")
//   -> the tool gate and, for a structured step, the structured-output hooks
//   -> built over the attempt's session, the attempt's token as its abort token, its cost counter
//      the one that the sub-agents' calls count in too (so the step's cost and budget see them).
//
// The gate confines the step's model to the step's allowed tools plus the always-allowed ones
// (the engine tools, and the sub-agent tools when the kit is installed); its refusing half goes to
// the step's sub-agents too, through the spawner's child hooks. Settings such as the system
// prompt or limits come only from the customisations and the plugin.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancellation.hpp"
#include "tessel_agent/harness/core.hpp"
#include "tessel_agent/harness_hooks.hpp"
#include "tessel_agent/plugin.hpp"
#include "tessel_agent/session/session.hpp"
#include "tessel_runtime/spawn/message_bus.hpp"
#include "tessel_runtime/spawn/spawner.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/structured_output.hpp"
#include "tessel_runtime/workflow/error.hpp"

namespace tessel_runtime::workflow {

// The plugin of every sub-agent of a step: it carries nothing.
class NoopPlugin final : public tessel_agent::Plugin {
 public:
  std::string_view name() const override { return "workflow-noop"; }
};

struct StepHarness {
  std::shared_ptr<tessel_agent::AgentHarness> harness;
  // Present for a structured step.
  std::optional<StructuredOutputCoordinator> coordinator;
  // The bus of the step's sub-agents, present when the step allows "spawn_agent".
  std::shared_ptr<spawn::MessageBus> bus;
};

// session base directory / task id / "{step id}-{n}"; the caller has checked both ids.
std::filesystem::path step_session_dir(const WorkflowEngine& engine, const std::string& step_id, std::uint32_t n);

// The step id's and the task id's refusal as directory names ("invalid step_id: {reason}",
// "invalid task_id: {reason}"), checked before any directory of the attempt is made.
std::expected<void, WorkflowError> check_step_directory_names(const WorkflowEngine& engine, const std::string& step_id);

// Builds the attempt's harness as above. The only failure is the build's: "step '{}' failed: {}".
std::expected<StepHarness, WorkflowError> build_step_harness(const WorkflowEngine& engine, const Step& step,
                                                             std::uint32_t n, EnvHandle env,
                                                             tessel_agent::session::Session session,
                                                             const platform::CancellationToken& token);

// The spawner of the step's sub-agents: their sessions in "sub-agents" below the attempt's session
// directory, the engine's model, provider, factories and customisation, a NoopPlugin for each
// child, and `child_hooks` (the step's gate approval hook) on every child.
spawn::HarnessSubAgentSpawner build_step_spawner(const WorkflowEngine& engine, std::shared_ptr<spawn::MessageBus> bus,
                                                 const std::string& step_id, std::uint32_t n,
                                                 tessel_agent::HarnessHooks child_hooks);

}  // namespace tessel_runtime::workflow
