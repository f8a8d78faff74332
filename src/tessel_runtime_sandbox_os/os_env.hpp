#pragma once
// The execution environment over the local file system and the local shell ("sh" "-c").
//
// Relative paths are joined onto the working directory and used as the operating system reads
// them: "." and ".." stay, symbolic links are followed where the system follows them, and nothing
// confines a path to the working directory. The file operations look at their cancellation token
// on entry, `exists` ignores it, and `execute_shell` races it while it waits; so do a write and a
// change of a file while they wait for the one before them in this process. An operation that
// changes something on disk does not begin once its token is cancelled, and once begun runs to
// its end: a cancel() of its token that comes meanwhile returns only after that end, so that
// nothing of a cancelled run changes a file after whoever cancelled it has gone on. A path or any
// other text that holds a NUL character is refused with an `Io` error before the system sees it.
//
// Reads and writes take regular files only (a device or a FIFO is refused with an `Io` error
// naming the path, without waiting for it), and a line read with a maximum stops at the last line
// it returns. A write replaces the file whole or not at all (`platform::rewrite_file`): after a
// failure, a full disk or a file-size limit, the file holds its old content. The writes and
// changes of one file in this process take turns (`platform::FileTurn`).

#include <filesystem>
#include <memory>

#include "tessel_types/env.hpp"

namespace tessel_runtime_sandbox_os {

class OsEnv final : public tessel_types::ExecutionEnv {
 public:
  // Kept exactly as given: neither made absolute nor checked for existence.
  explicit OsEnv(std::filesystem::path working_dir);

  const std::filesystem::path& working_dir() const override;
  tessel_types::EnvResult<std::string> read_text_file(const std::filesystem::path& path,
                                                      const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<std::vector<std::string>> read_text_lines(
      const std::filesystem::path& path, std::optional<std::size_t> max_lines,
      const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<std::vector<std::uint8_t>> read_binary_file(
      const std::filesystem::path& path, const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<void> write_file(const std::filesystem::path& path, std::string_view content,
                                           const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<void> change_text_file(const std::filesystem::path& path,
                                                 const tessel_types::TextChange& change,
                                                 const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<void> append_file(const std::filesystem::path& path, std::string_view content,
                                            const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<tessel_types::FileInfo> file_info(const std::filesystem::path& path,
                                                            const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<std::vector<tessel_types::FileInfo>> list_dir(
      const std::filesystem::path& path, const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<bool> exists(const std::filesystem::path& path,
                                       const platform::CancellationToken& cancel) const override;
  tessel_types::EnvResult<void> create_dir(const std::filesystem::path& path, bool recursive,
                                           const platform::CancellationToken& cancel) const override;
  // Removes the entry the path names: a link, with or without a trailing "/", goes itself.
  tessel_types::EnvResult<void> remove(const std::filesystem::path& path, bool recursive, bool missing_ok,
                                       const platform::CancellationToken& cancel) const override;
  // "<prefix>_<random version-4 UUID>" under TMPDIR (else /tmp), readable by its owner only.
  // Never removed by the environment. A prefix holding "/" or ".." is refused (`Io`).
  tessel_types::EnvResult<std::filesystem::path> create_temp_dir(std::string_view prefix) const override;
  tessel_types::EnvResult<tessel_types::ShellOutput> execute_shell(std::string_view command,
                                                                   tessel_types::ShellOptions options) const override;
  tessel_types::EnvResult<void> cleanup() const override;

 private:
  std::filesystem::path working_dir_;
};

}  // namespace tessel_runtime_sandbox_os
