#pragma once
// The execution environment: the one door through which tools and step executors touch a
// machine (files, directories, shell commands). Implementations are shared between threads and
// used concurrently; every operation that may wait honours its cancellation token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/datetime.hpp"
#include "platform/fd.hpp"
#include "tessel_types/errors.hpp"

namespace tessel_types {

struct FileInfo {
  // For `file_info` the path examined (as the environment resolved it); for `list_dir` the
  // directory path joined with the entry's name.
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool is_dir = false;
  // Whole seconds; the Unix epoch when the file system cannot tell (or predates it).
  platform::UtcDateTime modified;
};

// Receives one piece of a command's output, always whole UTF-8 characters.
using OutputChunkCallback = std::function<void(std::string_view chunk)>;

struct ShellOptions {
  // Added to the command's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Absent: no time limit.
  std::optional<std::chrono::nanoseconds> timeout;
  platform::CancellationToken cancel;
  // Absent: the environment's working directory.
  std::optional<std::filesystem::path> cwd;
  // The directory `cwd` named when the caller looked at it, held open: when given, the command
  // runs in it, whatever `cwd` names by then.
  std::shared_ptr<const platform::UniqueFd> cwd_directory;
  // Empty when the caller does not want the output as it arrives; called from the task that runs
  // the command, one call at a time per callback.
  OutputChunkCallback on_stdout;
  OutputChunkCallback on_stderr;
};

// How an environment that keeps only the start of a long output stream cut it: the stream's
// text holds `kept` bytes of output and then a note of the environment's own; `dropped` bytes of
// output came after those kept.
struct OutputCut {
  std::size_t kept = 0;
  std::uint64_t dropped = 0;
};

// A command that exited with status 0; a cut is given for each stream the environment cut.
struct ShellOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
  std::optional<OutputCut> stdout_cut;
  std::optional<OutputCut> stderr_cut;
  // The bytes the command wrote that a stream's text shows (its first `kept` bytes when cut), for
  // a stream whose text is not those bytes: invalid UTF-8 in them was replaced (by three bytes a
  // U+FFFD). Absent where the text is the bytes written.
  std::optional<std::string> stdout_bytes;
  std::optional<std::string> stderr_bytes;
};

template <typename T>
using EnvResult = std::expected<T, EnvError>;

// What a change of a file makes of its text: the new content, or nothing to leave it unchanged.
using TextChange = std::function<std::optional<std::string>(std::string_view text)>;

// Paths are handed over unchanged; how a relative one resolves is the implementation's, so a
// caller that needs a definite place resolves it against `working_dir()` first.
//
// `execute_shell` outcomes every implementation follows, because callers tell them apart:
// a token cancelled before the call or while the command runs gives `Aborted` (the command is
// stopped); a time limit that passes first gives `ShellFailed{-1, "", "timeout"}` with
// `timed_out` set (stopped); status 0 gives `ShellOutput`; another status `ShellFailed` with it
// and both outputs, and a command ended by a signal reports -1.
class ExecutionEnv {
 public:
  virtual ~ExecutionEnv() = default;

