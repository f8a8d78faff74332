#pragma once
// Engines over scripted parts: executors whose answer the test writes, an environment factory
// that hands out one environment (or fails), judges that answer from a script, and small
// workflows of executor steps.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tessel_runtime/lifecycle/task_store.hpp"
#include "tessel_runtime/spawn/factories.hpp"
#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_runtime/workflow/executor/shell_executor.hpp"
#include "tessel_runtime/workflow/executor/step_executor.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"

namespace tessel_runtime::workflow::testing_support {

namespace json = platform::json;

// Answers each call through `answer`; counts the calls and keeps the token of the latest.
class ScriptedExecutor final : public executor::StepExecutor {
 public:
  using Answer = std::function<executor::ExecutorResult<StepResult>(const executor::ExecutorCtx&)>;
  explicit ScriptedExecutor(Answer answer) : answer_(std::move(answer)) {}

  executor::ExecutorResult<StepResult> execute(const executor::ExecutorCtx& ctx) const override {
    {
      std::lock_guard lock(mutex_);
      last_token_ = ctx.cancel;
    }
    ++calls;
    return answer_(ctx);
  }

  platform::CancellationToken last_token() const {
    std::lock_guard lock(mutex_);
    return last_token_.value_or(platform::CancellationToken());
  }

  mutable std::atomic<int> calls = 0;

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  mutable std::optional<platform::CancellationToken> last_token_;
};

inline executor::ExecutorResult<StepResult> fail_with(std::string text) {
  return std::unexpected(executor::ExecutorError(executor::ExecutorError::Message{std::move(text)}));
}

// Hands out one environment to every caller, or fails every call.
class FixedEnvFactory final : public spawn::EnvFactory {
 public:
  explicit FixedEnvFactory(std::shared_ptr<const tessel_types::ExecutionEnv> env) : env_(std::move(env)) {}
  explicit FixedEnvFactory(std::string failure) : failure_(std::move(failure)) {}

  std::expected<std::shared_ptr<const tessel_types::ExecutionEnv>, tessel_types::AgentError> create(
      const std::filesystem::path&) const override {
    if (failure_) return std::unexpected(tessel_types::AgentError(tessel_types::AgentError::Internal{*failure_}));
    return env_;
  }

 private:
  std::shared_ptr<const tessel_types::ExecutionEnv> env_;
  std::optional<std::string> failure_;
};

// Decides from a script, or with Abort "script done" once the script is used up; records what it
// was shown, and calls `on_decide` (when set) at the moment it decides.
class ScriptedJudge final : public StepTransitionJudge {
 public:
  explicit ScriptedJudge(std::vector<Transition> script = {}, bool noop = false)
      : script_(std::move(script)), noop_(noop) {}

  Transition decide(const JudgeContext& context) override {
    std::lock_guard lock(mutex_);
    seen_steps.push_back(context.step.id());
    if (on_decide) on_decide(context);
    if (next_ < script_.size()) return script_[next_++];
    return Transition{Transition::Abort{"script done"}};
  }
  bool is_noop() const override { return noop_; }

  std::vector<std::string> seen_steps;
  std::function<void(const JudgeContext&)> on_decide;

 private:
  std::mutex mutex_;
  std::vector<Transition> script_;
  std::size_t next_ = 0;
  bool noop_;
};

// A store in a directory whose state saves first pass through `before_save`, which may fail the
// save or act at that moment. The engine saves one state at a time, so the hook needs no lock.
class HookedStore final : public lifecycle::TaskStore {
 public:
  using Hook = std::function<lifecycle::StoreResult<void>(const WorkflowState&)>;
  using R = lifecycle::StoreResult<void>;
  HookedStore(std::filesystem::path root, Hook before_save) : inner_(std::move(root)), before_save_(std::move(before_save)) {}

