// File locks: one holder at a time, in one process as across processes; never kept by a forked
// child; never taken through what is not a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/test_directory.hpp"

namespace platform {
namespace {

// Whether the child exits with status 0 within ten seconds; killed and reaped when it does not.
bool exits_well(pid_t child) {
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The number of the system call the thread `tid` of this process is inside, -1 while it runs or
// when it cannot be told. Reads into a buffer of its own: it runs inside fork() too.
long system_call_of(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0 || text[0] < '0' || text[0] > '9') return -1;
  return std::strtol(text, nullptr, 10);
}

// Whether the thread `tid` is inside the system call `number` within ten seconds.
bool comes_into(pid_t tid, long number) {
  for (int i = 0; i < 10000; ++i) {
    if (system_call_of(tid) == number) return true;
    ::usleep(1000);
  }
  return false;
}

// An open(2) of a FIFO with no writer through ForkLocalFd, on a thread of its own: it waits until
// release() opens the writing end, as an open that a lease holds, or a hung network file system,
// waits. The FIFO is released at the latest after twenty seconds, or when the object goes.
class WaitingOpen {
 public:
  explicit WaitingOpen(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    thread_ = std::thread([this] {
      tid_ = static_cast<pid_t>(::gettid());
      auto opened = ForkLocalFd::open(fifo_, O_RDONLY);
      if (opened) {
        if (flock_retrying(opened->get(), LOCK_EX) == 0) file_ = std::move(*opened);
      }
      opened_ = true;
    });
    watchdog_ = std::thread([this] {
      for (int i = 0; i < 2000 && writer_ < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      release();
    });
    while (tid_ == 0) std::this_thread::yield();
  }
  ~WaitingOpen() {
    release();
    thread_.join();
    watchdog_.join();
    ::close(writer_);
  }
  pid_t tid() const { return tid_; }
  // Whether the thread waits inside the open.
  bool waits() const { return comes_into(tid_, SYS_openat); }
  // Called inside fork() too: no allocation, no lock.
  void release() {
    if (writer_ >= 0) return;
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int none = -1;
    if (!writer_.compare_exchange_strong(none, fd)) ::close(fd);
  }
  // The descriptor, opened and locked; none when either failed.
  const ForkLocalFd* locked() {
    while (!opened_) std::this_thread::yield();
    return file_.get() >= 0 ? &file_ : nullptr;
  }

 private:
  std::filesystem::path fifo_;
  std::atomic<pid_t> tid_ = 0;
  std::atomic<bool> opened_ = false;
  ForkLocalFd file_;
  std::atomic<int> writer_ = -1;
  std::thread thread_;
  std::thread watchdog_;
};

// Lets a WaitingOpen go from inside the fork, after korvo's fork handlers have taken their locks
// and before the child is made (handlers registered first run last, and this one is registered
// before anything of korvo as the program loads), and waits there until its open has returned:
// the child is then forked between that open and the listing of what it opened.
struct OpenedInTheFork {
  std::atomic<WaitingOpen*> armed = nullptr;
  std::atomic<bool> done = false;
};
OpenedInTheFork g_opened_in_the_fork;

void release_inside_the_fork() {
  WaitingOpen* open = g_opened_in_the_fork.armed.exchange(nullptr);
  if (open == nullptr) return;
  open->release();
  // Out of the open, and waiting for the mutex that this fork holds.
  g_opened_in_the_fork.done = comes_into(open->tid(), SYS_futex);
}

__attribute__((constructor(101))) void register_before_korvo() {
  ::pthread_atfork(release_inside_the_fork, nullptr, nullptr);
}

// Whether a descriptor of this process holds a flock(2) lock, as the system lists them per open
// file description.
bool holds_a_lock() {
  for (int fd = 0; fd < 1024; ++fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = ::open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) continue;
    char text[4096] = {};
    const ssize_t got = ::read(info, text, sizeof text - 1);
    ::close(info);
    if (got > 0 && std::strstr(text, "FLOCK") != nullptr) return true;
  }
  return false;
}

class FileLockTest : public test_support::DirectoryTest {
 protected:
  // The lock, which the test expects to get.
  std::optional<FileLock> take() {
    auto taken = FileLock::try_lock(lock_path());
    EXPECT_TRUE(taken && *taken) << (taken ? "held elsewhere" : taken.error().message());
    if (!taken) return std::nullopt;
    return std::move(*taken);
  }
  bool is_free() {
    auto taken = FileLock::try_lock(lock_path());
    EXPECT_TRUE(taken) << taken.error().message();
    return taken && taken->has_value();
  }
  std::filesystem::path lock_path() const { return directory_ / "run.lock"; }
};

TEST_F(FileLockTest, OneHolderAtATimeInOneProcessUntilItGoes) {
  std::optional<FileLock> first = take();
  ASSERT_TRUE(first);
  EXPECT_FALSE(is_free());
  struct stat info {};
  ASSERT_EQ(::stat(lock_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  FileLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(is_free()) << "the moved lock is still held";
  std::thread([&] { EXPECT_FALSE(is_free()); }).join();
  { FileLock gone = std::move(moved); }
  EXPECT_TRUE(is_free());
}

// A holder forks and then dies without letting go, as a killed one would: its child, still alive,
// shares the holder's open file description and would keep the lock with it, were its copy of the
// descriptor not closed at the fork. The child then drops the lock object it inherited without
// closing the descriptor's number, which has gone to files of its own by then.
TEST_F(FileLockTest, AForkedChildDoesNotKeepIt) {
  int to_test[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_test), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto held = FileLock::try_lock(lock_path());
    if (!held || !*held) ::_exit(2);
    const pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 3 : 0);  // without letting go
    // The lowest free numbers, the one the fork closed among them.
    int own[64];
    for (int& fd : own) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    char byte = 'r';
    if (::write(to_test[1], &byte, 1) != 1 || ::read(to_child[0], &byte, 1) != 1) ::_exit(4);
    held->reset();
    byte = '0';
    for (int fd : own) {
      if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) byte = '5';
    }
    (void)::write(to_test[1], &byte, 1);
    ::_exit(0);
  }
  ::close(to_test[1]);
  ::close(to_child[0]);
  EXPECT_TRUE(exits_well(holder));
  char byte = 0;
  ASSERT_EQ(::read(to_test[0], &byte, 1), 1) << "the child is ready";
  EXPECT_TRUE(is_free()) << "held by the child of a holder that has gone";
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  ASSERT_EQ(::read(to_test[0], &byte, 1), 1);
  EXPECT_EQ(byte, '0') << "the child closed a descriptor of its own";
  ::close(to_test[0]);
  ::close(to_child[1]);
}

// Forks from two threads at once while a third takes and gives back the lock over and over, the
// first lock of the process among them: no child waits for the list of held locks, or takes a lock
// of its own in vain, and none holds the third thread's lock while it lives (the third then finds
// it held). The sanitizers skip this: the
// address sanitizer's allocator is not held across fork, so a child forked while the third thread
// allocates may wait for its lock for ever.
TEST_F(FileLockTest, ForksAtEveryMomentOfTakingAndGivingBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  std::atomic<bool> done = false;
  std::atomic<int> refused = 0;
  std::thread churn([&] {
    while (!done) {
      auto taken = FileLock::try_lock(lock_path());
      if (!taken || !*taken) ++refused;
    }
  });
  auto fork_children = [&](int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child < 0) return count;
      if (child == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto own = FileLock::try_lock(directory_ / ("child-" + std::to_string(::getpid()) + ".lock"));
        ::_exit(own && *own ? 0 : 1);
      }
      if (!exits_well(child)) ++failed;
    }
    return failed;
  };
  int failed_a = 0;
  std::thread forker([&] { failed_a = fork_children(100); });
  const int failed_b = fork_children(100);
  forker.join();
  done = true;
  churn.join();
  EXPECT_EQ(failed_a + failed_b, 0);
  EXPECT_EQ(refused, 0);
}

