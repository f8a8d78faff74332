// Shell commands of the local environment: "sh" "-c" <command>, both pipes read on the calling
// thread, output optionally streamed as whole UTF-8 characters, with a deadline and the
// caller's cancellation token.

#include "platform/process.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/shell_stream.hpp"

namespace tessel_runtime_sandbox_os {

using tessel_types::EnvError;
using tessel_types::EnvResult;
using tessel_types::IoError;
using tessel_types::ShellOutput;

EnvResult<ShellOutput> OsEnv::execute_shell(std::string_view command, tessel_types::ShellOptions options) const {
  if (options.cancel.is_cancelled()) {
    return std::unexpected(EnvError::Aborted{});
  }
  platform::process::ChildCommand child;
  child.argv = {"sh", "-c", std::string(command)};
  child.cwd = (options.cwd ? *options.cwd : working_dir_).native();
  child.cwd_directory = options.cwd_directory ? options.cwd_directory->get() : -1;
  child.env = std::move(options.env);

  ShellStream out(options.on_stdout ? &options.on_stdout : nullptr);
  ShellStream err(options.on_stderr ? &options.on_stderr : nullptr);
  platform::process::Interrupt interrupt;
  platform::process::RunOptions run;
  run.timeout = options.timeout;
  run.interrupt = &interrupt;
  run.on_stdout = [&out](std::string_view bytes) { out.take(bytes); };
  run.on_stderr = [&err](std::string_view bytes) { err.take(bytes); };

  // Declared after the interrupt so that it is removed first: a cancellation running on another
  // thread is waited for before the interrupt goes away.
  platform::CancelRegistration wake = options.cancel.on_cancel([&interrupt] { interrupt.raise(); });
  auto outcome = platform::process::run_child(child, run);
  wake.reset();

  if (!outcome) {
    const auto& failure = outcome.error();
    IoError error = failure.detail.empty() ? IoError::from_code(failure.code) : IoError::with_message(failure.detail);
    return std::unexpected(EnvError::Io{std::move(error)});
  }
  switch (outcome->end) {
    case platform::process::RunEnd::Interrupted:
      // Not by the caller's token: by the program's exit (platform::process::end_children). The
      // process is ending, and that is no outcome of the command for the caller to act on (a
      // task to record as failed, a model to tell): the call returns once the caller gives up.
      if (!options.cancel.is_cancelled()) {
        [[maybe_unused]] const auto waited = options.cancel.wait_until(platform::kNoDeadline);
      }
      return std::unexpected(EnvError::Aborted{});
    case platform::process::RunEnd::TimedOut:
      // Whatever was read is dropped; the flag, not the text, tells callers it was a time-out.
      return std::unexpected(EnvError::ShellFailed{-1, "", "timeout", true});
    case platform::process::RunEnd::Exited:
      break;
  }
  out.finish();
  err.finish();
  if (outcome->wait_status == 0) {
    return shell_output(out, err);
  }
  return std::unexpected(
      EnvError::ShellFailed{platform::process::exit_code_of(outcome->wait_status), out.text(), err.text()});
}

}  // namespace tessel_runtime_sandbox_os
