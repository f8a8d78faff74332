#include "tessel_runtime_tools/bash_tool.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "tessel_runtime_tools/path_resolution.hpp"
#include "tessel_runtime_tools/tool_support.hpp"

namespace tessel_runtime_tools {

using platform::json::Value;
using tessel_types::EnvError;
using tessel_types::ToolError;

namespace {

constexpr std::int64_t kDefaultTimeoutSeconds = 300;
constexpr std::int64_t kMaxTimeoutSeconds = 3600;

// 300 unless a non-negative JSON integer is given, which is held to 1..3600.
std::int64_t timeout_seconds(const Value& args) {
  auto seconds = non_negative_integer_argument(args, "timeout");
  if (!seconds) return kDefaultTimeoutSeconds;
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(*seconds, 1, kMaxTimeoutSeconds));
}

// The members of "env" whose values are strings, in ascending order of the names.
std::vector<std::pair<std::string, std::string>> environment_pairs(const Value& args) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto found = args.find("env");
  if (found == args.end() || !found->is_object()) return pairs;
  for (const auto& [name, value] : found->items()) {
    if (value.is_string()) pairs.emplace_back(name, value.get<std::string>());
  }
  return pairs;
}

// Standard output, then standard error, then the exit line for a non-zero code, each on its own
// line; "(no output)" when a successful command printed nothing.
std::string result_text(std::string_view out, std::string_view err, std::int32_t exit_code) {
  std::string text(out);
  if (!err.empty()) {
    if (!text.empty()) text += '\n';
    text += err;
  }
  if (exit_code != 0) {
    if (!text.empty()) text += '\n';
    text += "Command exited with code " + std::to_string(exit_code);
  }
  if (text.empty()) text = "(no output)";
  return text;
}

tessel_types::ToolResult command_result(std::string_view out, std::string_view err, std::int32_t exit_code) {
  return text_result(result_text(out, err, exit_code), Value{{"exit_code", exit_code}});
}

}  // namespace

std::string_view BashTool::name() const { return "bash"; }

std::string_view BashTool::description() const { return "Execute a shell command and return its merged stdout/stderr output."; }

namespace {

// Never destroyed: threads may still read it while the process exits. Made as the program loads,
// not by the first call: a child forked while another thread made it would wait for ever at its
// own first call.
const Value& kParametersSchema = *new Value{
    {"type", "object"},
    {"required", Value::array({"command"})},
    {"properties",
     {{"command", {{"type", "string"}, {"description", "The shell command to execute."}}},
      {"cwd",
       {{"type", "string"},
        {"description", "Working directory for the command (relative to the env working dir or absolute)."}}},
      {"timeout",
       {{"type", "integer"},
        {"description", "Timeout in seconds (1..3600). Defaults to 300."},
        {"minimum", 1},
        {"maximum", 3600},
        {"default", 300}}},
      {"env",
       {{"type", "object"},
        {"description", "Additional environment variables (string to string) to inject."},
        {"additionalProperties", {{"type", "string"}}}}}}},
};

}  // namespace

const Value& BashTool::parameters_schema() const { return kParametersSchema; }

tessel_types::ToolOutcome BashTool::execute(Value args, const tessel_types::ToolContext& context) const {
  const auto command = string_argument(args, "command");
  if (!command) return missing_string_field("command");
  const tessel_types::ExecutionEnv& env = *context.env;

  tessel_types::ShellOptions options;
  options.env = environment_pairs(args);
  options.timeout = std::chrono::seconds(timeout_seconds(args));
  options.cancel = context.cancel;
  // The shell takes its working directory as given, so the resolved text is the one to hand it.
  if (auto cwd = string_argument(args, "cwd")) {
    options.cwd = resolve_path(env.working_dir(), *cwd);
  }

  auto outcome = env.execute_shell(*command, std::move(options));
  if (outcome) {
    return command_result(outcome->stdout_text, outcome->stderr_text, outcome->exit_code);
  }
  const EnvError& error = outcome.error();
  if (const auto* failed = std::get_if<EnvError::ShellFailed>(&error.value)) {
    if (!failed->timed_out) {
      return command_result(failed->stdout_text, failed->stderr_text, failed->exit_code);
    }
    std::string text = "command timed out";
    if (!failed->stdout_text.empty()) text += "; stdout: " + failed->stdout_text;
    text += "; stderr: " + failed->stderr_text;
    return std::unexpected(ToolError::ExecutionFailed{std::move(text)});
  }
  if (std::holds_alternative<EnvError::Aborted>(error.value)) {
    return std::unexpected(ToolError::Aborted{});
  }
  return std::unexpected(execution_failed(error));
}

}  // namespace tessel_runtime_tools
