#pragma once
// The one path rule of the built-in tools: every path argument is resolved against the working
// directory of the call's environment before the environment is touched, and the result is what
// the tool shows, puts in its details and keys its snapshots by.

#include <filesystem>
#include <string_view>

namespace tessel_types {
class ExecutionEnv;
}

namespace tessel_runtime_tools {

// An absolute path unchanged; any other joined onto the working directory. Nothing else: no
// normalisation of "." or "..", no "~" expansion, no check that the result exists or stays inside
// the working directory.
std::filesystem::path resolve_path(const std::filesystem::path& working_dir, std::string_view path);

// A path argument of a tool call.
struct ToolPath {
  // `resolve_path` of the argument: shown in the output and details, the snapshot key.
  std::filesystem::path resolved;
  // What the environment's operations are given. The environment joins a relative path onto its
  // working directory itself, so handing it `resolved` under a relative working directory would
  // join that directory twice ("rel/rel/a.txt"); it gets the path as the caller wrote it instead,
  // which it resolves once, to `resolved`. An absolute `resolved` is handed over as it is.
  std::filesystem::path for_env;
};

ToolPath resolve_tool_path(const tessel_types::ExecutionEnv& env, std::string_view path);

}  // namespace tessel_runtime_tools