  // The directory relative paths and commands start from.
  virtual const std::filesystem::path& working_dir() const = 0;
  // The whole file as UTF-8; other content fails with `InvalidUtf8`.
  virtual EnvResult<std::string> read_text_file(const std::filesystem::path& path,
                                                const platform::CancellationToken& cancel) const = 0;
  // Lines end at "\n" (a "\r" right before it is dropped); a final line ending starts no empty
  // line; with a maximum, only the first that many lines.
  virtual EnvResult<std::vector<std::string>> read_text_lines(const std::filesystem::path& path,
                                                              std::optional<std::size_t> max_lines,
                                                              const platform::CancellationToken& cancel) const = 0;
  virtual EnvResult<std::vector<std::uint8_t>> read_binary_file(const std::filesystem::path& path,
                                                                const platform::CancellationToken& cancel) const = 0;
  // Creates or replaces the file with exactly `content` (any bytes).
  virtual EnvResult<void> write_file(const std::filesystem::path& path, std::string_view content,
                                     const platform::CancellationToken& cancel) const = 0;
  // Reads the whole file as `read_text_file` does and writes back what `change` makes of its text,
  // as `write_file` does; `change` giving nothing leaves the file as it is. No write of one file by
  // this process (`write_file`, `change_text_file`) comes between the read and the write, by any of
  // its names (a link, a hard link): changes made at once each land on what the one before left,
  // however many wait (a cancelled token ends a wait: `Aborted`). Other processes are not waited for.
  virtual EnvResult<void> change_text_file(const std::filesystem::path& path, const TextChange& change,
                                           const platform::CancellationToken& cancel) const = 0;
  // Adds `content` at the end, creating the file when missing.
  virtual EnvResult<void> append_file(const std::filesystem::path& path, std::string_view content,
                                      const platform::CancellationToken& cancel) const = 0;
  virtual EnvResult<FileInfo> file_info(const std::filesystem::path& path,
                                        const platform::CancellationToken& cancel) const = 0;
  // One record per entry, not recursive, in the file system's order.
  virtual EnvResult<std::vector<FileInfo>> list_dir(const std::filesystem::path& path,
                                                    const platform::CancellationToken& cancel) const = 0;
  // A path whose existence cannot be determined counts as missing: apart from `Aborted`, this
  // does not fail.
  virtual EnvResult<bool> exists(const std::filesystem::path& path, const platform::CancellationToken& cancel) const = 0;
  // With `recursive` also every missing parent, and an existing directory is no error.
  virtual EnvResult<void> create_dir(const std::filesystem::path& path, bool recursive,
                                     const platform::CancellationToken& cancel) const = 0;
  // Removes a file or a directory; without `recursive` only an empty directory. With
  // `missing_ok` a path that does not exist is no error.
  virtual EnvResult<void> remove(const std::filesystem::path& path, bool recursive, bool missing_ok,
                                 const platform::CancellationToken& cancel) const = 0;
  // A new, empty, uniquely named directory whose name begins with `prefix`.
  virtual EnvResult<std::filesystem::path> create_temp_dir(std::string_view prefix) const = 0;
  virtual EnvResult<ShellOutput> execute_shell(std::string_view command, ShellOptions options) const = 0;
  // Releases whatever the environment holds for its own use.
  virtual EnvResult<void> cleanup() const = 0;
};

// The environment that supports no file or shell operation: a harness or workflow engine made
// without an environment gets one. Every operation but `working_dir` (".") and `cleanup` fails
// with `Other` "execution environment is not available", without looking at the token.
class UnsupportedEnv final : public ExecutionEnv {
 public:
  const std::filesystem::path& working_dir() const override;
  EnvResult<std::string> read_text_file(const std::filesystem::path& path,
                                        const platform::CancellationToken& cancel) const override;
  EnvResult<std::vector<std::string>> read_text_lines(const std::filesystem::path& path,
                                                      std::optional<std::size_t> max_lines,
                                                      const platform::CancellationToken& cancel) const override;
  EnvResult<std::vector<std::uint8_t>> read_binary_file(const std::filesystem::path& path,
                                                        const platform::CancellationToken& cancel) const override;
  EnvResult<void> write_file(const std::filesystem::path& path, std::string_view content,
                             const platform::CancellationToken& cancel) const override;
  EnvResult<void> change_text_file(const std::filesystem::path& path, const TextChange& change,
                                   const platform::CancellationToken& cancel) const override;
  EnvResult<void> append_file(const std::filesystem::path& path, std::string_view content,
                              const platform::CancellationToken& cancel) const override;
  EnvResult<FileInfo> file_info(const std::filesystem::path& path,
                                const platform::CancellationToken& cancel) const override;
  EnvResult<std::vector<FileInfo>> list_dir(const std::filesystem::path& path,
                                            const platform::CancellationToken& cancel) const override;
  EnvResult<bool> exists(const std::filesystem::path& path, const platform::CancellationToken& cancel) const override;
  EnvResult<void> create_dir(const std::filesystem::path& path, bool recursive,
                             const platform::CancellationToken& cancel) const override;
  EnvResult<void> remove(const std::filesystem::path& path, bool recursive, bool missing_ok,
                         const platform::CancellationToken& cancel) const override;
  EnvResult<std::filesystem::path> create_temp_dir(std::string_view prefix) const override;
  EnvResult<ShellOutput> execute_shell(std::string_view command, ShellOptions options) const override;
  EnvResult<void> cleanup() const override;

 private:
  std::filesystem::path working_dir_{"."};
};

}  // namespace tessel_types
