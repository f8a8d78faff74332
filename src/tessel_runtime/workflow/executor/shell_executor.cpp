/*
 * Turns a step's JSON config into one shell command line, runs it through the step's environment
 * and packs the outcome into a JSON record. Control runs straight down: each config member is
 * checked in turn and the first failure returns at once, so nothing has run when a config is
 * refused. Only then are the options filled, the command run and each output stream cut to the
 * cap. The call changes no member of the executor.
 */
#include "tessel_runtime/workflow/executor/shell_executor.hpp"

#include <limits>
#include <memory>

namespace tessel_runtime::workflow::executor {

namespace {

using platform::json::Value;

// A non-negative integer number of milliseconds; anything else means the default.
std::chrono::nanoseconds timeout_of(const Value* value, std::chrono::nanoseconds fallback) {
  if (value == nullptr || !value->is_number_integer()) return fallback;
  // The sign must be tested before the unsigned read below: -1 read as unsigned would become a
  // huge time-out instead of the default. Zero passes and gives a time-out of zero, not the
  // default.
  if (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() < 0) return fallback;
  const auto millis = value->get<std::uint64_t>();
  constexpr auto kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  // The result counts nanoseconds in 64 signed bits, so at most 9223372036854 ms fit. One more
  // would overflow when multiplied by 1000000, so it becomes the longest duration instead.
  if (millis > kMaxMillis) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

}  // namespace

ShellExecutor::ShellExecutor(const std::vector<std::string>& commands) : allowed_commands(commands.begin(), commands.end()) {}

ExecutorResult<StepResult> ShellExecutor::execute(const ExecutorCtx& ctx) const {
  const Value* config = ctx.step_config();
  if (config == nullptr) return executor_failure("shell config is required");
  if (!config->is_object()) return executor_failure("shell config must be an object");

  const Value* command_value = config_member(*config, "command");
  if (command_value == nullptr || !command_value->is_string() || command_value->get_ref<const std::string&>().empty()) {
    return executor_failure("shell config 'command' must be a non-empty string");
  }
  const std::string& command = command_value->get_ref<const std::string&>();
  // This comes before the allowlist lookup, so an entry with a space in it, such as "git status",
  // is refused even when it is listed. The command goes into the shell line unquoted and relies on
  // this test.
  if (has_unsafe_command_characters(command)) return executor_failure("shell command contains unsafe characters");
  if (!allowed_commands.contains(command)) return executor_failure("shell command '" + command + "' is not allowlisted");

  auto args = parse_string_array(config_member(*config, "args"), "args");
  if (!args) return std::unexpected(std::move(args.error()));
  for (const std::string& arg : *args) {
    if (has_unsafe_control_characters(arg)) return executor_failure("shell argument contains unsafe control characters");
  }
  auto env_pairs = parse_env_entries(config_member(*config, "env"));
  if (!env_pairs) return std::unexpected(std::move(env_pairs.error()));
  auto cwd = parse_shell_cwd(config_member(*config, "cwd"), ctx.env->working_dir());
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  auto strategy = parse_truncation_strategy(config_member(*config, "output_truncation"));
  if (!strategy) return std::unexpected(std::move(strategy.error()));

  tessel_types::ShellOptions options;
  options.env = std::move(*env_pairs);
  options.timeout = timeout_of(config_member(*config, "timeout_ms"), default_timeout);
  options.cancel = ctx.cancel;
  // The outer result holds a failure, handled above; the inner optional is empty when no directory
  // was asked for, and the options then keep their own default.
  if (*cwd) {
    if ((*cwd)->unopened) {
      // What the environment would have said of a directory it could not start the command in.
      return std::unexpected(ExecutorError::wrap(
          tessel_types::EnvError(tessel_types::EnvError::Io{tessel_types::IoError::from_code((*cwd)->unopened)})));
    }
    options.cwd = std::move((*cwd)->path);
    // Shared ownership keeps the directory open for as long as a copy of the options holds it. For
    // a path with NUL the pointer is set but holds no open directory.
    options.cwd_directory = std::make_shared<const platform::UniqueFd>(std::move((*cwd)->directory));
  }
  // With command "ls" and the one argument "a b" the line reads ls 'a b'.
  auto ran = ctx.env->execute_shell(build_shell_command(command, *args), std::move(options));
  if (!ran) return std::unexpected(ExecutorError::wrap(std::move(ran.error())));

  // The cap applies to each stream separately, so with 65536 the two texts may reach 131072 bytes
  // together.
  Truncated out = truncate_output(ran->stdout_text, ran->stdout_cut, ran->stdout_bytes, max_output_bytes, *strategy);
  Truncated err = truncate_output(ran->stderr_text, ran->stderr_cut, ran->stderr_bytes, max_output_bytes, *strategy);
  Value record = Value::object();
  record["command"] = command;
  record["args"] = *args;
  record["exit_code"] = ran->exit_code;
  record["stdout"] = std::move(out.text);
  record["stdout_truncated"] = out.truncated;
  record["stderr"] = std::move(err.text);
  record["stderr_truncated"] = err.truncated;
  return executor_result(std::move(record));
}

}  // namespace tessel_runtime::workflow::executor
