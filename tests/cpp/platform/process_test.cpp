#include "platform/process.hpp"
#include "platform/process_ended.hpp"
#include "platform/process_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/case_names.hpp"
#include "support/forked_child.hpp"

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

// Whatever group the command's own background child moves to (a backgrounded time-out makes one of
// its own), its output is waited for.
TEST(RunChild, BackgroundChildInAGroupOfItsOwnKeepsTheRunWaiting) {
  auto result = run_shell("timeout 20 sh -c 'sleep 0.3; echo late' & echo x", RunOptions{.timeout = 10s});
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::Exited);
  EXPECT_EQ(result.out, "x\nlate\n");
}

TEST(RunChild, BackgroundChildHoldingTheOutputKeepsTheRunWaiting) {
  auto result = run_shell("(sleep 1000) & echo started", RunOptions{.timeout = 1s});
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::TimedOut);
  EXPECT_EQ(result.out, "started\n");
}

// A process outside the command's session holding the write ends of the command's output pipes, as
// one forked by another thread of the host while the pipes were being made does. No fork can be
// aimed at that moment, so it takes them through /proc instead: the command tells it its pid, and
// waits until it says whether it holds them. It holds them until released.
class StrangerHoldingTheOutput {
 public:
  StrangerHoldingTheOutput() {
    // The command inherits its ends of the first two; the release pipe is the stranger's alone.
    EXPECT_EQ(::pipe(report_), 0);
    EXPECT_EQ(::pipe(said_), 0);
    EXPECT_EQ(::pipe2(release_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) hold();
    ::close(report_[0]);
    ::close(said_[1]);
    ::close(release_[0]);
  }
  ~StrangerHoldingTheOutput() {
    release();
    ::close(report_[1]);
    ::close(said_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // `then`, run by a command that first has the stranger take its output and prints what it said.
  std::string script(const std::string& then) const {
    return "echo $$ > /dev/fd/" + std::to_string(report_[1]) + "; read said < /dev/fd/" + std::to_string(said_[0]) +
           "; echo \"$said\"; " + then;
  }
  void release() {
    if (release_[1] >= 0) ::close(std::exchange(release_[1], -1));
  }

 private:
  // In the forked child: calls safe after a fork only.
  [[noreturn]] void hold() {
    ::close(report_[1]);
    ::close(said_[0]);
    ::close(release_[1]);
    char pid[32] = {};
    for (std::size_t at = 0; at + 1 < sizeof pid && ::read(report_[0], pid + at, 1) == 1 && pid[at] != '\n'; ++at) {
    }
    for (char& c : pid) c = c == '\n' ? '\0' : c;
    char out[64] = "/proc/";
    char err[64] = "/proc/";
    ::strcat(::strcat(out, pid), "/fd/1");
    ::strcat(::strcat(err, pid), "/fd/2");
    const bool held = ::open(out, O_WRONLY) >= 0 && ::open(err, O_WRONLY) >= 0;
    const char* said = held ? "held\n" : "not held\n";
    [[maybe_unused]] auto written = ::write(said_[1], said, ::strlen(said));
    char byte = 0;
    [[maybe_unused]] auto ended = ::read(release_[0], &byte, 1);
    ::_exit(0);
  }

  int report_[2] = {-1, -1};
  int said_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(RunChild, ReturnsOnceTheChildExitedWhileAStrangerHoldsTheOutput) {
  StrangerHoldingTheOutput stranger;
  auto result = run_shell(stranger.script("echo hi; echo there >&2"));
  stranger.release();
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::Exited);
  EXPECT_EQ(result.out, "held\nhi\n");
  EXPECT_EQ(result.err, "there\n");
}

// What the command left running in its session still keeps the run waiting, stranger or not: the
// background child's output, written only after the shell has gone, arrives whole.
TEST(RunChild, BackgroundChildStillKeepsTheRunWaitingWhileAStrangerHoldsTheOutput) {
  StrangerHoldingTheOutput stranger;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::fcntl(gate[1], F_SETFD, FD_CLOEXEC), 0);
  RunOptions options;
  // Opens the gate once the shell has printed its last line.
  options.on_stdout = [&, seen = std::string()](std::string_view bytes) mutable {
    seen.append(bytes);
    if (seen.ends_with("hi\n") && gate[1] >= 0) ::close(std::exchange(gate[1], -1));
  };
  auto result = run_shell(
      stranger.script("(read x < /dev/fd/" + std::to_string(gate[0]) + "; sleep 0.2; echo late) & echo hi"), options);
  stranger.release();
  ::close(gate[0]);
  if (gate[1] >= 0) ::close(gate[1]);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::Exited);
  EXPECT_EQ(result.out, "held\nhi\nlate\n");
}

// The pid a command wrote on a line of its own after `label` and a space.
long pid_after(const std::string& text, const std::string& label) {
  auto at = text.find(label + " ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + label.size() + 1));
}

// Kills the group that a process the command started in a session of its own leads.
void kill_group_of(long pid) {
  if (pid > 1) ::kill(static_cast<pid_t>(-pid), SIGKILL);
}

// Whether the process still runs: neither gone nor only waiting to be reaped.
bool still_runs(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto state_at = text.rfind(')') + 2;
  return state_at < text.size() && text[state_at] != 'Z' && text[state_at] != 'X';
}

// A pipe the command reads from until the test opens it: `script_read()` waits in the command.
class Gate {
 public:
  Gate() {
    EXPECT_EQ(::pipe(ends_), 0);
    // Only the read end is the command's.
    EXPECT_EQ(::fcntl(ends_[1], F_SETFD, FD_CLOEXEC), 0);
  }
  ~Gate() {
    open();
    ::close(ends_[0]);
  }
  std::string script_read() const { return "read gate < /dev/fd/" + std::to_string(ends_[0]); }
  void open() {
    if (ends_[1] >= 0) ::close(std::exchange(ends_[1], -1));
  }

 private:
  int ends_[2] = {-1, -1};
};

// Processes a command starts outside its session that hold its output for a minute: one in a
// session of its own, and a time-out started in one, which also puts itself in a group of its own.
const std::string kStrangers[] = {"setsid sleep 60", "setsid timeout 60 sleep 60"};

// A background child of the command has exited while a process outside the session still holds the
// output, and waits to be reaped by a parent that never does: the subshell that started it became
// the stranger. Nothing is left running in the session, so the run returns with all the output.
TEST(RunChild, ABackgroundChildThatExitedKeepsNoRunWaiting) {
  for (const auto& stranger : kStrangers) {
    SCOPED_TRACE(stranger);
    auto result = run_shell("echo x; ((sleep 0.2; echo late) & exec " + stranger + ") & echo stranger $! >&2",
                            RunOptions{.timeout = 5s});
    kill_group_of(pid_after(result.err, "stranger"));
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->end, RunEnd::Exited);
    EXPECT_EQ(result.out, "x\nlate\n");
  }
}

// Runs `body` in a forked child that is a subreaper, as a program running as PID 1 in a container
// is: orphans become its children and nobody else reaps them. Returns what the body said.
std::string in_a_subreaper(const std::function<std::string()>& body) {
  return testing_support::in_forked_child(
      [&] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? body() : std::string("not a subreaper"); });
}

