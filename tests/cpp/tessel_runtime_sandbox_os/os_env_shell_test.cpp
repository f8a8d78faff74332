/*
 * Runs real shell commands through OsEnv in a fresh directory and checks the result, the error and
 * the streamed chunks that come back. A zero exit gives a result holding both streams; a non-zero
 * exit, a death by signal or a time-out gives ShellFailed, while refused input, a bad directory
 * and cancellation give other errors. The last tests feed chosen bytes straight to
 * utf8_split_point and ShellStream, where read boundaries can be set exactly instead of depending
 * on pipe timing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process_ended.hpp"
#include "support/case_names.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/shell_stream.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace tessel_runtime_sandbox_os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessel_types::EnvError;
using tessel_types::ShellOptions;

using platform::test_support::process_ended;

class OsEnvShell : public testing::Test {
 protected:
  // Declared before env, which is initialised from its path; members are built in this order and
  // destroyed in reverse.
  TestDir dir;
  OsEnv env{dir.path()};

  // A run that fails instead of hanging when something is wrong.
  tessel_types::EnvResult<tessel_types::ShellOutput> run(std::string_view command, ShellOptions options = {}) {
    // Fills in a limit only when the caller set none, so a test's own time-out still counts.
    if (!options.timeout) options.timeout = 30s;
    return env.execute_shell(command, std::move(options));
  }
};

// One command with what it must report. An exit_code of 0 expects a result, anything else a
// ShellFailed error, and -1 stands for a shell that a signal ended, which has no exit code of its
// own.
struct ExitCase {
  const char* command;
  int exit_code;
  const char* out;
  const char* err;
};

// Takes WithParamInterface rather than TestWithParam because OsEnvShell already brings in
// testing::Test.
class OsEnvShellExit : public OsEnvShell, public testing::WithParamInterface<ExitCase> {};

TEST_P(OsEnvShellExit, ReportsExitCodeAndBothStreams) {
  auto result = run(GetParam().command);
  if (GetParam().exit_code == 0) {
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_text, GetParam().out);
    EXPECT_EQ(result->stderr_text, GetParam().err);
    return;
  }
  ASSERT_FALSE(result);
  const auto* failed = std::get_if<EnvError::ShellFailed>(&result.error().value);
  ASSERT_NE(failed, nullptr) << result.error().to_string();
  EXPECT_EQ(failed->exit_code, GetParam().exit_code);
  EXPECT_EQ(failed->stdout_text, GetParam().out);
  EXPECT_EQ(failed->stderr_text, GetParam().err);
  // Separates a command that merely prints "timeout" from one that was stopped, since both carry
  // the same stderr text.
  EXPECT_FALSE(failed->timed_out);
  EXPECT_EQ(result.error().to_string(), "shell command failed: exit " + std::to_string(GetParam().exit_code));
}

// In the printf case the shell turns \377 into the byte FF, which is never valid UTF-8 and comes
// back as U+FFFD (EF BF BD). The expected literal is broken before "b" because b is a hex digit
// and would otherwise extend the \xBD escape.
INSTANTIATE_TEST_SUITE_P(
    Commands, OsEnvShellExit,
    testing::Values(ExitCase{"true", 0, "", ""}, ExitCase{"printf out; printf err >&2", 0, "out", "err"},
                    ExitCase{"echo partial; exit 3", 3, "partial\n", ""}, ExitCase{"kill -9 $$", -1, "", ""},
                    // A command's own "timeout" text is not a time-out.
                    ExitCase{"printf timeout >&2; exit 1", 1, "", "timeout"},
                    ExitCase{"printf 'a\\377b'", 0, "a\xEF\xBF\xBD" "b", ""},
                    // Standard input is empty: a reader ends at once.
                    ExitCase{"cat; echo done", 0, "done\n", ""}),
    korvo_testing::label_by(&ExitCase::command));

TEST_F(OsEnvShell, EnvironmentPairsAndWorkingDirectories) {
  ShellOptions options;
  options.env = {{"FOO", "bar"}, {"PATH_TOO", "x"}};
  auto result = run("echo $FOO $PATH_TOO; pwd", std::move(options));
  ASSERT_TRUE(result) << result.error().to_string();
  // The expected path is canonical because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(result->stdout_text, "bar x\n" + fs::canonical(dir.path()).native() + "\n");

  fs::create_directory(dir.path() / "sub");
  ShellOptions in_sub;
  in_sub.cwd = dir.path() / "sub";
  EXPECT_EQ(run("pwd", std::move(in_sub))->stdout_text, fs::canonical(dir.path() / "sub").native() + "\n");

  ShellOptions missing;
  // A directory that can't be entered is an io error, not a ShellFailed, as the command never ran.
  missing.cwd = dir.path() / "nowhere";
  EXPECT_EQ(run("pwd", std::move(missing)).error().to_string(), "io error: No such file or directory (os error 2)");
}

TEST_F(OsEnvShell, TextsWithNulAreRefused) {
  // The explicit lengths matter: built from a bare literal, the string would end at the NUL and
  // the test would pass plain text.
  EXPECT_EQ(run(std::string("echo a\0b", 8)).error().to_string(), "io error: command contains a NUL character");
  ShellOptions bad_cwd;
  bad_cwd.cwd = std::string("/tmp\0x", 6);
  EXPECT_EQ(run("true", std::move(bad_cwd)).error().to_string(), "io error: working directory contains a NUL character");
  ShellOptions bad_env;
  bad_env.env = {{"A", std::string("x\0y", 3)}};
  EXPECT_EQ(run("true", std::move(bad_env)).error().to_string(),
            "io error: environment variable contains a NUL character");
}

TEST_F(OsEnvShell, TimeOutKillsTheCommandAndWhatItStarted) {
  std::string pid_file = (dir.path() / "pid").native();
  ShellOptions options;
  options.timeout = 1s;
  // The background sleep's pid goes to a file because output is not returned after a time-out:
  // "started" is printed, yet stdout_text is expected to be empty. The final pipeline keeps the
  // shell busy until the limit.
  auto result = env.execute_shell("echo started; sleep 1000 & echo $! > " + pid_file + "; sleep 1000 | cat", options);
  ASSERT_FALSE(result);
  const auto* failed = std::get_if<EnvError::ShellFailed>(&result.error().value);
  ASSERT_NE(failed, nullptr) << result.error().to_string();
  EXPECT_EQ(failed->exit_code, -1);
  EXPECT_EQ(failed->stdout_text, "");
  EXPECT_EQ(failed->stderr_text, "timeout");
  EXPECT_TRUE(failed->timed_out);
  EXPECT_TRUE(process_ended(std::stol(read_file(pid_file))));
}

TEST_F(OsEnvShell, CancellationBeforeTheStartRunsNothing) {
  ShellOptions options;
  options.cancel.cancel();
  auto result = run("touch ran", std::move(options));
  EXPECT_EQ(result.error().to_string(), "operation aborted");
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST_F(OsEnvShell, CancellationWhileRunningStopsTheGroup) {
  ShellOptions options;
  // Copied before options is moved into run(); cancelling this copy must reach the running
  // command.
  platform::CancellationToken token = options.cancel;
  std::string seen;
  options.on_stdout = [&](std::string_view chunk) {
    seen += chunk;
    // Waits for the newline so that the whole pid has arrived, even if it came in several chunks.
    if (seen.ends_with('\n')) token.cancel();
  };
  auto result = run("sleep 1000 & echo $!; wait", std::move(options));
  EXPECT_EQ(result.error().to_string(), "operation aborted");
  EXPECT_TRUE(process_ended(std::stol(seen)));

  ShellOptions from_thread;
  platform::CancellationToken other = from_thread.cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    other.cancel();
  });
  // The sleep outlasts run()'s 30 s limit, so a lost cancellation ends as a time-out with another
  // message.
  EXPECT_EQ(run("sleep 60", std::move(from_thread)).error().to_string(), "operation aborted");
  canceller.join();
}

TEST_F(OsEnvShell, CallbacksReceiveBothStreamsAsWholeCharacters) {
  ShellOptions options;
  std::vector<std::string> out_chunks;
  std::string err_text;
  options.on_stdout = [&](std::string_view chunk) { out_chunks.emplace_back(chunk); };
  options.on_stderr = [&](std::string_view chunk) { err_text += chunk; };
  // The first half of a four-byte character, a pause so it is read alone, then the rest.
  auto result = run("printf 'x\\360\\237'; sleep 0.3; printf '\\230\\200y'; printf e >&2", std::move(options));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->stdout_text, "x\xF0\x9F\x98\x80y");
  EXPECT_EQ(err_text, "e");
  std::string joined;
  // Chunk boundaries depend on how the reads fall, so only the joined text is compared. A half
  // character passed on early would show up as U+FFFD in some chunk.
  for (const auto& chunk : out_chunks) {
    EXPECT_EQ(chunk.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split";
    joined += chunk;
  }
  EXPECT_EQ(joined, "x\xF0\x9F\x98\x80y");
}

TEST_F(OsEnvShell, LargeOutputIsCompleteUpToTheLimitAndNotedBeyondIt) {
  auto ten_mebibytes = run("head -c 10485760 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(ten_mebibytes);
  EXPECT_EQ(ten_mebibytes->stdout_text, std::string(10485760, 'a'));
  EXPECT_FALSE(ten_mebibytes->stdout_cut);

  auto flood = run("head -c 17000000 /dev/zero | tr '\\0' b; echo fine >&2");
  ASSERT_TRUE(flood);
  // 17000000 bytes less the 16777216 kept leaves 222784 dropped.
  std::string note = "\n[output truncated: the first 16777216 bytes are shown, 222784 more bytes were dropped]";
  ASSERT_EQ(flood->stdout_text.size(), ShellStream::kMaxKeptBytes + note.size());
  EXPECT_TRUE(flood->stdout_text.ends_with(note));
  // The note opens with a newline, so the first byte that isn't 'b' marks where the kept output
  // stops.
  EXPECT_EQ(flood->stdout_text.find_first_not_of('b'), ShellStream::kMaxKeptBytes);
  EXPECT_EQ(flood->stderr_text, "fine\n");
  ASSERT_TRUE(flood->stdout_cut);
  EXPECT_EQ(flood->stdout_cut->kept, ShellStream::kMaxKeptBytes);
  EXPECT_EQ(flood->stdout_cut->dropped, 222784U);
  EXPECT_FALSE(flood->stderr_cut);
}

// ---- the stream pieces --------------------------------------------------------------------------------

struct SplitCase {
  // `split` is how many leading bytes can be passed on now; the rest wait for the next read. For
  // "a\xF0\x9F" it is 1, as the two bytes after 'a' may still become a four-byte character.
  std::string bytes;
  std::size_t split;
};

class Utf8Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Utf8Split, KeepsBackOnlyAnIncompleteTrailingCharacter) {
  EXPECT_EQ(utf8_split_point(GetParam().bytes), GetParam().split);
}

// "a\xE0\x80" is passed on whole although E0 starts a three-byte character: its second byte must
// be A0 to BF, so no later byte could complete it.
INSTANTIATE_TEST_SUITE_P(Bytes, Utf8Split,
                         testing::Values(SplitCase{"", 0}, SplitCase{"abc", 3}, SplitCase{"a\xF0\x9F", 1},
                                         SplitCase{"a\xF0\x9F\x98\x80", 5}, SplitCase{"\xF0\x9F\x98", 0},
                                         SplitCase{"ab\xC3", 2}, SplitCase{"ab\xC3\xA9", 4},
                                         SplitCase{"\xE2\x82", 0}, SplitCase{"x\xE2\x82\xAC", 4},
                                         // bytes that can never begin a character are not held back
                                         SplitCase{"\x80\x80\x80\x80\x80", 5}, SplitCase{"a\xFF", 2},
                                         SplitCase{"a\xE0\x80", 3}, SplitCase{"\xC0", 1}),
                         korvo_testing::label_by(&SplitCase::bytes));

// The callback runs once per take(), even with nothing whole to give: the lone C3 yields an empty
// chunk, and finish() then turns it into U+FFFD.
TEST(ShellStreamPieces, DeliversAfterEveryReadAndFlushesAtTheEnd) {
  std::vector<std::string> delivered;
  tessel_types::OutputChunkCallback callback = [&](std::string_view chunk) { delivered.emplace_back(chunk); };
  ShellStream stream(&callback);
  stream.take("ab\xF0\x9F");
  stream.take("\x98\x80");
  stream.take("\xC3");
  stream.finish();
  EXPECT_EQ(delivered, (std::vector<std::string>{"ab", "\xF0\x9F\x98\x80", "", "\xEF\xBF\xBD"}));
  EXPECT_EQ(stream.text(), "ab\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// A stream of bytes that never form a character is passed on as it comes, as U+FFFD, instead of
// piling up while the stream waits for a character to start.
TEST(ShellStreamPieces, HoldsBackAtMostOneIncompleteCharacter) {
  std::vector<std::string> delivered;
  tessel_types::OutputChunkCallback callback = [&](std::string_view chunk) { delivered.emplace_back(chunk); };
  ShellStream stream(&callback);
  for (int read = 0; read < 3; ++read) stream.take("\x80\x80");
  stream.take("\xE2\x82");
  stream.take("\xAC");
  stream.finish();
  // Each stray 80 becomes its own U+FFFD within the same read. E2 82 is held back, giving an empty
  // chunk, until AC completes it; finish() then has nothing left and adds no chunk.
  EXPECT_EQ(delivered, (std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD",
                                                 "\xEF\xBF\xBD\xEF\xBF\xBD", "", "\xE2\x82\xAC"}));
}

}  // namespace
}  // namespace tessel_runtime_sandbox_os
