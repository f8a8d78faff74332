#pragma once
// Running part of a test in a forked child, for what changes the whole process (its credentials,
// its being a subreaper) and must not outlast the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testing_support {

// Runs `body` in a forked child that ends right after it (with status 0; a body may end it
// otherwise to say it failed) and returns the text the body returned.
inline std::string in_forked_child(const std::function<std::string()>& body) {
  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string text = body();
    [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, count);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

}  // namespace testing_support