// As the subreaper, the program is the parent of the command's orphaned background child: the
// run reaps it, and nothing else. A child of the program's own that has exited keeps its status
// for whoever waits for it, and so does the stranger, outside the session.
TEST(RunChild, AsASubreaperTheRunReapsTheSessionsExitedChildrenAndNoOther) {
  for (const auto& stranger : kStrangers) {
    SCOPED_TRACE(stranger);
    std::string said = in_a_subreaper([&] {
      pid_t own_child = ::fork();
      if (own_child == 0) ::_exit(7);
      auto result = run_shell(
          "echo x; " + stranger + " & echo stranger $! >&2; (sleep 0.2; echo late) & echo member $! >&2",
          RunOptions{.timeout = 5s});
      long stranger_pid = pid_after(result.err, "stranger");
      long member_pid = pid_after(result.err, "member");
      kill_group_of(stranger_pid);
      if (stranger_pid <= 1 || member_pid <= 1) return "no pids in '" + result.err + "'";
      std::string told = result.outcome && result.outcome->end == RunEnd::Exited ? "exited" : "did not exit";
      told += " with '" + result.out + "'";
      int status = 0;
      told += ::waitpid(static_cast<pid_t>(member_pid), &status, WNOHANG) < 0 && errno == ECHILD
                  ? "; member reaped"
                  : "; member left";
      told += ::waitpid(own_child, &status, 0) == own_child
                  ? "; own child's code " + std::to_string(WEXITSTATUS(status))
                  : "; own child's status taken";
      told += ::waitpid(static_cast<pid_t>(stranger_pid), &status, 0) == stranger_pid ? "; stranger's status kept"
                                                                                      : "; stranger's status taken";
      return told;
    });
    EXPECT_EQ(said, "exited with 'x\nlate\n'; member reaped; own child's code 7; stranger's status kept");
  }
}

