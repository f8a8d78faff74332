/*
 * Helpers shared by executors: they find a step's config and its members without copying, and wrap
 * a JSON value as a step result.
 */
#include "tessel_runtime/workflow/executor/step_executor.hpp"

#include "platform/json/json.hpp"

namespace tessel_runtime::workflow::executor {

const platform::json::Value* ExecutorCtx::step_config() const {
  const auto* executor_step = std::get_if<Step::Executor>(&step.value);
  return executor_step != nullptr && executor_step->config ? &*executor_step->config : nullptr;
}

const platform::json::Value* config_member(const platform::json::Value& config, const char* key) {
  // The pointer leads into `config` itself, so it must not outlive it.
  const auto found = config.find(key);
  return found == config.end() ? nullptr : &*found;
}

StepResult executor_result(platform::json::Value structured) {
  StepResult result;
  // The text is made first, because the next line moves `structured` away.
  result.output = platform::json::to_text(structured);
  result.structured = std::move(structured);
  return result;
}

}  // namespace tessel_runtime::workflow::executor

