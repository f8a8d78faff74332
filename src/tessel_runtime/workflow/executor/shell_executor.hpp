#pragma once
// Runs one allowlisted command with quoted arguments through the step environment's shell and
// returns {"args","command","exit_code","stderr","stderr_truncated","stdout","stdout_truncated"}
// as the step's structured value (each stream capped at `max_output_bytes`).
//
// Step config: "command" (one allowlisted word), "args" (strings), "env" (string values; keys that
// would change which program runs or load code into the shell are refused), "cwd" (relative,
// below the environment's working directory), "output_truncation" ("head", "tail", "head_tail"),
// "timeout_ms" (a non-negative integer; anything else means the default time-out).
//
// The environment decides how a non-zero exit comes back. The local environment reports it as a
// failure, so the step fails with "shell command failed: exit {}" and its output is dropped; with
// it "exit_code" is always 0. A cancelled or timed-out command is stopped by the environment.

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "tessel_runtime/workflow/executor/shell_checks.hpp"
#include "tessel_runtime/workflow/executor/step_executor.hpp"

namespace tessel_runtime::workflow::executor {

class ShellExecutor final : public StepExecutor {
 public:
  // Exactly these commands, compared byte for byte (nothing trimmed or folded); 64 KiB per
  // stream, 30 seconds.
  explicit ShellExecutor(const std::vector<std::string>& commands);

  ExecutorResult<StepResult> execute(const ExecutorCtx& ctx) const override;

  std::set<std::string> allowed_commands;
  std::size_t max_output_bytes = 65536;
  std::chrono::nanoseconds default_timeout = std::chrono::seconds(30);
};

}  // namespace tessel_runtime::workflow::executor
