#include "tessel_runtime_sandbox_os/os_env.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/changes_under_way.hpp"
#include "platform/fd.hpp"
#include "platform/file_read.hpp"
#include "platform/file_replace.hpp"
#include "platform/lines.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "platform/datetime.hpp"
#include "tessel_runtime_sandbox_os/path.hpp"

namespace tessel_runtime_sandbox_os {

using tessel_types::EnvError;
using tessel_types::EnvResult;
using tessel_types::FileInfo;
using tessel_types::IoError;

namespace {

// Which operating-system error kinds an operation reports as their own variants; every other
// kind becomes `Io`.
enum Mapped : unsigned { kNotFound = 1u, kPermissionDenied = 2u, kAlreadyExists = 4u };

EnvError os_failure(int error_number, const std::filesystem::path& path, unsigned mapped) {
  if ((mapped & kNotFound) != 0 && error_number == ENOENT) {
    return EnvError::NotFound{path};
  }
  if ((mapped & kPermissionDenied) != 0 && (error_number == EACCES || error_number == EPERM)) {
    return EnvError::PermissionDenied{path};
  }
  if ((mapped & kAlreadyExists) != 0 && error_number == EEXIST) {
    return EnvError::AlreadyExists{path};
  }
  return EnvError::Io{IoError::from_errno(error_number)};
}

EnvError io_failure(std::error_code code) { return EnvError::Io{IoError::from_code(code)}; }

EnvError nul_refused() { return EnvError::Io{IoError::with_message("path contains a NUL character")}; }

using Fd = platform::UniqueFd;

// Writes all of `content`; a write that accepts nothing fails like the system's short write.
std::expected<void, EnvError> write_all(int fd, std::string_view content, const std::filesystem::path& path,
                                        unsigned mapped) {
  while (!content.empty()) {
    ssize_t count = ::write(fd, content.data(), content.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno, path, mapped));
    }
    if (count == 0) {
      return std::unexpected(EnvError::Io{IoError::with_message("failed to write whole buffer")});
    }
    content.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

EnvError not_regular(const std::filesystem::path& path) {
  return EnvError::Io{IoError::with_message("not a regular file: " + path.native())};
}

EnvError file_failure(const platform::FileFailure& failure, const std::filesystem::path& path, unsigned mapped) {
  switch (failure.kind) {
    case platform::FileFailure::Kind::NotRegular:
      return not_regular(path);
    case platform::FileFailure::Kind::OldContentLost:
      return EnvError::Io{IoError::with_message(
          platform::os_error_text(std::error_code(failure.error_number, std::system_category())) +
          "; the old content could not be put back either: " + path.native())};
    case platform::FileFailure::Kind::System:
      break;
  }
  return os_failure(failure.error_number, path, mapped);
}

// Opens a file for reading, refusing what is not a regular file: a device such as /dev/zero
// never ends and a FIFO never has to. The open does not block, so a FIFO without a writer
// cannot hold the call before it is refused; a directory is refused as the system would.
EnvResult<Fd> open_regular_file(const std::filesystem::path& path, const std::filesystem::path& shown) {
  auto file = platform::open_regular_file(path);
  if (!file) return std::unexpected(file_failure(file.error(), shown, kNotFound | kPermissionDenied));
  return std::move(*file);
}

EnvResult<Fd> open_regular_file(const std::filesystem::path& path) { return open_regular_file(path, path); }

// The whole file at `path`; failures name `shown`, the path as the caller gave it.
EnvResult<std::string> read_file_bytes(const std::filesystem::path& path, const std::filesystem::path& shown) {
  auto file = open_regular_file(path, shown);
  if (!file) return std::unexpected(file.error());
  auto content = platform::read_all(file->get());
  if (!content) {
    return std::unexpected(os_failure(content.error(), shown, kNotFound | kPermissionDenied));
  }
  return std::move(*content);
}

EnvResult<std::string> read_file_bytes(const std::filesystem::path& path) { return read_file_bytes(path, path); }

// The whole file at `path` as UTF-8 text; failures name `shown`.
EnvResult<std::string> read_file_text(const std::filesystem::path& path, const std::filesystem::path& shown) {
  auto content = read_file_bytes(path, shown);
  if (!content) return std::unexpected(content.error());
  if (!platform::is_valid_utf8(*content)) return std::unexpected(EnvError::InvalidUtf8{shown});
  return std::move(*content);
}

// The first `max_lines` lines, read no further than the line that completes them, so a short
// window of a large file costs no more memory than the lines returned. Split as `split_lines`
// does; only the lines read are checked for UTF-8, and the first bad one ends the read.
EnvResult<std::vector<std::string>> read_first_lines(const std::filesystem::path& path, std::size_t max_lines) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  std::vector<std::string> lines;
  std::string partial;
  char buffer[64 * 1024];
  while (lines.size() < max_lines) {
    const ssize_t count = ::read(file->get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno, path, kNotFound | kPermissionDenied));
    }
    if (count == 0) {
      if (partial.empty()) break;
      if (!platform::is_valid_utf8(partial)) return std::unexpected(EnvError::InvalidUtf8{path});
      lines.push_back(std::move(partial));
      break;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(count));
    while (lines.size() < max_lines) {
      const std::size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      partial.append(chunk.substr(0, end));
      if (partial.ends_with('\r')) partial.pop_back();
      // Checked as each line completes: a file that is not text is known by its first bad line.
      if (!platform::is_valid_utf8(partial)) return std::unexpected(EnvError::InvalidUtf8{path});
      lines.push_back(std::move(partial));
      partial.clear();
      chunk.remove_prefix(end + 1);
    }
  }
  return lines;
}

