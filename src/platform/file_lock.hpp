#pragma once
// An exclusive advisory lock of a file, for as long as its holder keeps it. The lock belongs to the
// holder's own open file description (flock(2)), so two holders in one process exclude each other
// as two processes do, and the system drops it with the process that holds it, however that ends.
// A process forked while a lock is held does not hold it: its copy of the descriptor is closed in
// the fork, and none reaches a program started by exec.
//
// A lock is of the file, not of its name: once the file is unlinked, renamed away or replaced, the
// next opener of the path gets another file and locks that. A lock is therefore only handed out
// while the path still names the file it locked, and `still_named` tells a holder whether it does.
//
//   auto lock = platform::FileLock::try_lock(dir / "run.lock");
//   if (!lock) return fail(lock.error());   // the file could not be opened or locked
//   if (!*lock) return busy();              // another holder has it
//   ...                                     // held until *lock goes

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace platform {

class FileLock {
 public:
  // Opens `path` (made 0600 when it is missing; never through a symbolic link, and only a regular
  // file) and locks it without waiting: none when another holder has it. A file that another
  // took away from the path between the open and the lock is let go, and the path opened again.
  static std::expected<std::optional<FileLock>, std::error_code> try_lock(const std::filesystem::path& path);

  // Whether the path still names the locked file (not when it cannot be looked at).
  bool still_named() const;
  const std::filesystem::path& path() const { return path_; }

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  FileLock(int fd, std::uint64_t generation, std::filesystem::path path)
      : fd_(fd), generation_(generation), path_(std::move(path)) {}
  // Opens and locks once, without looking at the path again.
  static std::expected<std::optional<FileLock>, std::error_code> open_and_lock(const std::filesystem::path& path);
  void release();

  int fd_ = -1;
  std::uint64_t generation_ = 0;  // the fork generation the descriptor was opened in
  std::filesystem::path path_;
  std::uint64_t device_ = 0;  // of the locked file
  std::uint64_t inode_ = 0;
};

}  // namespace platform
