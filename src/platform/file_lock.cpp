#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fork.hpp"

namespace platform {
namespace {

// The descriptors of this process that no forked child keeps (ForkLocalFd). A child closes its
// copies: a lock is the open file description's, which the child would share and keep alive after
// the parent let go of it, or after the parent was killed.
struct Held {
  std::mutex mutex;
  std::vector<int> descriptors;
};

Held& held() {
  static Held* made = [] {
    auto* made = new Held();  // never destroyed: a fork may come during exit
    hold_across_fork(made->mutex, [made] {
      for (int fd : made->descriptors) ::close(fd);
      made->descriptors.clear();
    });
    return made;
  }();
  return *made;
}

// Set up as the program loads, before any descriptor is listed: set up by the first, its fork
// handlers would miss a fork that another thread made meanwhile, and that child would keep the
// list's mutex locked for ever, and that first descriptor open.
[[maybe_unused]] const Held& kSetUpAtLoad = held();

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A new open file description of the file `fd` has open, as `flags` opened it: through its entry
// in /proc, so the same file whatever its path names now (an unnamed one too), with nothing made,
// emptied or refused as a link again.
int reopen(int fd, int flags) {
  int again = flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW);
  if ((flags & O_TMPFILE) == O_TMPFILE) again &= ~O_TMPFILE;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), again | O_CLOEXEC);
}

}  // namespace

int flock_retrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::expected<ForkLocalFd, std::error_code> ForkLocalFd::open(const std::filesystem::path& path, int flags,
                                                           unsigned mode) {
  Held& registry = held();
  // The open is made without the mutex, which every fork takes: an open may wait long (a lease
  // another process holds on the file, a hung network file system), and no fork may wait with it.
  std::uint64_t forks = forks_made();
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(last_error());
  std::unique_lock guard(registry.mutex);
  while (forks_made() != forks) {
    // A child made since the open may have a copy of the descriptor, which it never closes, and
    // with it the open file description: a lock taken through that would be the child's too. The
    // file is opened anew, as a description of this process alone, outside the mutex again.
    forks = forks_made();
    guard.unlock();
    const int again = reopen(fd, flags);
    const std::error_code error = again < 0 ? last_error() : std::error_code();
    ::close(fd);
    if (again < 0) return std::unexpected(error);
    fd = again;
    guard.lock();
  }
  registry.descriptors.push_back(fd);
  return ForkLocalFd(fd, fork_generation());
}

int ForkLocalFd::get() const { return fd_ >= 0 && generation_ == fork_generation() ? fd_ : -1; }

int ForkLocalFd::close() {
  const int fd = get();
  fd_ = -1;
  if (fd < 0) return 0;
  Held& registry = held();
  std::lock_guard guard(registry.mutex);
  std::erase(registry.descriptors, fd);
  return ::close(fd);
}

ForkLocalFd::ForkLocalFd(ForkLocalFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), generation_(other.generation_) {}

ForkLocalFd& ForkLocalFd::operator=(ForkLocalFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    generation_ = other.generation_;
  }
  return *this;
}