// A writer outside the session keeps the output full while the reading is slow. What the pipes hold
// once the command has exited is read within the call's time-out and cancel, and no more than
// that: the run returns while the writer still writes.
enum class DrainStop { TimeOut, Cancel, None };

struct DrainCase {
  const char* name;
  DrainStop stop;
  RunEnd end;
};

class DrainAfterTheExit : public testing::TestWithParam<DrainCase> {};

TEST_P(DrainAfterTheExit, HonoursTheTimeOutAndTheCancel) {
  const auto& each = GetParam();
  Gate gate;
  Interrupt interrupt;
  RunOptions options{.timeout = each.stop == DrainStop::TimeOut ? 1s : 30s, .interrupt = &interrupt};
  int chunks = 0;
  // The first chunk, read while the command waits at the gate, lets it write 16 KiB and exit;
  // the second, read after the exit, stops the run.
  options.on_stdout = [&, seen = std::string()](std::string_view bytes) mutable {
    seen.append(bytes);
    if (++chunks == 1) {
      gate.open();
      EXPECT_TRUE(process_ended(pid_after(seen, "shell")));
    } else if (chunks == 2 && each.stop == DrainStop::TimeOut) {
      std::this_thread::sleep_for(*options.timeout + 100ms);
    } else if (chunks == 2 && each.stop == DrainStop::Cancel) {
      interrupt.raise();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  };
  // The writer holds a read end of the output too, so that the run's closing its own ends
  // neither the writer nor its writing when there is room. The shell exits once the writer has
  // left its session: until then the writer is the command's, and a cancel kills it.
  auto result = run_shell("echo shell $$; " + gate.script_read() +
                              "; head -c 16384 /dev/zero; setsid timeout 10 sh -c 'exec yes 3</proc/self/fd/1' &"
                              " w=$!; echo writer $w >&2;"
                              " while [ \"$(cut -d' ' -f6 /proc/$w/stat)\" = $$ ]; do sleep 0.01; done",
                          options);
  long writer = pid_after(result.err, "writer");
  const bool writer_ran_on = still_runs(writer);
  kill_group_of(writer);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, each.end);
  EXPECT_GE(chunks, 2);
  EXPECT_TRUE(writer_ran_on) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Stops, DrainAfterTheExit,
                         testing::Values(DrainCase{"time-out", DrainStop::TimeOut, RunEnd::TimedOut},
                                         DrainCase{"cancel", DrainStop::Cancel, RunEnd::Interrupted},
                                         DrainCase{"neither", DrainStop::None, RunEnd::Exited}),
                         korvo_testing::label_by(&DrainCase::name));

