#include "tessel_runtime_tools/write_tool.hpp"

#include <string>

#include "tessel_runtime_sandbox_os/path.hpp"
#include "tessel_runtime_tools/path_resolution.hpp"
#include "tessel_runtime_tools/tool_support.hpp"

namespace tessel_runtime_tools {

using platform::json::Value;
using tessel_runtime_sandbox_os::component_key;
using tessel_runtime_sandbox_os::parent_of;

WriteTool::WriteTool(SharedSnapshotStore store) : store_(std::move(store)) {}

std::string_view WriteTool::name() const { return "write"; }

std::string_view WriteTool::description() const {
  return "Overwrite a file with the given content, creating parent directories as needed.";
}

namespace {

// Never destroyed: threads may still read it while the process exits. Made as the program loads,
// not by the first call: a child forked while another thread made it would wait for ever at its
// own first call.
const Value& kParametersSchema = *new Value{
    {"type", "object"},
    {"required", Value::array({"path", "content"})},
    {"properties",
     {{"path",
       {{"type", "string"},
        {"description", "Path to the file to write (relative to the working dir or absolute)."}}},
      {"content", {{"type", "string"}, {"description", "The full new content to write to the file."}}}}},
};

}  // namespace

const Value& WriteTool::parameters_schema() const { return kParametersSchema; }

tessel_types::ToolOutcome WriteTool::execute(Value args, const tessel_types::ToolContext& context) const {
  const auto path = string_argument(args, "path");
  if (!path) return missing_string_field("path");
  const auto content = string_argument(args, "content");
  if (!content) return missing_string_field("content");
  const tessel_types::ExecutionEnv& env = *context.env;
  const ToolPath target = resolve_tool_path(env, *path);

  // The working directory itself is left alone; any other parent is made with its ancestors. The
  // environment gets the parent of the path it is handed, which it resolves to the parent shown.
  const auto parent = parent_of(target.resolved);
  const auto parent_for_env = parent_of(target.for_env);
  if (parent && !parent->empty() && component_key(*parent) != component_key(env.working_dir()) && parent_for_env &&
      !parent_for_env->empty()) {
    if (auto made = env.create_dir(*parent_for_env, true, context.cancel); !made) {
      return std::unexpected(execution_failed(made.error()));
    }
  }
  if (auto written = env.write_file(target.for_env, *content, context.cancel); !written) {
    return std::unexpected(execution_failed(written.error()));
  }
  if (store_) store_->invalidate(target.resolved);

  const std::string shown = target.resolved.native();
  return text_result("Wrote " + std::to_string(content->size()) + " bytes to " + shown,
                     Value{{"path", shown}, {"bytes", content->size()}});
}

}  // namespace tessel_runtime_tools