std::expected<std::optional<FileLock>, std::error_code> FileLock::open_and_lock(const std::filesystem::path& path,
                                                                               Kind kind, OnRelease on_release) {
  auto opened = ForkLocalFd::open(path,
                                  kind == Kind::File ? O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY
                                                     : O_RDONLY | O_DIRECTORY | O_NOCTTY,
                                  0600);
  if (!opened) return std::unexpected(opened.error());
  // The file is this opener's to unlink only once it holds it.
  std::optional<FileLock> lock(FileLock(std::move(*opened), path, kind, OnRelease::Keep));
  struct stat info {};
  if (::fstat(lock->fd_.get(), &info) != 0) return std::unexpected(last_error());
  // A FIFO or a device put in its place is not locked through.
  if (kind == Kind::File && !S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  lock->device_ = info.st_dev;
  lock->inode_ = info.st_ino;
  if (const int failed = flock_retrying(lock->fd_.get(), LOCK_EX | LOCK_NB); failed != 0) {
    if (failed == EWOULDBLOCK) return std::optional<FileLock>();
    return std::unexpected(std::error_code(failed, std::system_category()));
  }
  lock->on_release_ = on_release;
  return lock;
}

std::expected<std::optional<FileLock>, std::error_code> FileLock::lock_named(const std::filesystem::path& path,
                                                                            Kind kind, OnRelease on_release) {
  // A holder that removes the file before letting go (or a hand that clears it) leaves an opener
  // that got there first with a lock of a file nobody else will open again; it tries anew, a
  // bounded number of times against a path that keeps changing.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto lock = open_and_lock(path, kind, on_release);
    if (!lock || !*lock || (*lock)->still_named()) return lock;
    // Not the file the path names: nobody else's to unlink, and not this one's to remove.
    (*lock)->on_release_ = OnRelease::Keep;
  }
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::expected<std::optional<FileLock>, std::error_code> FileLock::try_lock(const std::filesystem::path& path,
                                                                          OnRelease on_release) {
  return lock_named(path, Kind::File, on_release);
}

std::expected<FileLock, std::error_code> FileLock::lock_directory(const std::filesystem::path& path, Deadline deadline,
                                                                  const CancellationToken& stop) {
  constexpr auto kFirstPause = std::chrono::microseconds(20);
  // Long enough that a wait for a stopped holder costs little processor time, short enough that a
  // wait for a change under way ends soon after it.
  constexpr auto kLongestPause = std::chrono::milliseconds(20);
  SteadyClock::duration pause = kFirstPause;
  // The directory as the last look opened it, kept so that the next look costs one flock(2).
  std::optional<ForkLocalFd> waiting;
  for (;;) {
    if (waiting) {
      const int failed = flock_retrying(waiting->get(), LOCK_EX | LOCK_NB);
      if (failed != 0 && failed != EWOULDBLOCK) return std::unexpected(std::error_code(failed, std::system_category()));
      if (failed == 0) {
        FileLock lock(std::move(*waiting), path, Kind::Directory, OnRelease::Keep);
        waiting.reset();
        struct stat info {};
        if (::fstat(lock.fd_.get(), &info) != 0) return std::unexpected(last_error());
        lock.device_ = info.st_dev;
        lock.inode_ = info.st_ino;
        if (lock.still_named()) return lock;
        // Of a directory the path no longer names: let go of, and the path looked up again.
        continue;
      }
    } else {
      auto lock = lock_named(path, Kind::Directory, OnRelease::Keep);
      if (!lock) return std::unexpected(lock.error());
      if (*lock) return std::move(**lock);
      auto opened = ForkLocalFd::open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY);
      if (!opened) return std::unexpected(opened.error());
      waiting = std::move(*opened);
    }
    if (SteadyClock::now() >= deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (stop.wait_until(std::min(deadline, SteadyClock::now() + pause)) == WaitResult::Cancelled) {
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    pause = std::min<SteadyClock::duration>(pause * 2, kLongestPause);
  }
}

std::expected<bool, std::error_code> FileLock::is_held(const std::filesystem::path& path) {
  // Neither made nor listed: a forked child that inherits the descriptor gets no lock with it, as
  // the lock is let go before the close.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
  }
  const int failed = flock_retrying(fd, LOCK_EX | LOCK_NB);
  if (failed == 0) ::flock(fd, LOCK_UN);
  ::close(fd);
  if (failed == 0) return false;
  if (failed == EWOULDBLOCK) return true;
  return std::unexpected(std::error_code(failed, std::system_category()));
}

bool FileLock::still_named() const {
  struct stat info {};
  // A directory is locked through the links that lead to it; a file never is.
  if ((kind_ == Kind::File ? ::lstat(path_.c_str(), &info) : ::stat(path_.c_str(), &info)) != 0) return false;
  return info.st_dev == device_ && info.st_ino == inode_;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      kind_(other.kind_),
      on_release_(other.on_release_),
      device_(other.device_),
      inode_(other.inode_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    kind_ = other.kind_;
    on_release_ = other.on_release_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // None in a forked child, where the fork closed it and its number may name another file.
  const int fd = fd_.get();
  if (fd >= 0) {
    if (on_release_ == OnRelease::Unlink && still_named()) ::unlink(path_.c_str());
    // Unlocked before the close: a child forked a moment ago may not yet have closed its copy of
    // the description, and would hold the lock until it does.
    ::flock(fd, LOCK_UN);
  }
  fd_.close();
}

}  // namespace platform
