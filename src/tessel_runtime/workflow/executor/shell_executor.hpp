#pragma once
// Runs one allowlisted command with quoted arguments through the step environment's shell and
// returns {"args","command","exit_code","stderr","stderr_truncated","stdout","stdout_truncated"}
// as the step's structured value (each stream capped at `max_output_bytes`; past what the
// environment keeps of a stream, the kept part is cut and a note counts the rest).
//
// Only the program word is checked: an allowed program whose arguments start other programs
// ("find" with "-exec", "env") runs them.
//
// Step config: "command" (one allowlisted word), "args" (strings), "env" (string values; keys that
// would change which program runs, load code or set the shell's options are refused), "cwd"
// (relative, and its real path below the environment's working directory's), "output_truncation"
// ("head", "tail", "head_tail"), "timeout_ms" (a non-negative integer; anything else means the
// default time-out).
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