platform::UtcDateTime modified_of(const struct stat& status) {
  // Whole seconds; a time before the epoch is shown as the epoch itself.
  std::int64_t seconds = status.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(status.st_mtim.tv_sec);
  return platform::UtcDateTime::from_unix(seconds);
}

FileInfo info_of(std::filesystem::path path, const struct stat& status) {
  return FileInfo{std::move(path), static_cast<std::uint64_t>(status.st_size), S_ISDIR(status.st_mode),
                  modified_of(status)};
}

std::filesystem::path temp_root() {
  const char* configured = std::getenv("TMPDIR");
  if (configured != nullptr && *configured != '\0') return configured;
  return "/tmp";
}

}  // namespace

OsEnv::OsEnv(std::filesystem::path working_dir) : working_dir_(std::move(working_dir)) {}

const std::filesystem::path& OsEnv::working_dir() const { return working_dir_; }

namespace {

// The frame of every file operation that refuses a cancelled token: the token is looked at here
// only, before anything is resolved or touched.
EnvResult<std::filesystem::path> enter(const std::filesystem::path& working_dir, const std::filesystem::path& path,
                                       const platform::CancellationToken& cancel) {
  if (cancel.is_cancelled()) {
    return std::unexpected(EnvError::Aborted{});
  }
  std::filesystem::path resolved = join_onto(working_dir, path);
  if (contains_nul(resolved.native())) {
    return std::unexpected(nul_refused());
  }
  return resolved;
}

// A change on disk: it does not begin once `cancel` is cancelled, and a cancel() that comes while
// it runs returns only once it has ended, rather than cutting it short, so that once a run has
// ended after an abort no call of it changes anything on disk, and none is left half-made.
// `change` waits for nothing that a canceller may hold.
//
// An orderly exit of the process waits for it as a cancel() does, and a change that would begin
// once the exit has begun is refused as cancelled: the end of the process would cut it.
template <typename Change>
EnvResult<void> change_on_disk(const platform::CancellationToken& cancel, const std::filesystem::path& file,
                               Change&& change) {
  const auto under_way = platform::ChangeUnderWay::begin(file);
  if (!under_way) return std::unexpected(EnvError::Aborted{});
  enum class Stage : std::uint8_t { NotBegun, Running, Ended, Refused };
  std::mutex mutex;
  std::condition_variable ended;
  Stage stage = Stage::NotBegun;
  // Runs on the cancelling thread (on this one at once when the token is cancelled already).
  const platform::CancelRegistration registration = cancel.on_cancel([&] {
    std::unique_lock lock(mutex);
    if (stage == Stage::NotBegun) {
      stage = Stage::Refused;
      return;
    }
    ended.wait(lock, [&] { return stage == Stage::Ended; });
  });
  {
    std::lock_guard lock(mutex);
    if (stage == Stage::Refused) return std::unexpected(EnvError::Aborted{});
    stage = Stage::Running;
  }
  // However the change leaves, a canceller waiting for it is let go.
  struct MarkEnded {
    std::mutex& mutex;
    std::condition_variable& ended;
    Stage& stage;
    ~MarkEnded() {
      {
        std::lock_guard lock(mutex);
        stage = Stage::Ended;
      }
      ended.notify_all();
    }
  } mark{mutex, ended, stage};
  return change();
}

// The turn of the file `resolved` leads to (`platform::FileTurn`), waited for until `cancel` comes.
EnvResult<platform::FileTurn> take_turn(const std::filesystem::path& resolved, const platform::CancellationToken& cancel,
                                        unsigned mapped) {
  auto turn = platform::FileTurn::take(resolved, cancel);
  if (turn) return std::move(*turn);
  if (turn.error() == std::errc::operation_canceled) return std::unexpected(EnvError::Aborted{});
  return std::unexpected(os_failure(turn.error().value(), resolved, mapped));
}

}  // namespace

