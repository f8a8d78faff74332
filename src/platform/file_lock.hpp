#pragma once
// An exclusive advisory lock of a file, for as long as its holder keeps it. The lock belongs to the
// holder's own open file description (flock(2)), so two holders in one process exclude each other
// as two processes do, and the system drops it with the process that holds it, however that ends.
// A process forked while a lock is held does not hold it: its copy of the descriptor is closed in
// the fork (a ForkLocalFd), and none reaches a program started by exec.
//
// A lock is of the file, not of its name: once the file is unlinked, renamed away or replaced, the
// next opener of the path gets another file and locks that. A lock is therefore only handed out
// while the path still names the file it locked, and `still_named` tells a holder whether it does.
// A directory can be locked too, as the lock of what is done in it.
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

#include "platform/cancellation.hpp"

namespace platform {

// flock(2) of `fd` with `operation`, tried again while a signal interrupts it: 0, or the error
// number it failed with.
int flock_retrying(int fd, int operation);

// A descriptor that a forked child does not keep: the fork closes the child's copy, where
// O_CLOEXEC closes it only at an exec. A lock taken through it (a flock(2) lock belongs to the open
// file description, which the child would share) is so never held by a child, whatever moment it
// was forked at, nor kept there after the parent let go of it.
class ForkLocalFd {
 public:
  ForkLocalFd() = default;
  // open(2) of `path` with `flags` and O_CLOEXEC. A fork meanwhile waits for none of it: the open is
  // made first, and a child forked before the descriptor was listed may keep a copy, never locked,
  // as the file is then opened anew (through /proc/self/fd; its error is returned when that fails).
  static std::expected<ForkLocalFd, std::error_code> open(const std::filesystem::path& path, int flags,
                                                          unsigned mode = 0);
  // The descriptor: -1 when there is none, and in a forked child, where the fork closed it and its
  // number may name another file.
  int get() const;
  // Closes it now: 0, or -1 with errno set, as close(2).
  int close();

  ForkLocalFd(ForkLocalFd&& other) noexcept;
  ForkLocalFd& operator=(ForkLocalFd&& other) noexcept;
  ~ForkLocalFd() { close(); }

 private:
  ForkLocalFd(int fd, std::uint64_t generation) : fd_(fd), generation_(generation) {}

  int fd_ = -1;
  std::uint64_t generation_ = 0;  // the fork generation it was opened in
};

class FileLock {
 public:
  // What a holder does with the file as it lets go: a file that only its holders use goes with
  // the last of them. It is unlinked while still held, and only while its path still names it, so
  // an opener that got it before is let go of it as of any file taken away.
  enum class OnRelease { Keep, Unlink };

  // Opens `path` (made 0600 when it is missing; never through a symbolic link, and only a regular
  // file) and locks it without waiting: none when another holder has it. A file that another
  // took away from the path between the open and the lock is let go, and the path opened again.
  static std::expected<std::optional<FileLock>, std::error_code> try_lock(const std::filesystem::path& path,
                                                                          OnRelease on_release = OnRelease::Keep);
  // Locks the directory `path` names (through symbolic links too; nothing is made), waiting while
  // another holds it: errc::no_such_file_or_directory when there is none, errc::timed_out once
  // `deadline` has passed, errc::operation_canceled once `stop` is cancelled. Its holders are
  // expected to keep it for moments: the wait looks again after pauses that double from 20 us up to
  // 20 ms, so that a wait as long as a stopped holder's costs little processor time.
  static std::expected<FileLock, std::error_code> lock_directory(const std::filesystem::path& path, Deadline deadline,
                                                                 const CancellationToken& stop);
  // Whether another holder has the lock of the regular file `path` names; a path that names
  // nothing is held by nobody. Makes nothing, and holds nothing once it has returned.
  static std::expected<bool, std::error_code> is_held(const std::filesystem::path& path);

  // Whether the path still names the locked file (not when it cannot be looked at).
  bool still_named() const;
  const std::filesystem::path& path() const { return path_; }
  // Of the locked file.
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  enum class Kind { File, Directory };
  FileLock(ForkLocalFd fd, std::filesystem::path path, Kind kind, OnRelease on_release)
      : fd_(std::move(fd)), path_(std::move(path)), kind_(kind), on_release_(on_release) {}
  // Opens, and locks once without waiting (none when another holds it), without looking at the
  // path again.
  static std::expected<std::optional<FileLock>, std::error_code> open_and_lock(const std::filesystem::path& path,
                                                                               Kind kind, OnRelease on_release);
  // open_and_lock until the lock is of the file the path names, a bounded number of times.
  static std::expected<std::optional<FileLock>, std::error_code> lock_named(const std::filesystem::path& path,
                                                                            Kind kind, OnRelease on_release);
  void release();

  ForkLocalFd fd_;
  std::filesystem::path path_;
  Kind kind_ = Kind::File;
  OnRelease on_release_ = OnRelease::Keep;
  std::uint64_t device_ = 0;  // of the locked file
  std::uint64_t inode_ = 0;
};

}  // namespace platform