// An open that waits (here a FIFO with no writer) holds up no fork of another thread: the child is
// made and ends at once. The open is let go afterwards.
TEST_F(FileLockTest, AnOpenThatWaitsHoldsUpNoFork) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  WaitingOpen open(directory_ / "fifo");
  ASSERT_TRUE(open.waits());
  std::atomic<pid_t> child = 0;
  std::thread forker([&] {
    const pid_t made = ::fork();
    if (made == 0) ::_exit(0);
    child = made;
  });
  bool forked = false;
  for (int i = 0; i < 1000 && !(forked = child != 0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  open.release();
  forker.join();
  EXPECT_TRUE(forked) << "fork() waited for the open";
  ASSERT_GT(child.load(), 0);
  EXPECT_TRUE(exits_well(child));
  EXPECT_NE(open.locked(), nullptr);
}

// A child forked after an open has returned and before its descriptor is listed (which the fork
// holds up) does not share the description that the parent then locks: it would keep the lock once
// the parent let go of it or died.
TEST_F(FileLockTest, AChildForkedBeforeAnOpenIsListedSharesNoLockTakenThroughIt) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  int to_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  WaitingOpen open(directory_ / "fifo");
  ASSERT_TRUE(open.waits());
  g_opened_in_the_fork.done = false;
  g_opened_in_the_fork.armed = &open;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (::read(to_child[0], &byte, 1) != 1) ::_exit(2);
    ::_exit(holds_a_lock() ? 1 : 0);
  }
  g_opened_in_the_fork.armed = nullptr;
  EXPECT_TRUE(g_opened_in_the_fork.done) << "the open did not return inside the fork";
  EXPECT_NE(open.locked(), nullptr);
  // The parent holds its lock while the child looks.
  ASSERT_EQ(::write(to_child[1], "l", 1), 1);
  EXPECT_TRUE(exits_well(child)) << "the child holds the lock taken after the fork";
  ::close(to_child[0]);
  ::close(to_child[1]);
}

