/*
 * A test builds the environment with one result, passes it to code that runs shell commands, then
 * reads the two public fields to see what was asked. No process is started and the disk is not
 * touched. The result is the same for each call, but the record holds just the latest one, so a
 * test of several commands must look at it between calls. Nothing locks the record, so calls must
 * not overlap across threads.
 */
#pragma once
// An execution environment for tests whose shell records the command line and options it was
// given and answers as scripted; every file operation fails with Other "not scripted".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel_types/env.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using tessel_types::EnvError;
using tessel_types::EnvResult;
using tessel_types::FileInfo;
using tessel_types::ShellOptions;
using tessel_types::ShellOutput;

class ScriptedShellEnv final : public tessel_types::ExecutionEnv {
 public:
  explicit ScriptedShellEnv(EnvResult<ShellOutput> answer) : answer_(std::move(answer)) {}

  // Mutable because the interface makes execute_shell const. Empty until the first call, which
  // looks the same as a call with an empty command line.
  mutable std::string command;
  mutable ShellOptions options;

  const fs::path& working_dir() const override { return working_dir_; }
  EnvResult<ShellOutput> execute_shell(std::string_view given, ShellOptions given_options) const override {
    // Copies the characters, so the record stays valid after the caller's buffer is gone.
    command = given;
    options = std::move(given_options);
    // Returned as a copy, which leaves the script intact for the next call; a scripted error comes
    // back the same way.
    return answer_;
  }
  EnvResult<std::string> read_text_file(const fs::path&, const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<std::vector<std::string>> read_text_lines(const fs::path&, std::optional<std::size_t>,
                                                      const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<std::vector<std::uint8_t>> read_binary_file(const fs::path&,
                                                        const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<void> write_file(const fs::path&, std::string_view, const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<void> change_text_file(const fs::path&, const tessel_types::TextChange&,
                                   const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<void> append_file(const fs::path&, std::string_view, const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<FileInfo> file_info(const fs::path&, const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<std::vector<FileInfo>> list_dir(const fs::path&,
                                                          const platform::CancellationToken&) const override {
    return unsupported();
  }
  // An error, not false: a caller can tell an unscripted check from a missing file.
  EnvResult<bool> exists(const fs::path&, const platform::CancellationToken&) const override { return unsupported(); }
  EnvResult<void> create_dir(const fs::path&, bool, const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<void> remove(const fs::path&, bool, bool, const platform::CancellationToken&) const override {
    return unsupported();
  }
  EnvResult<fs::path> create_temp_dir(std::string_view) const override { return unsupported(); }
  // Succeeds, unlike the file operations, so a caller's teardown sees no error.
  EnvResult<void> cleanup() const override { return {}; }

 private:
  // std::unexpected converts to a result of any value type, so one helper serves all the differing
  // return types.
  static std::unexpected<EnvError> unsupported() { return std::unexpected(EnvError(EnvError::Other{"not scripted"})); }
  // A member because working_dir returns a reference, which must outlive the call.
  fs::path working_dir_{"/work"};
  EnvResult<ShellOutput> answer_;
};

}  // namespace testing_support
