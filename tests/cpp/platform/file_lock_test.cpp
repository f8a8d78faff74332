// File locks: one holder at a time, in one process as across processes; never kept by a forked
// child; never taken through what is not a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/test_directory.hpp"

namespace platform {
namespace {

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

// The child of a fork made while the lock is held shares the parent's open file description: were
// it to keep its copy of the descriptor, the lock would outlive the parent's release. The child
// also drops the lock object it inherited without closing the descriptor number, which has gone
// to a file of its own by then.
TEST_F(FileLockTest, AForkedChildDoesNotKeepIt) {
  std::optional<FileLock> held = take();
  ASSERT_TRUE(held);
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto again = FileLock::try_lock(lock_path());
    if (!again || again->has_value()) ::_exit(2);  // the parent holds it
    // The lowest free numbers, the one the fork closed among them.
    int own[64];
    for (int& fd : own) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    char byte = 'r';
    if (::write(to_parent[1], &byte, 1) != 1) ::_exit(4);
    if (::read(to_child[0], &byte, 1) != 1) ::_exit(5);
    held.reset();
    for (int fd : own) {
      if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) ::_exit(3);
    }
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  held.reset();
  EXPECT_TRUE(is_free()) << "released while the child lives";
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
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

}  // namespace
}  // namespace platform
