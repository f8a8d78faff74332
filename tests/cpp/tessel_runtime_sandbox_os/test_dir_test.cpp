// A test's directory when a signal ends the test program (Ctrl-C during ctest reaches every test
// program at once): removed with all it holds, whatever modes a test left inside it, and the
// program still ends by that signal. A forked copy of the program ended by a signal (tests end
// their children so) leaves the directory to the process that made it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace tessel_runtime_sandbox_os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child holding a TestDir full of awkward entries, which says its path on a pipe and then waits
// to be signalled; with `fork_copy`, also a forked copy of it, whose pid comes first.
struct Holder {
  pid_t pid = -1;
  pid_t copy = -1;
  fs::path path;
};

Holder start_holder(const fs::path& outside, bool fork_copy) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  Holder holder;
  holder.pid = ::fork();
  if (holder.pid == 0) {
    ::close(pipe_ends[0]);
    ::alarm(60);  // never outlives a test that failed to signal it
    TestDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    write_file(dir.path() / "a" / "b" / "file", "x");
    fs::create_directory(dir.path() / "locked");
    write_file(dir.path() / "locked" / "file", "x");
    ::chmod((dir.path() / "locked").c_str(), 0);
    ::chmod((dir.path() / "a").c_str(), 0500);
    fs::create_directory_symlink(outside, dir.path() / "link");
    ::signal(SIGCHLD, SIG_IGN);  // the copy, once ended, is gone rather than a zombie
    pid_t copy = fork_copy ? ::fork() : -1;
    if (copy == 0) {
      ::alarm(60);
      for (;;) ::pause();
    }
    const std::string said = std::to_string(copy) + " " + dir.path().native() + "\n";
    if (::write(pipe_ends[1], said.data(), said.size()) < 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(pipe_ends[1]);
  std::string said;
  char buffer[512];
  for (ssize_t count; !said.ends_with('\n') && (count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, count);
  }
  ::close(pipe_ends[0]);
  const auto space = said.find(' ');
  EXPECT_NE(space, std::string::npos) << said;
  holder.copy = std::stoi(said.substr(0, space));
  holder.path = said.substr(space + 1, said.size() - space - 2);
  return holder;
}

// How the process ended, or nullopt when it had not within 30 s (then it is killed).
std::optional<int> ended_by(pid_t pid, bool is_child) {
  for (int tries = 0; tries < 3000; ++tries) {
    if (is_child) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    } else if (::kill(pid, 0) != 0) {
      return 0;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  return std::nullopt;
}

class TestDirOnSignal : public ::testing::TestWithParam<int> {};

TEST_P(TestDirOnSignal, RemovedWhenTheSignalEndsTheProgramAndTheProgramEndsByIt) {
  struct sigaction current {};
  ::sigaction(GetParam(), nullptr, &current);
  if (current.sa_handler == SIG_IGN) GTEST_SKIP() << "the signal is ignored in this run";
  TestDir outside;
  write_file(outside.path() / "kept", "x");

  const Holder holder = start_holder(outside.path(), false);
  ASSERT_TRUE(fs::is_directory(holder.path));
  ::kill(holder.pid, GetParam());

  EXPECT_EQ(ended_by(holder.pid, true), GetParam());
  EXPECT_FALSE(fs::exists(fs::symlink_status(holder.path))) << holder.path;
  EXPECT_EQ(read_file(outside.path() / "kept"), "x");  // a link inside is removed, not followed
}

TEST_P(TestDirOnSignal, AForkedCopyEndedBySignalLeavesTheDirectory) {
  struct sigaction current {};
  ::sigaction(GetParam(), nullptr, &current);
  if (current.sa_handler == SIG_IGN) GTEST_SKIP() << "the signal is ignored in this run";
  TestDir outside;

  const Holder holder = start_holder(outside.path(), true);
  ASSERT_GT(holder.copy, 0);
  ::kill(holder.copy, GetParam());
  EXPECT_TRUE(ended_by(holder.copy, false).has_value());
  EXPECT_TRUE(fs::exists(holder.path / "a" / "b" / "file"));

  ::kill(holder.pid, GetParam());
  EXPECT_EQ(ended_by(holder.pid, true), GetParam());
  EXPECT_FALSE(fs::exists(fs::symlink_status(holder.path)));
}

INSTANTIATE_TEST_SUITE_P(Signals, TestDirOnSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

}  // namespace
}  // namespace tessel_runtime_sandbox_os
