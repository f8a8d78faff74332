#pragma once
// An exclusive advisory lock of a file, for as long as its holder keeps it. The lock belongs to the
// holder's own open file description (flock(2)), so two holders in one process exclude each other
// as two processes do, and the system drops it with the process that holds it, however that ends.
// A process forked while a lock is held does not hold it: its copy of the descriptor is closed in
// the fork, and none reaches a program started by exec.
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

namespace platform {

class FileLock {
 public:
  // Opens `path` (made 0600 when it is missing; never through a symbolic link, and only a regular
  // file) and locks it without waiting: none when another holder has it.
  static std::expected<std::optional<FileLock>, std::error_code> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  FileLock(int fd, std::uint64_t generation) : fd_(fd), generation_(generation) {}
  void release();

  int fd_ = -1;
  std::uint64_t generation_ = 0;  // the fork generation the descriptor was opened in
};

}  // namespace platform
