#pragma once
// Engines whose LLM steps run on a scripted provider, with on-disk sessions in a scratch
// directory, and readers of what the model was sent.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/overloaded.hpp"
#include "tessel_loop/scripted_provider.hpp"
#include "tessel_runtime/spawn/factories.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/engine/engine_fixture.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace tessel_runtime::workflow::testing_support {

using tessel_loop::testing::ScriptedProvider;

inline Step llm_step(std::string id, std::vector<std::string> allowed_tools = {}, bool structured = false) {
  return Step{Step::Llm{.id = id, .name = "Step " + id, .prompt = "Do it", .allowed_tools = std::move(allowed_tools),
                        .structured = structured, .policy = std::nullopt}};
}

struct LlmKit {
  tessel_runtime_sandbox_os::TestDir dir;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();

  std::filesystem::path base_dir() const { return dir.path() / "sessions"; }

  WorkflowEngineConfig config() const {
    WorkflowEngineConfig config = default_config();
    config.model = "m";
    config.provider = provider;
    config.session_factory = std::make_shared<spawn::JsonlSessionFactory>();
    config.session_base_dir = base_dir();
    return config;
  }

  // The attempt's session directory of the engine's task.
  std::filesystem::path step_dir(const WorkflowEngine& engine, const std::string& name) const {
    return base_dir() / engine.task_id().value / name;
  }
};

// Configured by `configure` while held alone, then shared.
template <typename Configure>
std::shared_ptr<WorkflowEngine> llm_engine(Workflow workflow, WorkflowEngineConfig config, Configure&& configure) {
  auto engine = WorkflowEngine::create(std::move(workflow), std::move(config), std::make_shared<ScriptedJudge>());
  if (!engine) throw std::runtime_error(engine.error().to_string());
  return std::make_shared<WorkflowEngine>(configure(std::move(*engine)));
}

inline std::shared_ptr<WorkflowEngine> llm_engine(Workflow workflow, WorkflowEngineConfig config) {
  return llm_engine(std::move(workflow), std::move(config), [](WorkflowEngine engine) { return engine; });
}

// The texts of the tool results a request carries, in order.
inline std::vector<std::string> tool_result_texts(const vantor::ChatRequest& request) {
  std::vector<std::string> texts;
  for (const auto& message : request.messages) {
    const auto* result = std::get_if<vantor::Message::ToolResult>(&message.value);
    if (result == nullptr) continue;
    std::string text;
    for (const auto& part : result->content) {
      if (const auto* piece = std::get_if<vantor::RequestContent::Text>(&part.value)) text += piece->text;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// The user texts of a request, joined.
inline std::string user_text(const vantor::ChatRequest& request) {
  std::string text;
  for (const auto& message : request.messages) {
    const auto* user = std::get_if<vantor::Message::User>(&message.value);
    if (user == nullptr) continue;
    for (const auto& part : user->content) {
      if (const auto* piece = std::get_if<vantor::RequestContent::Text>(&part.value)) text += piece->text;
    }
  }
  return text;
}

// Names of the entries of a directory, sorted; none when it does not exist.
inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessel_runtime::workflow::testing_support