  lifecycle::StoreResult<std::optional<WorkflowState>> load_workflow_state(const lifecycle::TaskId& t) override {
    return inner_.load_workflow_state(t);
  }
  R save_workflow_state(const lifecycle::TaskId& t, const WorkflowState& s) override {
    if (auto hooked = before_save_(s); !hooked) return hooked;
    return inner_.save_workflow_state(t, s);
  }
  lifecycle::StoreResult<std::optional<Workflow>> load_workflow(const lifecycle::TaskId& t) override {
    return inner_.load_workflow(t);
  }
  R save_workflow(const lifecycle::TaskId& t, const Workflow& w) override { return inner_.save_workflow(t, w); }
  lifecycle::StoreResult<std::vector<lifecycle::Checkpoint>> list_checkpoints(const lifecycle::TaskId& t) override {
    return inner_.list_checkpoints(t);
  }
  lifecycle::StoreResult<std::uint64_t> save_checkpoint(const lifecycle::TaskId& t,
                                                        const lifecycle::Checkpoint& c) override {
    return inner_.save_checkpoint(t, c);
  }
  lifecycle::StoreResult<std::optional<lifecycle::EventWaitRecord>> load_event_wait(const lifecycle::TaskId& t) override {
    return inner_.load_event_wait(t);
  }
  R save_event_wait(const lifecycle::TaskId& t, const json::Value& d) override { return inner_.save_event_wait(t, d); }
  R clear_event_wait(const lifecycle::TaskId& t) override { return inner_.clear_event_wait(t); }
  R remove(const lifecycle::TaskId& t) override { return inner_.remove(t); }
  lifecycle::StoreResult<std::vector<lifecycle::TaskSummary>> list_tasks() override { return inner_.list_tasks(); }
  lifecycle::StoreResult<lifecycle::StoredTaskHold> take_hold(const lifecycle::TaskId& t,
                                                               const lifecycle::HoldRequest& r) override {
    return inner_.take_hold(t, r);
  }
  lifecycle::StoreResult<lifecycle::StoredTaskHold> hold_admitted_run(const lifecycle::TaskId& t,
                                                                       const lifecycle::HoldRequest& r,
                                                                       lifecycle::RunHold h) override {
    return inner_.hold_admitted_run(t, r, std::move(h));
  }
  lifecycle::StoreResult<lifecycle::HoldCheck> confirm_hold(const lifecycle::TaskId& t, lifecycle::RunHold& h) override {
    return inner_.confirm_hold(t, h);
  }

 private:
  lifecycle::JsonlTaskStore inner_;
  Hook before_save_;
};

inline Step executor_step(std::string id, std::string executor_name = "scripted",
                          std::optional<StepExecutionPolicy> policy = std::nullopt,
                          std::optional<json::Value> config = std::nullopt) {
  return Step{Step::Executor{.id = id, .name = "Step " + id, .executor_name = std::move(executor_name),
                             .config = std::move(config), .policy = std::move(policy)}};
}

inline Workflow workflow_of(std::vector<Step> steps, std::vector<Edge> edges = {}) {
  Workflow workflow;
  workflow.entry_step = steps.empty() ? "" : steps.front().id();
  workflow.steps = std::move(steps);
  workflow.edges = std::move(edges);
  return workflow;
}

inline WorkflowEngineConfig config_with(std::shared_ptr<const spawn::EnvFactory> env_factory) {
  WorkflowEngineConfig config;
  config.model = "test-model";
  config.env_factory = std::move(env_factory);
  config.session_base_dir = "sessions";
  return config;
}

inline WorkflowEngineConfig default_config() {
  return config_with(std::make_shared<FixedEnvFactory>(std::make_shared<tessel_types::UnsupportedEnv>()));
}

// A shared engine over the workflow with `executor` registered as "scripted".
inline std::shared_ptr<WorkflowEngine> shared_engine(Workflow workflow, std::shared_ptr<ScriptedExecutor> executor,
                                                     JudgeHandle judge = std::make_shared<ScriptedJudge>(),
                                                     WorkflowEngineConfig config = default_config()) {
  auto engine = WorkflowEngine::create(std::move(workflow), std::move(config), std::move(judge));
  if (!engine) throw std::runtime_error(engine.error().to_string());
  return std::make_shared<WorkflowEngine>(std::move(*engine).with_executor("scripted", std::move(executor)));
}

// One shell step "a" on the local machine that writes its process group into `dir`/group and then
// waits on a sleeping child for 30 s; for checking that an abandoned step leaves no process.
inline std::shared_ptr<WorkflowEngine> sleeping_shell_engine(const std::filesystem::path& dir,
                                                             std::optional<StepExecutionPolicy> policy) {
  const std::string script = "cut -d' ' -f5 /proc/$$/stat > " + (dir / "group").string() + "; sleep 30 & wait";
  auto config = config_with(std::make_shared<FixedEnvFactory>(std::make_shared<tessel_runtime_sandbox_os::OsEnv>(dir)));
  auto engine = WorkflowEngine::create(
      workflow_of({executor_step("a", "shell", std::move(policy),
                                 json::Value{{"command", "sh"}, {"args", {"-c", script}}})}),
      std::move(config), std::make_shared<ScriptedJudge>());
  if (!engine) throw std::runtime_error(engine.error().to_string());
  return std::make_shared<WorkflowEngine>(std::move(*engine).with_executor(
      "shell", std::make_shared<executor::ShellExecutor>(std::vector<std::string>{"sh"})));
}

// As `shared_engine`, built around the workflow without validating it, as a restored task is
// before validation: for settings validation would refuse.
inline std::shared_ptr<WorkflowEngine> unvalidated_engine(Workflow workflow,
                                                          std::shared_ptr<ScriptedExecutor> executor,
                                                          WorkflowEngineConfig config = default_config()) {
  WorkflowState state = WorkflowState::fresh(workflow.entry_step);
  return std::make_shared<WorkflowEngine>(
      WorkflowEngine::from_parts_with_state(std::move(workflow), std::move(config), std::make_shared<ScriptedJudge>(),
                                            nullptr, lifecycle::new_task_id(), std::move(state))
          .with_executor("scripted", std::move(executor)));
}

}  // namespace tessel_runtime::workflow::testing_support