// A command whose output ends with its exit (whatever it ran in the foreground) leaves nothing in
// its session to look for: its run costs no walk over the machine's processes, however many run.
TEST(RunChild, ACommandWhoseOutputEndsAtItsExitMakesNoWalkOverTheProcessTable) {
  const char* scripts[] = {"true", "echo hi", "printf out; printf err >&2; exit 3", "echo a | cat", "kill -9 $$"};
  const auto walks_before = process_table_walks();
  for (int round = 0; round < 10; ++round) {
    for (const char* script : scripts) {
      ASSERT_TRUE(run_shell(script).outcome) << script;
    }
  }
  EXPECT_EQ(process_table_walks() - walks_before, 0u);
}

// The state letter and the parent of a process, from its entry in the process table; a state of 0
// once it has gone.
struct TableEntry {
  char state = 0;
  long parent = 0;
};

TableEntry table_entry(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return {};
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  TableEntry entry;
  fields >> entry.state >> entry.parent;
  return entry;
}

// Whether the process has exited: reaped, or waiting to be.
bool has_exited(long pid) {
  const char state = table_entry(pid).state;
  return state == 'Z' || state == 0;
}

// Waits up to ten seconds for `done`.
bool soon(const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Once the run has seen the command's first process exit while a background child holds the
// output, that process stays an exited child of this program until the run ends: its pid, which
// is the id of the command's session and process group, cannot pass to another process while the
// run may still signal them.
TEST(RunChild, TheCommandsFirstProcessIsReapedOnlyWhenTheRunEnds) {
  Gate gate;
  std::atomic<long> leader{0};
  TableEntry seen_while_waiting;
  const auto walks_before = process_table_walks();
  RunOptions options{.timeout = 30s};
  options.on_stdout = [&, seen = std::string()](std::string_view bytes) mutable {
    seen.append(bytes);
    if (seen.ends_with('\n') && leader == 0) leader = pid_after(seen, "leader");
  };
  // Looks once the run has looked for the session's members after the exit, then lets the
  // background child end.
  std::thread observer([&] {
    soon([&] { return leader > 0 && has_exited(leader) && process_table_walks() > walks_before; });
    seen_while_waiting = table_entry(leader);
    gate.open();
  });
  auto result = run_shell("echo leader $$; (" + gate.script_read() + "; echo late) & exit 0", options);
  observer.join();
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->end, RunEnd::Exited);
  EXPECT_EQ(exit_code_of(result.outcome->wait_status), 0);
  EXPECT_EQ(result.out, "leader " + std::to_string(leader) + "\nlate\n");
  EXPECT_EQ(seen_while_waiting.state, 'Z');
  EXPECT_EQ(seen_while_waiting.parent, ::getpid());
  EXPECT_EQ(table_entry(leader).state, 0) << "not reaped when the run ended";
}

// Runs `body` as the second process of a pid namespace of its own, with the namespace's /proc
// mounted with `proc_options`, in a forked child; the first process reaps every orphan at once, as
// the system's init does. Returns what the body said, or nothing when the system refuses the
// namespaces.
std::optional<std::string> in_a_pid_namespace(const std::function<std::string()>& body,
                                              const char* proc_options = nullptr) {
  std::string said = testing_support::in_forked_child([&]() -> std::string {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) return "refused";
    auto write_file = [](const char* path, const std::string& text) {
      std::ofstream file(path);
      file << text;
      file.close();
      return !file.fail();
    };
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) {
      return "refused";
    }
    int report[2];
    if (::pipe(report) != 0) return "refused";
    pid_t init = ::fork();
    if (init == 0) {
      ::close(report[0]);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, proc_options) != 0) {
        [[maybe_unused]] auto written = ::write(report[1], "refused", 7);
        ::_exit(0);
      }
      pid_t worker = ::fork();
      if (worker == 0) {
        std::string text = body();
        [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
        ::_exit(0);
      }
      ::close(report[1]);
      for (pid_t reaped = 0; reaped != worker && !(reaped < 0 && errno == ECHILD);) {
        reaped = ::waitpid(-1, nullptr, 0);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, count);
    int status = 0;
    ::waitpid(init, &status, 0);
    return text;
  });
  if (said == "refused") return std::nullopt;
  return said;
}

