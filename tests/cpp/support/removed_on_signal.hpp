#pragma once
// A test's directory under the temporary directory, removed also when an INT, TERM or HUP ends
// the test program: Ctrl-C during ctest reaches every test program at once, and a program ended
// by a signal never runs the destructor that removes the directory.
//
// The handler removes the directories held by its own process (not those of the process a
// forked child was copied from), then ends the program by the same signal, as it would have
// ended without the handler. It may call nothing but system calls, so it walks the tree with
// getdents64 and unlinkat on descriptors, and the registrations it reads are fixed slots, each
// published by its state once its path is written. The handler claims a slot before it reads the
// path, so that no registration on another thread can write a new path into it meanwhile.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace test_support {

namespace removed_on_signal_detail {

enum SlotState : int { kFree, kWriting, kHeld, kRemoving };

struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  char path[PATH_MAX] = {};
};

inline constexpr int kSlots = 256;
inline Slot slots[kSlots];

inline bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// "/proc/self/fd/<dir>/<name>", the path of an entry of an open directory, for umount2.
inline void entry_path(int dir, const char* name, char (&out)[PATH_MAX]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + dir % 10);
    dir /= 10;
  } while (dir > 0);
  size_t at = sizeof kPrefix - 1;
  std::memcpy(out, kPrefix, at);
  while (count > 0) out[at++] = digits[--count];
  out[at++] = '/';
  const size_t length = std::strlen(name);
  if (at + length >= PATH_MAX) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out + at, name, length + 1);
}

inline void remove_entries(int dir, int depth);

// Removes one entry of an open directory: a file at once; a directory (tests take away its
// permissions, and may mount a file system on it) after what it holds.
inline bool remove_entry(int dir, const char* name, int depth) {
  if (::unlinkat(dir, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return errno == ENOENT;
  ::fchmodat(dir, name, S_IRWXU, 0);
  const int inner = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return false;
  if (depth < 64) remove_entries(inner, depth + 1);
  ::close(inner);
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return true;
  if (errno != EBUSY) return false;
  char mounted[PATH_MAX];
  entry_path(dir, name, mounted);
  if (mounted[0] == '\0' || ::umount2(mounted, MNT_DETACH) != 0) return false;
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

inline void remove_entries(int dir, int depth) {
  alignas(struct dirent64) char buffer[4096];
  // Removing entries moves the rest within the directory: read it again from the start after
  // each batch, until a batch removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    ::lseek(dir, 0, SEEK_SET);
    for (;;) {
      const ssize_t length = ::getdents64(dir, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (!is_dot_or_dot_dot(entry->d_name) && remove_entry(dir, entry->d_name, depth)) removed = true;
      }
    }
  }
}

// Removes a directory and what it holds.
inline void remove_directory(const char* original) {
  // The test's other threads may go on making files in it meanwhile: moved aside first, it is
  // out of their reach by name (a thread that works in it through a descriptor is outlasted).
  static constexpr char kAside[] = ".removing";
  char aside[PATH_MAX];
  const char* path = original;
  const size_t length = std::strlen(original);
  if (length + sizeof kAside <= PATH_MAX) {
    std::memcpy(aside, original, length);
    std::memcpy(aside + length, kAside, sizeof kAside);
    if (::rename(original, aside) == 0) path = aside;
  }
  ::chmod(path, S_IRWXU);
  for (int tries = 0; tries < 100; ++tries) {
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) break;
    remove_entries(dir, 0);
    ::close(dir);
    if (::rmdir(path) == 0 || errno != ENOTEMPTY) break;
  }
}

inline void remove_then_end(int signal_number) {
  const pid_t self = ::getpid();
  bool claimed = false;
  for (Slot& slot : slots) {
    int held = kHeld;
    if (slot.state.compare_exchange_strong(held, kRemoving, std::memory_order_acquire) && slot.owner == self) {
      claimed = true;
    }
  }
  // The forked copies of this program that the signal reached too may still make the directory
  // again in their last moments (a store makes its root when it is opened), and so may its other
  // threads: it is removed until it stays away.
  for (int pass = 0; claimed && pass < 10; ++pass) {
    bool found = false;
    for (Slot& slot : slots) {
      struct stat seen;
      if (slot.state.load(std::memory_order_relaxed) != kRemoving || slot.owner != self) continue;
      if (::lstat(slot.path, &seen) != 0) continue;
      found = true;
      remove_directory(slot.path);
    }
    if (!found && pass > 0) break;
    const struct timespec moment = {0, 25'000'000};
    ::nanosleep(&moment, nullptr);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);  // blocked in its handler: it ends the program once the handler returns
}

// Set up as the program loads, before any test runs (and so before any fork), for the signals
// whose action is still the default: one the program's caller ignores stays ignored.
inline bool install() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_then_end;
    ::sigemptyset(&handler.sa_mask);
    for (const int other : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&handler.sa_mask, other);
    ::sigaction(signal_number, &handler, nullptr);
  }
  return true;
}

inline const bool installed = install();

}  // namespace removed_on_signal_detail

// Holds a directory's registration for its lifetime. Remove the directory before this is
// destroyed (a member destroyed after the owner's destructor has run), so that a signal during
// the removal still finds it.
class RemovedOnSignal {
 public:
  explicit RemovedOnSignal(const std::filesystem::path& directory) {
    using namespace removed_on_signal_detail;
    const std::string& path = directory.native();
    if (path.size() >= PATH_MAX) throw std::length_error("test directory path too long: " + path);
    for (Slot& candidate : slots) {
      int expected = kFree;
      if (!candidate.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) continue;
      candidate.owner = ::getpid();
      std::memcpy(candidate.path, path.c_str(), path.size() + 1);
      candidate.state.store(kHeld, std::memory_order_release);
      slot_ = &candidate;
      return;
    }
    throw std::runtime_error("more than 256 test directories at once");
  }
  ~RemovedOnSignal() {
    using namespace removed_on_signal_detail;
    int held = kHeld;
    if (slot_->state.compare_exchange_strong(held, kFree, std::memory_order_release)) return;
    // A handler on another thread is removing the directory, and ends the program once it has.
    for (;;) ::pause();
  }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

 private:
  removed_on_signal_detail::Slot* slot_;
};

// A test's own directory at `path`, made fresh (whatever was there is removed first), and removed
// with everything in it when this goes, also when a signal ends the program. Modes a test took
// away are given back first, so that nothing it left unreadable or unwritable stays behind.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::filesystem::path path) : path_(made(std::move(path))), removed_on_signal_(path_) {}
  // The registration is a member, so it is dropped only once the directory is gone.
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                   ignored);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path made(std::filesystem::path path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
  }

  std::filesystem::path path_;
  RemovedOnSignal removed_on_signal_;
};

}  // namespace test_support
