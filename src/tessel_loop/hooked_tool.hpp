#pragma once
// HookedTool: the wrapper the harness puts around every tool of a run so that the before- and
// after-tool-call hooks (in the harness, their composites) run inside each call.
//
// It reports the wrapped tool's name, level, description, schema and execution mode; its label is
// the wrapped tool's name and `prepare_arguments` returns the arguments unchanged (the wrapped
// tool's own label and preparation are not consulted). `execute`:
//   1. asks the before hook: Allow runs the given arguments, Modify runs the hook's arguments,
//      Deny returns the hook's result at once as a successful outcome (the tool does not run and
//      the after hook is not asked);
//   2. runs the wrapped tool with the same context;
//   3. asks the after hook with the arguments that ran and the outcome: Passthrough keeps the
//      outcome; Patch replaces the parts it gives (content, details, terminate) of a successful
//      result, and is dropped when the tool failed.
// The wrapper adds no failure of its own.

#include <memory>

#include "tessel_types/hooks.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_loop {

class HookedTool final : public tessel_types::Tool {
 public:
  // Either hook may be null (not asked). `tool` must not be null.
  HookedTool(std::shared_ptr<tessel_types::Tool> tool, std::shared_ptr<tessel_types::BeforeToolCallHook> before,
             std::shared_ptr<tessel_types::AfterToolCallHook> after);

  std::string_view name() const override { return tool_->name(); }
  tessel_types::ToolLevel level() const override { return tool_->level(); }
  std::string_view label() const override { return tool_->name(); }
  std::string_view description() const override { return tool_->description(); }
  const platform::json::Value& parameters_schema() const override { return tool_->parameters_schema(); }
  tessel_types::ToolExecutionMode execution_mode() const override { return tool_->execution_mode(); }
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  std::shared_ptr<tessel_types::Tool> tool_;
  std::shared_ptr<tessel_types::BeforeToolCallHook> before_;
  std::shared_ptr<tessel_types::AfterToolCallHook> after_;
};

}  // namespace tessel_loop
