#pragma once
// The model-facing "bash" tool: runs one command line through the shell of the call's
// environment and returns its standard output and standard error as one text, with the exit code
// in the details. A command that fails is a successful call whose text ends with the exit line;
// only a time-out, a cancellation or an environment that cannot run commands fail the call.

#include "tessel_types/tool.hpp"

namespace tessel_runtime_tools {

class BashTool final : public tessel_types::Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;
};

}  // namespace tessel_runtime_tools
