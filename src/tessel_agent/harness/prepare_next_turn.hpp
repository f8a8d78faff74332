#pragma once
// The pieces of a run's loop configuration: the wrapping of tools in the run's tool-call hooks,
// and the prepare-next-turn hook that the harness always installs.

#include <memory>
#include <mutex>
#include <vector>

#include "tessel_agent/harness/state.hpp"
#include "tessel_types/hooks.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_agent {

// Wraps tools in the run's one before-tool-call and one after-tool-call composite (either may be
// absent; tools are wrapped all the same). A tool this wrapper made already is passed through, so
// every tool of a run, however it came into the run, passes the same hooks exactly once.
class RunToolWrapper {
 public:
  RunToolWrapper(std::shared_ptr<tessel_types::BeforeToolCallHook> before,
                 std::shared_ptr<tessel_types::AfterToolCallHook> after)
      : before_(std::move(before)), after_(std::move(after)) {}

  tessel_types::ToolList wrap(const tessel_types::ToolList& tools);

 private:
  std::shared_ptr<tessel_types::BeforeToolCallHook> before_;
  std::shared_ptr<tessel_types::AfterToolCallHook> after_;
  std::mutex mutex_;
  // Every wrapper made, kept alive so that a pointer seen here is never a reused address.
  std::vector<std::shared_ptr<tessel_types::Tool>> made_;
};

// Before every further turn, restates the harness's current model, tools, response format,
// temperature, thinking level and active-tool subset, beneath what the registered
// prepare-next-turn hooks answer. Tools in the answer are wrapped in the run's tool-call hooks,
// so a list set during the run (by `set_tools` or a directive) cannot skip approval rules.
class DefaultPrepareNextTurn final : public tessel_types::PrepareNextTurnHook {
 public:
  DefaultPrepareNextTurn(SharedInner inner, std::shared_ptr<tessel_types::PrepareNextTurnHook> user_hook,
                         std::shared_ptr<RunToolWrapper> tools)
      : inner_(std::move(inner)), user_hook_(std::move(user_hook)), tools_(std::move(tools)) {}

  std::expected<tessel_types::NextTurnDirective, tessel_types::AgentError> prepare(
      const tessel_types::PrepareNextTurnContext& context) override;

 private:
  SharedInner inner_;
  std::shared_ptr<tessel_types::PrepareNextTurnHook> user_hook_;
  std::shared_ptr<RunToolWrapper> tools_;
};

}  // namespace tessel_agent
