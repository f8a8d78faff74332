/*
 * Works out, from the environment's working directory, the two forms of a path argument that a
 * tool needs.
 */
#include "tessel_runtime_tools/path_resolution.hpp"

#include "tessel_runtime_sandbox_os/path.hpp"
#include "tessel_types/env.hpp"

namespace tessel_runtime_tools {

std::filesystem::path resolve_path(const std::filesystem::path& working_dir, std::string_view path) {
  return tessel_runtime_sandbox_os::join_onto(working_dir, std::filesystem::path(path));
}

ToolPath resolve_tool_path(const tessel_types::ExecutionEnv& env, std::string_view path) {
  std::filesystem::path resolved = resolve_path(env.working_dir(), path);
  // Under "/w", "a.txt" gives "/w/a.txt" for both members; under "rel", resolved is "rel/a.txt"
  // while for_env stays "a.txt".
  std::filesystem::path for_env = resolved.is_absolute() ? resolved : std::filesystem::path(path);
  return ToolPath{std::move(resolved), std::move(for_env)};
}

}  // namespace tessel_runtime_tools