EnvResult<std::string> OsEnv::read_text_file(const std::filesystem::path& path,
                                             const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  return read_file_text(*resolved, *resolved);
}

EnvResult<std::vector<std::string>> OsEnv::read_text_lines(const std::filesystem::path& path,
                                                           std::optional<std::size_t> max_lines,
                                                           const platform::CancellationToken& cancel) const {
  if (max_lines) {
    auto resolved = enter(working_dir_, path, cancel);
    if (!resolved) return std::unexpected(resolved.error());
    return read_first_lines(*resolved, *max_lines);
  }
  auto text = read_text_file(path, cancel);
  if (!text) return std::unexpected(text.error());
  const auto lines = platform::split_lines(*text);
  return std::vector<std::string>(lines.begin(), lines.end());
}

EnvResult<std::vector<std::uint8_t>> OsEnv::read_binary_file(const std::filesystem::path& path,
                                                             const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  auto content = read_file_bytes(*resolved);
  if (!content) return std::unexpected(content.error());
  return std::vector<std::uint8_t>(content->begin(), content->end());
}

EnvResult<void> OsEnv::write_file(const std::filesystem::path& path, std::string_view content,
                                  const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto parent = parent_of(*resolved); parent && !parent->empty()) {
    auto made = change_on_disk(cancel, *parent, [&]() -> EnvResult<void> {
      std::error_code code;
      std::filesystem::create_directories(*parent, code);
      if (code) return std::unexpected(io_failure(code));
      return {};
    });
    if (!made) return made;
  }
  auto turn = take_turn(*resolved, cancel, kPermissionDenied);
  if (!turn) return std::unexpected(turn.error());
  return change_on_disk(cancel, *resolved, [&]() -> EnvResult<void> {
    // Whole or not at all: a full disk or a file-size limit met on the way leaves the old file.
    if (auto written = platform::rewrite_file(*turn, content); !written) {
      return std::unexpected(file_failure(written.error(), *resolved, kPermissionDenied));
    }
    return {};
  });
}

EnvResult<void> OsEnv::change_text_file(const std::filesystem::path& path, const tessel_types::TextChange& change,
                                        const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  auto turn = take_turn(*resolved, cancel, kNotFound | kPermissionDenied);
  if (!turn) return std::unexpected(turn.error());
  return change_on_disk(cancel, *resolved, [&]() -> EnvResult<void> {
    // Read where the write goes, whatever a link on the way leads to by now.
    auto content = read_file_text(turn->target(), *resolved);
    if (!content) return std::unexpected(content.error());
    const std::optional<std::string> changed = change(std::move(*content));
    if (!changed) return {};
    if (auto written = platform::rewrite_file(*turn, *changed); !written) {
      return std::unexpected(file_failure(written.error(), *resolved, kPermissionDenied));
    }
    return {};
  });
}