// The fault a paused program met: the command's first process and then its background child exit,
// and while the run is held up (here by its output handler, as a stop, a debugger or a frozen
// container holds it) past its deadline, a new process takes the freed pid and starts a session
// of its own under it. The pid is still the command's, so no process takes it; the run reports
// the command's exit, and the new process runs on.
TEST(RunChild, AProcessStartedWhileTheRunWasHeldUpIsNeverTakenForTheCommands) {
  auto said = in_a_pid_namespace([] {
    Gate gate;
    std::atomic<long> leader{0};
    long member = 0;
    pid_t newcomer = 0;
    std::string how;
    const auto walks_before = process_table_walks();
    RunOptions options{.timeout = 2s};
    options.on_stdout = [&, seen = std::string()](std::string_view bytes) mutable {
      seen.append(bytes);
      if (leader == 0 && seen.ends_with('\n')) {
        member = pid_after(seen, "member");
        leader = pid_after(seen, "leader");
      }
      if (!seen.ends_with("late\n") || newcomer != 0) return;
      if (!soon([&] { return table_entry(member).state == 0; })) how += "member not reaped; ";
      {
        std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
        last_pid << leader - 1;
      }
      newcomer = ::fork();
      if (newcomer == 0) {
        ::setsid();
        ::pause();
        ::_exit(0);
      }
      how += newcomer == leader ? "took the pid; " : "";
      std::this_thread::sleep_for(*options.timeout + 200ms);
    };
    std::thread observer([&] {
      soon([&] { return leader > 0 && has_exited(leader) && process_table_walks() > walks_before; });
      gate.open();
    });
    auto result = run_shell("(" + gate.script_read() + "; echo late) & echo member $! leader $$; exit 0", options);
    observer.join();
    if (newcomer <= 0) return "no newcomer; " + how;
    // A kill the run sent decides how the newcomer ends, whatever is sent after it.
    ::kill(newcomer, SIGTERM);
    int status = 0;
    ::waitpid(newcomer, &status, 0);
    how += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "was killed; " : "ran on; ";
    if (!result.outcome) return how + "failed";
    how += result.outcome->end == RunEnd::Exited
               ? "exit " + std::to_string(exit_code_of(result.outcome->wait_status))
               : std::string(result.outcome->end == RunEnd::TimedOut ? "timed out" : "interrupted");
    return how + (result.out.ends_with("late\n") ? " with all the output" : " with '" + result.out + "'");
  });
  if (!said) GTEST_SKIP() << "the system refuses a user and pid namespace";
  EXPECT_EQ(*said, "ran on; exit 0 with all the output");
}

// Where the process table hides other users' processes, the command's first process is reaped
// before the session is looked at, and its group asked besides: the run still waits for the
// background child, and not for a process the command started in a session of its own.
TEST(RunChild, WhereTheTableHidesProcessesTheRunStillWaitsForTheSessionAlone) {
  auto said = in_a_pid_namespace(
      [] {
        auto result = run_shell("echo x; (sleep 0.2; echo late) & setsid sleep 30 & echo stranger $! >&2",
                                RunOptions{.timeout = 10s});
        const long stranger = pid_after(result.err, "stranger");
        const bool stranger_ran_on = still_runs(stranger);
        kill_group_of(stranger);
        if (!result.outcome || result.outcome->end != RunEnd::Exited) return std::string("did not exit");
        return "exited with '" + result.out + "'" + (stranger_ran_on ? "" : "; the stranger was waited for");
      },
      "hidepid=2");
  if (!said) GTEST_SKIP() << "the system refuses a user and pid namespace";
  EXPECT_EQ(*said, "exited with 'x\nlate\n'");
}

