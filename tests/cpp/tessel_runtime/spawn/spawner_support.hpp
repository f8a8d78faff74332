#pragma once
// Children on a scripted provider: a bus with "Main", a scratch sessions directory, a spawner
// over both, and readers of what a child sent to its model.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus_support.hpp"
#include "platform/overloaded.hpp"
#include "tessel_loop/scripted_provider.hpp"
#include "tessel_runtime/spawn/spawner.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"
#include "tessel_types/env.hpp"

namespace spawn_test {

using tessel_loop::testing::ScriptedProvider;
using tessel_runtime::spawn::HarnessSubAgentSpawner;
using tessel_runtime::spawn::SpawnOptions;

class UnsupportedEnvFactory final : public tessel_runtime::spawn::EnvFactory {
 public:
  std::expected<std::shared_ptr<const tessel_types::ExecutionEnv>, tessel_types::AgentError> create(
      const std::filesystem::path&) const override {
    return std::make_shared<tessel_types::UnsupportedEnv>();
  }
};

// A plugin carrying the given tools.
class ToolsPlugin final : public tessel_agent::Plugin {
 public:
  explicit ToolsPlugin(tessel_types::ToolList tools) : tools_(std::move(tools)) {}
  std::string_view name() const override { return "test-tools"; }
  void register_tools(tessel_types::ToolList& tools) const override {
    tools.insert(tools.end(), tools_.begin(), tools_.end());
  }

 private:
  tessel_types::ToolList tools_;
};

struct SpawnKit {
  tessel_runtime_sandbox_os::TestDir dir;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<MessageBus> bus = [] {
    auto made = tessel_runtime::spawn::message_bus_pair();
    made->register_agent("Main", AgentEntry::parent());
    return made;
  }();
  tessel_types::ToolList child_tools;

  std::filesystem::path sessions_dir() const { return dir.path() / "step" / "sub-agents"; }

  // With the factories set; the test adds what else it needs.
  HarnessSubAgentSpawner spawner() const {
    auto tools = child_tools;
    return HarnessSubAgentSpawner("child-model", provider, sessions_dir(), bus,
                                  [tools](const std::filesystem::path&, const std::shared_ptr<MessageBus>&,
                                          const std::string&) { return std::make_shared<ToolsPlugin>(tools); })
        .env_factory(std::make_shared<UnsupportedEnvFactory>())
        .session_factory(std::make_shared<tessel_runtime::spawn::JsonlSessionFactory>());
  }

  // Cancels every child and waits until each completion was handed on.
  ~SpawnKit() {
    bus->cancel_all_subagents();
    eventually([&] { return bus->in_flight == 0; });
  }
};

// A request's messages as "user:<text>", "result:<text>", "assistant" or "system".
inline std::vector<std::string> request_texts(const vantor::ChatRequest& request) {
  auto first_text = [](const std::vector<vantor::RequestContent>& content) {
    for (const auto& part : content) {
      if (const auto* text = std::get_if<vantor::RequestContent::Text>(&part.value)) return text->text;
    }
    return std::string();
  };
  std::vector<std::string> texts;
  for (const auto& message : request.messages) {
    texts.push_back(std::visit(platform::Overloaded{
                                   [&](const vantor::Message::User& m) { return "user:" + first_text(m.content); },
                                   [&](const vantor::Message::ToolResult& m) { return "result:" + first_text(m.content); },
                                   [](const vantor::Message::Assistant&) { return std::string("assistant"); },
                                   [](const vantor::Message::System&) { return std::string("system"); },
                               },
                               message.value));
  }
  return texts;
}

// The next event on the bus's channel, waited for.
inline std::string next_event(MessageBus& bus) {
  auto guard = bus.take_event_rx();
  if (!guard) return "no receiver";
  return describe(guard->recv({}, platform::deadline_after(std::chrono::seconds(20))));
}

}  // namespace spawn_test
