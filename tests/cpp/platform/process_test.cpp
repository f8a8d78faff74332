#include "platform/process.hpp"
#include "platform/process_ended.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/case_names.hpp"

namespace platform::process {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::expected<RunOutcome, ProcessError> outcome;
  std::string out;
  std::string err;
};

Captured run_shell(const std::string& script, RunOptions options = {}, ChildCommand command = {}) {
  Captured captured{RunOutcome{RunEnd::Exited}, {}, {}};
  command.argv = {"sh", "-c", script};
  options.on_stdout = [&, outer = options.on_stdout](std::string_view bytes) {
    captured.out.append(bytes);
    if (outer) outer(bytes);
  };
  options.on_stderr = [&](std::string_view bytes) { captured.err.append(bytes); };
  if (!options.timeout) options.timeout = 30s;  // a broken test fails instead of hanging
  captured.outcome = run_child(command, options);
  return captured;
}

using platform::test_support::process_ended;

struct ExitCase {
  const char* script;
  int exit_code;
  const char* out;
  const char* err;
};

class ExitStatus : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, ReportsCodeAndBothStreams) {
  auto result = run_shell(GetParam().script);
  ASSERT_TRUE(result.outcome) << result.outcome.error().detail;
  EXPECT_EQ(result.outcome->end, RunEnd::Exited);
  EXPECT_EQ(exit_code_of(result.outcome->wait_status), GetParam().exit_code);
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ExitStatus,
    testing::Values(ExitCase{"true", 0, "", ""}, ExitCase{"printf out; printf err >&2; exit 3", 3, "out", "err"},
                    ExitCase{"echo x; kill -9 $$", -1, "x\n", ""},
                    // standard input is /dev/null: a reader ends at once instead of waiting
                    ExitCase{"cat; read line; echo $?", 0, "1\n", ""}),
    korvo_testing::label_by(&ExitCase::script));

TEST(RunChild, EnvironmentPairsReplaceInheritedAndEarlierOnes) {
  ::setenv("KORVO_PROCESS_TEST", "inherited", 1);
  ChildCommand command;
  command.env = {{"KORVO_PROCESS_TEST", "first"}, {"KORVO_PROCESS_TEST", "bar"}, {"OTHER_VAR", "x y"}};
  auto result = run_shell("echo \"$KORVO_PROCESS_TEST\" \"$OTHER_VAR\"", {}, command);
  ::unsetenv("KORVO_PROCESS_TEST");
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.out, "bar x y\n");
}

TEST(RunChild, WorkingDirectoryIsUsedAndAMissingOneFailsToStart) {
  ChildCommand command;
  command.cwd = "/";
  auto result = run_shell("pwd", {}, command);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.out, "/\n");

  command.cwd = "/no/such/directory/here";
  auto missing = run_shell("pwd", {}, command);
  ASSERT_FALSE(missing.outcome);
  EXPECT_EQ(missing.outcome.error().code, std::errc::no_such_file_or_directory);
}

TEST(RunChild, RefusesTextsWithNulBeforeStarting) {
  struct Case {
    ChildCommand command;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"sh", "-c", std::string("echo a\0b", 8)}, {}, {}}, "command contains a NUL character"},
      {{{"sh", "-c", "true"}, std::string("/tmp\0/x", 7), {}}, "working directory contains a NUL character"},
      {{{"sh", "-c", "true"}, {}, {{"A", std::string("x\0y", 3)}}}, "environment variable contains a NUL character"},
      {{{"sh", "-c", "true"}, {}, {{"A=B", "x"}}}, "invalid environment variable name: A=B"},
  };
  for (const auto& each : cases) {
    auto outcome = run_child(each.command, {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, std::errc::invalid_argument);
    EXPECT_EQ(outcome.error().detail, each.message);
  }
}

TEST(RunChild, TimeOutKillsTheWholeGroup) {
  // The pipeline's members hold the pipes open; killing only the shell would hang the read.
  auto result = run_shell("sleep 1000 & echo $!; sleep 1000 | cat", RunOptions{.timeout = 1s});
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::TimedOut);
  long background = std::stol(result.out);
  EXPECT_TRUE(process_ended(background));
}

TEST(RunChild, BackgroundChildHoldingTheOutputKeepsTheRunWaiting) {
  auto result = run_shell("(sleep 1000) & echo started", RunOptions{.timeout = 1s});
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::TimedOut);
  EXPECT_EQ(result.out, "started\n");
}

TEST(RunChild, InterruptStopsARunningChildAndItsGroup) {
  Interrupt interrupt;
  std::string pid_text;
  RunOptions options{.interrupt = &interrupt};
  options.on_stdout = [&](std::string_view bytes) {
    pid_text.append(bytes);
    if (pid_text.ends_with('\n')) interrupt.raise();
  };
  auto result = run_shell("sleep 1000 & echo $!; wait", options);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::Interrupted);
  EXPECT_TRUE(process_ended(std::stol(pid_text)));
}

TEST(RunChild, InterruptRaisedFromAnotherThreadWakesTheWait) {
  Interrupt interrupt;
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    interrupt.raise();
  });
  auto result = run_shell("exec sleep 1000", RunOptions{.interrupt = &interrupt});
  raiser.join();
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::Interrupted);
}

TEST(RunChild, ChildGetsDefaultSigpipeEvenWhenTheHostIgnoresIt) {
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto result = run_shell("yes | head -n 1; echo \"${PIPESTATUS:-done}\"");
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(exit_code_of(result.outcome->wait_status), 0);
  EXPECT_EQ(result.out, "y\ndone\n");
  EXPECT_EQ(result.err, "");
}

// A child never reads what the host process was given: its standard input is /dev/null even
// when the host's is a pipe with data waiting in it.
TEST(RunChild, StandardInputIsDevNullWhateverTheHostHas) {
  int host_input[2];
  ASSERT_EQ(::pipe(host_input), 0);
  ASSERT_EQ(::write(host_input[1], "secret\n", 7), 7);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(host_input[0], STDIN_FILENO), STDIN_FILENO);
  auto result = run_shell("readlink /proc/self/fd/0; cat");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(host_input[0]);
  ::close(host_input[1]);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.out, "/dev/null\n");
}

TEST(RunChild, LargeOutputOnBothStreamsArrivesWhole) {
  auto result = run_shell("head -c 10000000 /dev/zero; head -c 3000000 /dev/zero >&2");
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.out.size(), 10000000u);
  EXPECT_EQ(result.err.size(), 3000000u);
}

}  // namespace
}  // namespace platform::process