// A child forked while other threads start commands (and count their spawns under a lock) runs
// commands of its own; one that hangs is ended by its alarm. Under the sanitizers a forked child of
// a threaded process is not sound: their runtime keeps locks of its own (the address sanitizer's
// record of allocation stacks) that a fork can copy held, and the child's first free then waits on
// one for ever.
TEST(RunChild, AChildForkedWhileOtherThreadsStartCommandsRunsCommandsOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> starters;
  for (int index = 0; index < 4; ++index) {
    starters.emplace_back([&] {
      while (!stop) [[maybe_unused]] auto ran = run_child(ChildCommand{{"true"}, {}, {}}, RunOptions{.timeout = 5s});
    });
  }
  int hung = 0;
  int failed = 0;
  for (int round = 0; round < 300; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);
      auto ran = run_child(ChildCommand{{"sh", "-c", "echo hi"}, {}, {}}, RunOptions{.timeout = 5s});
      ::_exit(ran && ran->end == RunEnd::Exited && ran->wait_status == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    hung += WIFSIGNALED(status) ? 1 : 0;
    failed += WIFEXITED(status) && WEXITSTATUS(status) != 0 ? 1 : 0;
  }
  stop = true;
  for (auto& starter : starters) starter.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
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

// A time-out or an interrupt kills what the command started in other groups too (a backgrounded
// time-out and its child), not only the command's own group.
TEST(RunChild, TimeOutAndInterruptKillWhatTheCommandStartedInOtherGroups) {
  for (const RunEnd stop : {RunEnd::TimedOut, RunEnd::Interrupted}) {
    SCOPED_TRACE(stop == RunEnd::TimedOut ? "time-out" : "interrupt");
    Interrupt interrupt;
    RunOptions options{.timeout = stop == RunEnd::TimedOut ? 2s : 30s, .interrupt = &interrupt};
    // Once both processes have said who they are, the run is stopped.
    options.on_stdout = [&, seen = std::string()](std::string_view bytes) mutable {
      seen.append(bytes);
      if (pid_after(seen, "inner") <= 0 || pid_after(seen, "outer") <= 0 || !seen.ends_with('\n')) return;
      if (stop == RunEnd::Interrupted) interrupt.raise();
      else std::this_thread::sleep_for(*options.timeout + 100ms);
    };
    auto result = run_shell("timeout 60 sh -c 'echo inner $$; exec sleep 60' & echo outer $!; wait", options);
    const long outer = pid_after(result.out, "outer");
    const long inner = pid_after(result.out, "inner");
    const bool both_ended = process_ended(outer) && process_ended(inner);
    kill_group_of(outer);
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->end, stop);
    ASSERT_GT(outer, 1) << result.out;
    ASSERT_GT(inner, 1) << result.out;
    EXPECT_TRUE(both_ended);
  }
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

// An orderly exit ends the runs under way as an interrupt does, waiting until each has returned
// (its child reaped), and every run after it ends as interrupted without starting anything. In a
// forked child: the refusal lasts for the life of the process.
TEST(RunChild, EndingTheChildrenStopsTheRunsUnderWayAndStartsNoMore) {
  const std::string text = testing_support::in_forked_child([]() -> std::string {
    ::alarm(20);
    const std::string marker = "/tmp/korvo-end-children-" + std::to_string(::getpid());
    std::atomic<long> sleeper{0};
    std::optional<Captured> stopped;
    std::thread runner([&] {
      RunOptions options;
      options.on_stdout = [&, seen = std::string()](std::string_view bytes) mutable {
        seen.append(bytes);
        if (seen.ends_with('\n')) sleeper = std::stol(seen);
      };
      stopped = run_shell("sleep 2 & echo $!; wait; touch " + marker, options);
    });
    while (sleeper == 0) std::this_thread::sleep_for(1ms);
    const bool none_left = end_children(deadline_after(10s));
    const bool gone = process_ended(sleeper);
    runner.join();
    auto later = run_shell("touch " + marker);
    std::this_thread::sleep_for(2500ms);
    const bool marked = ::access(marker.c_str(), F_OK) == 0;
    ::unlink(marker.c_str());
    std::string failures;
    if (!none_left || !gone) failures += "the command under way was not ended; ";
    if (!stopped || !stopped->outcome || stopped->outcome->end != RunEnd::Interrupted) failures += "not interrupted; ";
    if (!later.outcome || later.outcome->end != RunEnd::Interrupted) failures += "a later run was not refused; ";
    if (marked) failures += "a command changed a file after the end; ";
    return failures;
  });
  EXPECT_EQ(text, "");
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

// The body of the test below, run only in a fresh process of this program that the test starts:
// while the process's first command runs, another thread forks over and over, and each child runs
// a command of its own. Prints how many children there were and how many of them had not ended
// within a generous time (each was then killed).
TEST(FirstCommand, DISABLED_ChildrenForkedWhileItRuns) {
  auto run_true = [] {
    ChildCommand command;
    command.argv = {"true"};
    RunOptions options;
    options.timeout = 30s;
    auto ran = run_child(command, options);
    return ran && ran->end == RunEnd::Exited && ran->wait_status == 0;
  };
  std::atomic<bool> first_done{false};
  std::atomic<int> forked{0};
  std::vector<pid_t> children;
  std::thread forker([&] {
    while (!first_done.load() || forked.load() < 20) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(run_true() ? 0 : 1);
      if (child < 0) break;
      children.push_back(child);
      forked.fetch_add(1);
    }
  });
  while (forked.load() == 0) std::this_thread::yield();
  const bool first_ran = run_true();
  first_done = true;
  forker.join();
  int hung = 0;
  int failed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (const pid_t child : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (done == 0) {
      ++hung;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  std::printf("first %d children %zu hung %d failed %d\n", first_ran ? 1 : 0, children.size(), hung, failed);
}

// A child forked by another thread while the process's first command is being started must find
// nothing of the parent's spawns half made, and run commands of its own. Each round is a fresh
// process of this program, with every function-local static held 3 ms in the making (a preloaded
// shim), so that forks land in that window. Under the sanitizers a forked child of a threaded
// process is not sound (their allocator is not held across fork), and their runtime must come
// first of the preloaded libraries: skipped there.
TEST(FirstCommand, AChildForkedWhileItStartsRunsCommandsOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  int children = 0;
  for (int round = 0; round < 6; ++round) {
    ChildCommand command;
    command.argv = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=FirstCommand.DISABLED_ChildrenForkedWhileItRuns"};
    command.env = {{"LD_PRELOAD", KORVO_GUARD_DELAY_SHIM}};
    RunOptions options;
    options.timeout = 120s;
    std::string out;
    options.on_stdout = [&](std::string_view bytes) { out.append(bytes); };
    auto ran = run_child(command, options);
    ASSERT_TRUE(ran && ran->end == RunEnd::Exited && ran->wait_status == 0) << out;
    int first = 0, made = 0, hung = -1, failed = -1;
    const auto said = out.find("first ");
    ASSERT_NE(said, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + said, "first %d children %d hung %d failed %d", &first, &made, &hung, &failed), 4);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(hung, 0) << "of " << made << " children in round " << round;
    EXPECT_EQ(failed, 0) << "of " << made << " children in round " << round;
    children += made;
  }
  EXPECT_GE(children, 6 * 20);
}

}  // namespace
}  // namespace platform::process
