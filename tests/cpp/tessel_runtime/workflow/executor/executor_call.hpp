#pragma once
// Calls an executor the way the engine does for one attempt of an executor step.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/json/json.hpp"
#include "tessel_runtime/workflow/executor/step_executor.hpp"

namespace tessel_runtime::workflow::executor::testing_support {

// An executor step "run" with the given config (JSON text), or with none.
inline Step executor_step(std::optional<std::string> config) {
  Step::Executor step{.id = "run", .name = "Run", .executor_name = "under_test", .config = {}, .policy = {}};
  if (config) step.config = *platform::json::parse(*config);
  return Step{step};
}

// "ok " and the output text, or the failure text.
inline std::string call(const StepExecutor& executor, const Step& step,
                        std::shared_ptr<const tessel_types::ExecutionEnv> env,
                        platform::CancellationToken cancel = {}, const StepResult* prev = nullptr) {
  const ExecutorCtx ctx{step, {}, std::move(env), std::move(cancel), std::make_shared<SharedWorkflowContext>(), prev};
  auto result = executor.execute(ctx);
  return result ? "ok " + result->output : result.error().to_string();
}

}  // namespace tessel_runtime::workflow::executor::testing_support
