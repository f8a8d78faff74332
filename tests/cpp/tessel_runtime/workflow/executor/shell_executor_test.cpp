// The shell executor: every refusal before anything runs, what the environment is asked, and real
// runs on the local machine.

#include "tessel_runtime/workflow/executor/shell_executor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/process_group.hpp"
#include "support/scripted_shell_env.hpp"
#include "tessel_runtime/workflow/executor/executor_call.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessel_runtime::workflow::executor;
using namespace tessel_runtime::workflow::executor::testing_support;
using ::testing_support::ScriptedShellEnv;
using tessel_types::EnvError;
using tessel_types::ShellOutput;

// One bad step config and the exact text it must produce. `config` is the step's raw JSON, with
// `nullopt` for a step that has none, and `failure` is compared as a whole string, so rewording an
// error message means editing its row.
struct RefusalCase {
  std::string name;
  std::optional<std::string> config;
  std::string failure;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// `RefusalCase`; a failing case is then reported by its name.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// Nothing reaches the shell for any of these.
class ShellRefusal : public testing::TestWithParam<RefusalCase> {};
TEST_P(ShellRefusal, FailsBeforeAnythingRuns) {
  // The odd entries decide which check a case reaches. "two words" and "a;b" are listed, so only
  // the character check can refuse them, and " cat" keeps its leading space, so a request for
  // "cat" does not match it.
  ShellExecutor executor({"ls", "echo", " cat", "two words", "a;b"});
  auto env = std::make_shared<ScriptedShellEnv>(ShellOutput{});
  EXPECT_EQ(call(executor, executor_step(GetParam().config), env), GetParam().failure);
  // The scripted environment stores the line it is asked to run, so a `command` that is still
  // empty shows the refusal came first.
  EXPECT_EQ(env->command, "") << "the shell was called";
}
INSTANTIATE_TEST_SUITE_P(
    Executors, ShellRefusal,
    testing::Values(
        RefusalCase{"NoConfig", std::nullopt, "shell config is required"},
        RefusalCase{"ConfigNotObject", R"("ls")", "shell config must be an object"},
        RefusalCase{"NoCommand", R"({})", "shell config 'command' must be a non-empty string"},
        RefusalCase{"EmptyCommand", R"({"command":""})", "shell config 'command' must be a non-empty string"},
        RefusalCase{"CommandNotString", R"({"command":["ls"]})", "shell config 'command' must be a non-empty string"},
        RefusalCase{"TwoWordsEvenWhenAllowlisted", R"({"command":"two words"})", "shell command contains unsafe characters"},
        RefusalCase{"SemicolonEvenWhenAllowlisted", R"({"command":"a;b"})", "shell command contains unsafe characters"},
        RefusalCase{"IdeographicSpace", "{\"command\":\"ls\u3000-la\"}", "shell command contains unsafe characters"},
        RefusalCase{"NotAllowlisted", R"({"command":"rm"})", "shell command 'rm' is not allowlisted"},
        RefusalCase{"MembersAreNotTrimmed", R"({"command":"cat"})", "shell command 'cat' is not allowlisted"},
        RefusalCase{"NoPathResolution", R"({"command":"/bin/ls"})", "shell command '/bin/ls' is not allowlisted"},
        RefusalCase{"CaseMatters", R"({"command":"LS"})", "shell command 'LS' is not allowlisted"},
        RefusalCase{"ArgsNotArray", R"({"command":"ls","args":"-l"})", "shell config 'args' must be an array"},
        RefusalCase{"ArgNotString", R"({"command":"ls","args":["-l",3]})", "shell config 'args[]' must be a string"},
        RefusalCase{"ArgWithLineFeed", R"({"command":"ls","args":["a\nb"]})", "shell argument contains unsafe control characters"},
        RefusalCase{"ArgWithNul", R"({"command":"ls","args":["a\u0000"]})", "shell argument contains unsafe control characters"},
        RefusalCase{"EnvNotObject", R"({"command":"ls","env":[]})", "shell config 'env' must be an object"},
        RefusalCase{"EnvKeyDigitFirst", R"({"command":"ls","env":{"1X":"v"}})", "shell env key '1X' is not allowed"},
        RefusalCase{"EnvKeyDash", R"({"command":"ls","env":{"X-Y":"v"}})", "shell env key 'X-Y' is not allowed"},
        RefusalCase{"EnvKeyEmpty", R"({"command":"ls","env":{"":"v"}})", "shell env key '' is not allowed"},
        RefusalCase{"EnvPathChangesTheProgram", R"({"command":"ls","env":{"PATH":"/tmp"}})", "shell env key 'PATH' is not allowed"},
        RefusalCase{"EnvLoaderPreload", R"({"command":"ls","env":{"LD_PRELOAD":"x.so"}})",
                    "shell env key 'LD_PRELOAD' is not allowed"},
        RefusalCase{"EnvShellStartup", R"({"command":"ls","env":{"ENV":"/tmp/x"}})", "shell env key 'ENV' is not allowed"},
        RefusalCase{"EnvValueNotString", R"({"command":"ls","env":{"A":1}})", "shell env value for 'A' must be a string"},
        RefusalCase{"EnvValueCarriageReturn", R"({"command":"ls","env":{"A":"x\r"}})",
                    "shell argument contains unsafe control characters"},
        RefusalCase{"CwdNotString", R"({"command":"ls","cwd":1})", "shell config 'cwd' must be a string"},
        RefusalCase{"CwdAbsolute", R"({"command":"ls","cwd":"/tmp"})", "shell cwd must be a relative path without parent traversal"},
        RefusalCase{"CwdDot", R"({"command":"ls","cwd":"./sub"})", "shell cwd must be a relative path without parent traversal"},
        RefusalCase{"CwdParent", R"({"command":"ls","cwd":"sub/../.."})", "shell cwd must be a relative path without parent traversal"},
        RefusalCase{"TruncationUnknown", R"({"command":"ls","output_truncation":"middle"})",
                    "shell config 'output_truncation' 'middle' is not supported"},
        RefusalCase{"TruncationNotString", R"({"command":"ls","output_truncation":1})",
                    "shell config 'output_truncation' must be a string"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ShellExecutor, AsksTheEnvironmentForOneQuotedLine) {
  ShellExecutor executor({"echo"});
  auto env = std::make_shared<ScriptedShellEnv>(ShellOutput{"out", "err", 0});
  // The variables are given as path, B, A and expected back as A, B, path, which is byte order
  // with capitals first. Lower-case "path" is accepted although "PATH" is refused, so the key
  // check is case-sensitive.
  const auto step = executor_step(
      R"({"command":"echo","args":["it's","a b","","$HOME"],"env":{"path":"p","B":"2","A":"1"}})");
  platform::CancellationToken cancel;
  // The record holds the arguments as configured, not in their quoted form, and does not mention
  // the variables passed.
  EXPECT_EQ(call(executor, step, env, cancel),
            R"(ok {"args":["it's","a b","","$HOME"],"command":"echo","exit_code":0,"stderr":"err",)"
            R"("stderr_truncated":false,"stdout":"out","stdout_truncated":false})");
  // Single quotes keep each argument one literal word. The quote in "it's" closes the string, adds
  // an escaped quote and reopens it, the empty argument survives as '', and $HOME is not expanded.
  EXPECT_EQ(env->command, R"(echo 'it'\''s' 'a b' '' '$HOME')");
  EXPECT_EQ(env->options.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}, {"path", "p"}}));
  EXPECT_EQ(env->options.cwd, std::nullopt);
  // The step sets no `timeout_ms`, so this is the executor's built-in default.
  EXPECT_EQ(env->options.timeout, std::chrono::nanoseconds(30s));
  // Cancelling after the call has returned shows that the stored token shares state with the
  // caller's; a snapshot taken at the call would still read as not cancelled.
  cancel.cancel();
  EXPECT_TRUE(env->options.cancel.is_cancelled()) << "the environment watches the step's token";
}

// The directory is opened where it is checked, and the command is to run in it: one that cannot be
// opened fails as the environment would fail to start the command there, without asking it.
TEST(ShellExecutor, ACwdThatCannotBeOpenedFailsWithoutAskingTheEnvironment) {
  ShellExecutor executor({"echo"});
  auto env = std::make_shared<ScriptedShellEnv>(ShellOutput{"out", "err", 0});
  // An inner "." passes the path check, unlike the leading "./" among the refusals, so the failure
  // comes from opening the directory: error 2 is ENOENT. The test relies on no such directory
  // existing there.
  EXPECT_EQ(call(executor, executor_step(R"({"command":"echo","cwd":"sub/./dir"})"), env),
            "io error: No such file or directory (os error 2)");
  EXPECT_EQ(env->command, "");
}

TEST(ShellExecutor, UsesTheDefaultTimeOutForAnythingButAWholeNonNegativeNumber) {
  ShellExecutor executor({"ls"});
  // Seven seconds differs from the built-in 30, so the rows that fall back prove that this field
  // is read.
  executor.default_timeout = 7s;
  // Zero is kept as a real timeout and does not mean "use the default". The last row is the
  // largest 64-bit unsigned count of milliseconds; multiplied by 1,000,000 it would not fit in
  // signed 64-bit nanoseconds, so it must clamp to the maximum and not wrap.
  for (const auto& [timeout, expected] : std::vector<std::pair<std::string, std::chrono::nanoseconds>>{
           {"0", 0ns}, {"1500", 1500ms}, {"-5", 7s}, {"2.5", 7s}, {R"("100")", 7s}, {"null", 7s},
           {"18446744073709551615", std::chrono::nanoseconds::max()}}) {
    // A new environment for each row keeps the options recorded for an earlier row from satisfying
    // this one.
    auto env = std::make_shared<ScriptedShellEnv>(ShellOutput{});
    ASSERT_TRUE(call(executor, executor_step(R"({"command":"ls","timeout_ms":)" + timeout + "}"), env).starts_with("ok "));
    EXPECT_EQ(env->options.timeout, expected) << timeout;
  }
}

TEST(ShellExecutor, CapsEachStreamOnItsOwnAndKeepsANonZeroStatus) {
  ShellExecutor executor({"ls"});
  // Standard output is 70000 bytes against a cap of 65536, so it is cut and flagged, while the
  // five bytes of standard error stay whole: the two streams do not share one budget. Status 3
  // arrives inside a successful `ShellOutput`, so it is recorded as data and the step succeeds.
  auto env = std::make_shared<ScriptedShellEnv>(ShellOutput{std::string(70000, 'a'), "short", 3});
  auto result = executor.execute(ExecutorCtx{executor_step(R"({"command":"ls"})"), {}, env, {}, nullptr, nullptr});
  ASSERT_TRUE(result) << result.error().to_string();
  const auto& record = *result->structured;
  EXPECT_EQ(record["stdout"].get<std::string>().size(), 65536u);
  EXPECT_TRUE(record["stdout_truncated"].get<bool>());
  EXPECT_EQ(record["stderr"], "short");
  EXPECT_FALSE(record["stderr_truncated"].get<bool>());
  EXPECT_EQ(record["exit_code"], 3);
  EXPECT_EQ(result->session_id, "");
  EXPECT_EQ(result->structured_status, tessel_runtime::workflow::StructuredStatus::NotRequired);
}

TEST(ShellExecutor, PassesTheEnvironmentsFailureOnUnchanged) {
  ShellExecutor executor({"ls"});
  // An LLM step carries no shell config and gets the same refusal as an executor step without one.
  // The message also shows the order: had the environment been asked, its "not available" error
  // would appear instead.
  const tessel_runtime::workflow::Step llm{tessel_runtime::workflow::Step::Llm{
      .id = "l", .name = "L", .prompt = "p", .allowed_tools = {}, .structured = {}, .policy = {}}};
  EXPECT_EQ(call(executor, llm, std::make_shared<tessel_types::UnsupportedEnv>()), "shell config is required");
  const auto step = executor_step(R"({"command":"ls"})");
  EXPECT_EQ(call(executor, step, std::make_shared<tessel_types::UnsupportedEnv>()),
            "other: execution environment is not available");
  auto failed = std::make_shared<ScriptedShellEnv>(std::unexpected(EnvError(EnvError::ShellFailed{2, "partial", "", false})));
  auto wrapped = executor.execute(ExecutorCtx{step, {}, failed, {}, nullptr, nullptr});
  ASSERT_FALSE(wrapped);
  // The message carries only the exit code; the partial output is not in it, so a caller that
  // needs the details has to go through the cause.
  EXPECT_EQ(wrapped.error().to_string(), "shell command failed: exit 2");
  ASSERT_NE(wrapped.error().cause(), nullptr);
  EXPECT_NE(wrapped.error().cause()->get_if<EnvError>(), nullptr) << "the environment's error is kept as the cause";
}

// Runs real commands in a temporary directory. GoogleTest builds a new fixture for each test, so
// files do not carry over. `dir` must stay declared before `env`, whose initializer reads its
// path.
class LocalShell : public testing::Test {
 protected:
  tessel_runtime_sandbox_os::TestDir dir;
  std::shared_ptr<tessel_runtime_sandbox_os::OsEnv> env = std::make_shared<tessel_runtime_sandbox_os::OsEnv>(dir.path());
  ShellExecutor executor{{"echo", "false", "sh", "pwd"}};
};

TEST_F(LocalShell, RunsTheCommandAndRecordsItsOutput) {
  EXPECT_EQ(call(executor, executor_step(R"({"command":"echo","args":["hi"]})"), env),
            R"(ok {"args":["hi"],"command":"echo","exit_code":0,"stderr":"","stderr_truncated":false,)"
            R"("stdout":"hi\n","stdout_truncated":false})");
  std::filesystem::create_directories(dir.path() / "sub" / "dir");
  const std::string ran = call(executor, executor_step(R"({"command":"pwd","cwd":"sub/./dir"})"), env);
  // The expected path is made canonical because the temporary directory may be reached through a
  // symbolic link. The searched text ends in a backslash and an "n", the JSON escape of the
  // newline, so the path must end there and a longer one would not match.
  EXPECT_NE(ran.find((std::filesystem::canonical(dir.path()) / "sub" / "dir").string() + "\\n"), std::string::npos) << ran;
  // The outer quoting hands $GREETING over unexpanded; the inner `sh` expands it from the variable
  // set by the step.
  EXPECT_EQ(call(executor, executor_step(R"({"command":"sh","args":["-c","echo $GREETING"],"env":{"GREETING":"a b"}})"), env),
            R"(ok {"args":["-c","echo $GREETING"],"command":"sh","exit_code":0,"stderr":"","stderr_truncated":false,)"
            R"("stdout":"a b\n","stdout_truncated":false})");
}

// Here the real environment reports the non-zero exit as an error, so the step fails, unlike the
// scripted status 3 that came back as ordinary output.
TEST_F(LocalShell, ANonZeroExitFailsTheStep) {
  EXPECT_EQ(call(executor, executor_step(R"({"command":"false"})"), env), "shell command failed: exit 1");
}

// The shell writes its pid and waits on a sleeping child of its own group; cancelling the step
// must leave no process of that group behind.
TEST_F(LocalShell, CancellingStopsTheWholeCommand) {
  const auto pid_file = dir.path() / "pid";
  // `$$` is the pid of the inner `sh`, and `wait` keeps that shell alive beside its background
  // child. The path is spliced into both JSON and shell text, so it must need no escaping in
  // either.
  const auto step = executor_step(R"({"command":"sh","args":["-c","echo $$ > )" + pid_file.string() +
                                  R"(; sleep 30 & wait"]})");
  platform::CancellationToken cancel;
  std::string outcome;
  // The call blocks until the command ends, so it runs on its own thread. The lambda captures
  // locals by reference, and `outcome` may be read only after the join.
  std::thread runner([&] { outcome = call(executor, step, env, cancel); });
  pid_t pid = 0;
  // Polls for up to about five seconds (500 waits of 10 ms). A file that is missing or still empty
  // leaves `pid` at 0 and the loop tries again.
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream(pid_file) >> pid;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(pid, 0) << "the command never started";
  // The group is looked up before cancelling, while the shell still exists; once the process is
  // gone, `getpgid` fails with -1.
  const pid_t group = ::getpgid(pid);
  ASSERT_GT(group, 0);
  cancel.cancel();
  runner.join();
  EXPECT_EQ(outcome, "operation aborted");
  EXPECT_TRUE(::testing_support::process_group_ends(group)) << "a process of the command's group is still alive";
}

}  // namespace
