#pragma once
// HarnessSubAgentSpawner: starts child agents for a parent. Each spawn reserves a place on the
// bus's `in_flight` counter (exactly, under a cap, by compare-and-swap), resolves model and
// provider (an alias, or the defaults), asks the factories for an environment and a fresh
// session whose id becomes the agent id, builds the child harness, registers the child on the
// bus as running and starts its run; it returns once the run has started. The child's outcome
// reaches the parent later, through the bus's completion watcher: its result, or, for a run that
// was aborted or whose loop reported an error, that error (the aborted error for an abort).
//
//   auto spawner = std::make_shared<HarnessSubAgentSpawner>(
//       HarnessSubAgentSpawner(model, provider, step_dir / "sub-agents", bus, plugin_factory)
//           .max_concurrent(4)
//           .env_factory(envs)
//           .session_factory(std::make_shared<JsonlSessionFactory>()));
//   auto agent_id = spawner->spawn_async(SpawnOptions{.prompt = "summarise the logs"});
//
// Every child's builder, before the customisation, gets a message conversion that shows a
// message steered into it by `MessageBus::send` (custom type "main_message") as the user text
// "[from:{from}] {body}", so a child can read what its parent sends; other custom messages are
// refused as by the default conversion. After the customisation the builder gets
// `child_hooks`, so that no customisation can drop them (a workflow step passes its tool gate
// here, which keeps children inside the step's tools), and the bus's parent cost counter, so that
// each of a child's calls counts in its parent's totals as it is made (whatever the child's end;
// its result's `usage` is the child's own totals, for reading only).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel_agent/harness_hooks.hpp"
#include "tessel_agent/plugin.hpp"
#include "tessel_loop/convert.hpp"
#include "tessel_runtime/builder.hpp"
#include "tessel_runtime/spawn/factories.hpp"
#include "tessel_runtime/spawn/message_bus.hpp"
#include "tessel_types/errors.hpp"

namespace tessel_runtime::spawn {

// A named model and provider that the model may choose for a child.
struct ProviderAlias {
  std::string name;
  std::string model;
  ProviderHandle provider;
};

// One spawn request.
struct SpawnOptions {
  std::string prompt;
  // An alias name; absent: the spawner's model and provider.
  std::optional<std::string> provider;
  // Absent: the process's current directory.
  std::optional<std::filesystem::path> working_dir;
  // Placed ahead of the task in the child's prompt.
  std::optional<std::string> context;
};

// Makes the plugin installed into a child, given its working directory, the bus and its agent id.
using ChildPluginFactory = std::function<std::shared_ptr<const tessel_agent::Plugin>(
    const std::filesystem::path& working_dir, const std::shared_ptr<MessageBus>& bus, const std::string& agent_id)>;

// The last change applied to every child's builder.
using BuilderCustomization = std::function<HarnessBuilder(HarnessBuilder)>;

// Shows the "main_message" steering messages of the bus to a child as user text.
class MainMessageConverter final : public tessel_loop::CustomMessageConverter {
 public:
  std::expected<vantor::Message, tessel_types::AgentError> convert(const tessel_types::CustomMessage& message) override;
};

class HarnessSubAgentSpawner {
 public:
  HarnessSubAgentSpawner(std::string model, ProviderHandle provider, std::filesystem::path sessions_dir,
                         std::shared_ptr<MessageBus> bus, ChildPluginFactory child_plugin_factory);

  HarnessSubAgentSpawner max_concurrent(std::uint64_t cap) &&;
  // Appends after the aliases registered before.
  HarnessSubAgentSpawner provider_alias(ProviderAlias alias) &&;
  HarnessSubAgentSpawner env_factory(std::shared_ptr<const EnvFactory> factory) &&;
  HarnessSubAgentSpawner session_factory(std::shared_ptr<const SessionFactory> factory) &&;
  HarnessSubAgentSpawner customize_builder(std::shared_ptr<const BuilderCustomization> customize) &&;
  // Appended to every child's builder after the customisation.
  HarnessSubAgentSpawner child_hooks(tessel_agent::HarnessHooks hooks) &&;

  // The aliases' names in registration order.
  std::vector<std::string> alias_names() const;

  // Starts a child and returns its agent id once its run has started; does not wait for it.
  // A spawn on a closed bus, and one whose bus is closed before its session is made, fails with
  // the aborted error. Failures (those, the cap, an unknown alias, a factory, the build) leave
  // `in_flight` as it was and nothing on the bus.
  std::expected<std::string, tessel_types::AgentError> spawn_async(SpawnOptions options) const;

  // Builds and starts the child; used by `spawn_async`, which reserves and tracks around it.
  std::expected<std::pair<SubAgentHandle, std::string>, tessel_types::AgentError> spawn_inner(
      const SpawnOptions& options) const;

  const std::shared_ptr<MessageBus>& bus() const { return bus_; }

 private:
  std::expected<void, tessel_types::AgentError> reserve_place() const;

  std::optional<std::uint64_t> max_concurrent_;
  std::string model_;
  std::vector<ProviderAlias> provider_aliases_;
  std::filesystem::path sessions_dir_;
  ProviderHandle provider_;
  ChildPluginFactory child_plugin_factory_;
  std::shared_ptr<const EnvFactory> env_factory_;
  std::shared_ptr<const SessionFactory> session_factory_;
  std::shared_ptr<MessageBus> bus_;
  std::shared_ptr<const BuilderCustomization> customize_builder_;
  tessel_agent::HarnessHooks child_hooks_;
};

}  // namespace tessel_runtime::spawn