EnvResult<void> OsEnv::append_file(const std::filesystem::path& path, std::string_view content,
                                   const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  return change_on_disk(cancel, *resolved, [&]() -> EnvResult<void> {
    Fd file(::open(resolved->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (file.get() < 0) {
      return std::unexpected(os_failure(errno, *resolved, kPermissionDenied));
    }
    return write_all(file.get(), content, *resolved, 0);
  });
}

EnvResult<FileInfo> OsEnv::file_info(const std::filesystem::path& path,
                                     const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat status {};
  if (::stat(resolved->c_str(), &status) != 0) {
    return std::unexpected(os_failure(errno, *resolved, kNotFound | kPermissionDenied));
  }
  return info_of(std::move(*resolved), status);
}

EnvResult<std::vector<FileInfo>> OsEnv::list_dir(const std::filesystem::path& path,
                                                 const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  DIR* directory = ::opendir(resolved->c_str());
  if (directory == nullptr) {
    return std::unexpected(os_failure(errno, *resolved, kNotFound));
  }
  struct DirCloser {
    DIR* directory;
    ~DirCloser() { ::closedir(directory); }
  } closer{directory};

  std::vector<FileInfo> entries;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_failure(errno, *resolved, 0));
      return entries;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The entry's own metadata: a link to a directory is listed as what it is, a link.
    struct stat status {};
    if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(os_failure(errno, *resolved, 0));
    }
    entries.push_back(info_of(*resolved / name, status));
  }
}

EnvResult<bool> OsEnv::exists(const std::filesystem::path& path, const platform::CancellationToken&) const {
  std::filesystem::path resolved = join_onto(working_dir_, path);
  if (contains_nul(resolved.native())) return false;
  struct stat status {};
  return ::stat(resolved.c_str(), &status) == 0;
}

EnvResult<void> OsEnv::create_dir(const std::filesystem::path& path, bool recursive,
                                  const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  return change_on_disk(cancel, *resolved, [&]() -> EnvResult<void> {
    if (recursive) {
      std::error_code code;
      std::filesystem::create_directories(*resolved, code);
      if (code) return std::unexpected(io_failure(code));
      return {};
    }
    if (::mkdir(resolved->c_str(), 0777) != 0) {
      return std::unexpected(os_failure(errno, *resolved, kAlreadyExists));
    }
    return {};
  });
}

EnvResult<void> OsEnv::remove(const std::filesystem::path& path, bool recursive, bool missing_ok,
                              const platform::CancellationToken& cancel) const {
  auto resolved = enter(working_dir_, path, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  // "link/" would name the directory a link points to, and the removal would empty it before
  // failing on the link: what is removed is the entry the path names, so the separators go.
  std::string entry = resolved->native();
  while (entry.size() > 1 && entry.ends_with('/')) entry.pop_back();
  *resolved = std::move(entry);
  auto failed = [&](int error_number) -> EnvResult<void> {
    if (missing_ok && error_number == ENOENT) return {};
    return std::unexpected(os_failure(error_number, *resolved, 0));
  };
  return change_on_disk(cancel, *resolved, [&]() -> EnvResult<void> {
    struct stat status {};
    bool is_directory = ::stat(resolved->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (is_directory && recursive) {
      // Removes a link to a directory itself, never what it points to.
      std::error_code code;
      std::filesystem::remove_all(*resolved, code);
      if (code) return std::unexpected(io_failure(code));
      return {};
    }
    if (is_directory) {
      if (::rmdir(resolved->c_str()) != 0) return failed(errno);
      return {};
    }
    if (::unlink(resolved->c_str()) != 0) return failed(errno);
    return {};
  });
}

EnvResult<std::filesystem::path> OsEnv::create_temp_dir(std::string_view prefix) const {
  if (contains_nul(prefix)) {
    return std::unexpected(nul_refused());
  }
  // The prefix names a directory inside the temporary root, never a path out of it.
  if (prefix.find('/') != std::string_view::npos || prefix.find("..") != std::string_view::npos) {
    return std::unexpected(EnvError::Io{IoError::with_message(
        "temporary directory prefix must not contain \"/\" or \"..\": " + std::string(prefix))});
  }
  std::filesystem::path directory = temp_root() / (std::string(prefix) + "_" + platform::Uuid::v4().to_string());
  std::error_code code;
  std::filesystem::create_directories(directory.parent_path(), code);
  if (code) return std::unexpected(io_failure(code));
  // Scratch space may hold what an agent works on: no one else may look into it.
  if (::mkdir(directory.c_str(), 0700) != 0) {
    return std::unexpected(os_failure(errno, directory, 0));
  }
  return directory;
}

EnvResult<void> OsEnv::cleanup() const { return {}; }

}  // namespace tessel_runtime_sandbox_os