// Holders that unlink the file before letting go, as a remover of what it locked does: an opener
// that got the file before the unlink locks it after the release, when the path already names a
// new file that another holds. Such a lock is let go and the path opened again, so that no two
// holders are ever inside at once. The path names the file while it is held, and no longer once
// it is unlinked.
TEST_F(FileLockTest, CountsOnlyWhileThePathNamesTheLockedFile) {
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> failures = 0;
  auto churn = [&] {
    for (int i = 0; i < 2000; ++i) {
      auto taken = FileLock::try_lock(lock_path());
      if (!taken) ++failures;
      if (!taken || !*taken) continue;
      if (inside.fetch_add(1) != 0) ++overlaps;
      if (!(*taken)->still_named()) ++failures;
      inside.fetch_sub(1);
      std::filesystem::remove(lock_path());
      if ((*taken)->still_named()) ++failures;
    }
  };
  std::thread others[3] = {std::thread(churn), std::thread(churn), std::thread(churn)};
  churn();
  for (std::thread& other : others) other.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(failures, 0);
}

TEST_F(FileLockTest, IsNeverTakenThroughWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0);
  auto fifo = FileLock::try_lock(lock_path());  // opened without waiting for a writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), std::errc::invalid_argument);
  std::filesystem::remove(lock_path());
  std::filesystem::create_symlink(directory_ / "elsewhere", lock_path());
  auto linked = FileLock::try_lock(lock_path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(std::filesystem::exists(directory_ / "elsewhere"));
}


// A file unlinked on release goes with its holder, and only the file it held: not while another
// holds it, not when the path names another file by then.
TEST_F(FileLockTest, AFileUnlinkedOnReleaseGoesWithItsHolderOnly) {
  constexpr auto kUnlink = FileLock::OnRelease::Unlink;
  {
    auto held = FileLock::try_lock(lock_path(), kUnlink);
    ASSERT_TRUE(held && *held);
    auto refused = FileLock::try_lock(lock_path(), kUnlink);
    ASSERT_TRUE(refused && !*refused);
    EXPECT_TRUE(std::filesystem::exists(lock_path()));
  }
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  {
    auto held = FileLock::try_lock(lock_path(), kUnlink);
    ASSERT_TRUE(held && *held);
    { std::ofstream(directory_ / "fresh"); }
    std::filesystem::rename(directory_ / "fresh", lock_path());
  }
  EXPECT_TRUE(std::filesystem::exists(lock_path())) << "the file put in its place";
}

// Whether a file is held is looked at without making it or keeping its lock.
TEST_F(FileLockTest, IsHeldLooksWithoutTakingOrMaking) {
  EXPECT_EQ(FileLock::is_held(lock_path()), false);
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  {
    std::optional<FileLock> held = take();
    EXPECT_EQ(FileLock::is_held(lock_path()), true);
  }
  EXPECT_EQ(FileLock::is_held(lock_path()), false);
  EXPECT_TRUE(is_free());
}

// A directory's lock waits for its holder, until its deadline or its stop; a missing directory is
// said to be missing, and nothing is made.
TEST_F(FileLockTest, ADirectoryLockWaitsForItsHolder) {
  const CancellationToken never;
  auto held = FileLock::lock_directory(directory_, kNoDeadline, never);
  ASSERT_TRUE(held) << held.error().message();
  auto late = FileLock::lock_directory(directory_, deadline_after(std::chrono::milliseconds(50)), never);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), std::errc::timed_out);
  CancellationToken stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.cancel();
  });
  auto stopped = FileLock::lock_directory(directory_, kNoDeadline, stop);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), std::errc::operation_canceled);
  std::atomic<bool> let_go = false;
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    let_go = true;
    FileLock gone = std::move(*held);
  });
  auto next = FileLock::lock_directory(directory_, kNoDeadline, never);
  EXPECT_TRUE(next && let_go);
  holder.join();
  auto missing = FileLock::lock_directory(directory_ / "missing", kNoDeadline, never);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(directory_ / "missing"));
}

}  // namespace
}  // namespace platform
