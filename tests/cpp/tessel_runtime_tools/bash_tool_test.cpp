/*
 * Checks how BashTool turns a JSON call into a shell run and the run back into result text. Two
 * table-driven suites use ScriptedShellEnv, which answers with a prepared outcome and keeps the
 * command and options it was given, so both directions are tested without starting a process. The
 * later fixture tests run real commands through the local environment to cover working directory,
 * timeout, cancellation and output truncation. A command that ends with a nonzero code is still a
 * successful tool call; timeouts, aborts and start failures are the ones that fail.
 */
#include "tessel_runtime_tools/bash_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/json/json.hpp"
#include "support/case_names.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"
#include "tessel_runtime_tools/tool_call.hpp"
#include "support/scripted_shell_env.hpp"

namespace tessel_runtime_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::json::Value;
using tessel_types::EnvError;
using tessel_types::EnvResult;
using tessel_types::ShellOptions;
using tessel_types::ShellOutput;
using testing_support::ScriptedShellEnv;

// Pairs one shell answer with what the tool must make of it. A null details value marks a row
// whose call has to fail, so a row that expects a result must fill it in even when the exit code
// is 0.
struct OutcomeCase {
  const char* name;
  EnvResult<ShellOutput> answer;
  std::string text;
  Value details;  // null when the call fails
};

class BashToolOutcomes : public testing::TestWithParam<OutcomeCase> {};

// The command text is irrelevant here because the scripted environment gives its prepared answer
// whatever it is asked to run. The text is compared for both kinds of outcome, and the details
// decide which kind was due.
TEST_P(BashToolOutcomes, MapsTheShellOutcomeToTheResultText) {
  auto env = std::make_shared<ScriptedShellEnv>(GetParam().answer);
  auto outcome = BashTool().execute(Value{{"command", "whatever"}}, context_for(env));
  EXPECT_EQ(outcome_text(outcome), GetParam().text);
  if (outcome) {
    EXPECT_EQ(outcome->details, GetParam().details);
    EXPECT_FALSE(outcome->terminate);
    EXPECT_EQ(outcome->content.size(), 1u);
  } else {
    // Without this check a call that failed where a result was expected could pass on its text
    // alone.
    EXPECT_TRUE(GetParam().details.is_null());
  }
}

// Builds the error an environment gives for a command that ended badly. The result is a bare
// std::unexpected, so it converts to the EnvResult in OutcomeCase. With timed_out left false, the
// tool reports the code as an ordinary result; with true, the call fails.
std::unexpected<EnvError> failed(std::int32_t code, std::string out, std::string err, bool timed_out = false) {
  return std::unexpected(EnvError(EnvError::ShellFailed{code, std::move(out), std::move(err), timed_out}));
}

// The streams are joined with one line feed even if stdout already ends in one: "a\n" and "b" give
// "a\n\nb", and the exit code line follows. An empty stream adds neither text nor separator.
// OwnTimeoutText and TimedOut both carry "timeout" on stderr, and only the flag separates them, so
// a command that prints that word itself is not taken for a timeout.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BashToolOutcomes,
    testing::Values(
        OutcomeCase{"BothStreams", ShellOutput{"out", "err", 0}, "out\nerr", Value{{"exit_code", 0}}},
        OutcomeCase{"NoOutput", ShellOutput{"", "", 0}, "(no output)", Value{{"exit_code", 0}}},
        OutcomeCase{"OnlyStderr", ShellOutput{"", "warn", 0}, "warn", Value{{"exit_code", 0}}},
        OutcomeCase{"SilentFailure", failed(2, "", ""), "Command exited with code 2", Value{{"exit_code", 2}}},
        OutcomeCase{"FailureWithOutput", failed(1, "x", ""), "x\nCommand exited with code 1", Value{{"exit_code", 1}}},
        OutcomeCase{"Signal", failed(-1, "a\n", "b"), "a\n\nb\nCommand exited with code -1", Value{{"exit_code", -1}}},
        OutcomeCase{"OwnTimeoutText", failed(1, "", "timeout"), "timeout\nCommand exited with code 1",
                    Value{{"exit_code", 1}}},
        OutcomeCase{"TimedOut", failed(-1, "", "timeout", true),
                    "tool execution failed: command timed out; stderr: timeout", Value()},
        OutcomeCase{"TimedOutWithOutput", failed(-1, "partial", "timeout", true),
                    "tool execution failed: command timed out; stdout: partial; stderr: timeout", Value()},
        OutcomeCase{"Aborted", std::unexpected(EnvError(EnvError::Aborted{})), "tool aborted", Value()},
        OutcomeCase{"CannotStart", std::unexpected(EnvError(EnvError::Io{tessel_types::IoError::from_errno(2)})),
                    "tool execution failed: io error: No such file or directory (os error 2)", Value()}),
    [](const auto& info) { return std::string(info.param.name); });

// One set of call arguments and the shell options they must lead to. The env pairs are compared as
// a vector, so their order counts, and an empty cwd means that the option stays unset.
struct ArgumentsCase {
  Value args;
  std::chrono::seconds timeout;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

class BashToolArguments : public testing::TestWithParam<ArgumentsCase> {};

// Runs the tool once and then inspects what the scripted environment received. The call is
// asserted first because the recorded values mean nothing if the tool refused the arguments.
TEST_P(BashToolArguments, BuildsTheShellOptions) {
  auto env = std::make_shared<ScriptedShellEnv>(ShellOutput{"", "", 0});
  platform::CancellationToken run_token;
  auto context = context_for(env);
  context.cancel = run_token;
  ASSERT_TRUE(BashTool().execute(GetParam().args, context));
  EXPECT_EQ(env->command, GetParam().args["command"].get<std::string>());
  EXPECT_EQ(env->options.timeout, std::optional<std::chrono::nanoseconds>(GetParam().timeout));
  EXPECT_EQ(env->options.env, GetParam().env);
  EXPECT_EQ(env->options.cwd ? std::optional<std::string>(env->options.cwd->native()) : std::nullopt, GetParam().cwd);
  // The token has to be the caller's own, not merely an equal one: cancelling the run must reach
  // the shell.
  EXPECT_TRUE(env->options.cancel.same_as(run_token));
  // No streaming callbacks are set; the tool works from the output returned at the end.
  EXPECT_FALSE(env->options.on_stdout);
  EXPECT_FALSE(env->options.on_stderr);
}

// Integer timeouts are clamped to 1..3600 seconds, so 0 becomes 1 and 99999 becomes 3600. Values
// that are negative, fractional or strings are ignored in favour of the default 300 instead of
// being refused. The same leniency holds for env and cwd: NUM is dropped because 5 is not a
// string, while ALPHA and ZED stay, in key order. A relative cwd is joined to the environment's
// directory, giving "/work/build", and an absolute one is kept.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BashToolArguments,
    testing::Values(ArgumentsCase{Value{{"command", "ls"}}, 300s, {}, std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"timeout", 0}}, 1s, {}, std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"timeout", 42}}, 42s, {}, std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"timeout", 99999}}, 3600s, {}, std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"timeout", -5}}, 300s, {}, std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"timeout", 2.5}}, 300s, {}, std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"timeout", "9"}}, 300s, {}, std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"env", {{"ZED", "z"}, {"NUM", 5}, {"ALPHA", "a"}}}},
                                  300s,
                                  {{"ALPHA", "a"}, {"ZED", "z"}},
                                  std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"env", "A=b"}}, 300s, {}, std::nullopt},
                    ArgumentsCase{Value{{"command", "ls"}, {"cwd", "build"}}, 300s, {}, "/work/build"},
                    ArgumentsCase{Value{{"command", "ls"}, {"cwd", "/srv/x"}}, 300s, {}, "/srv/x"},
                    ArgumentsCase{Value{{"command", "ls"}, {"cwd", 7}}, 300s, {}, std::nullopt}),
    korvo_testing::label_by([](const ArgumentsCase& c) { return platform::json::to_text(c.args); }));

TEST(BashTool, RefusesArgumentsWithoutAStringCommandBeforeRunningAnything) {
  // Covers an empty object, a command of the wrong type, a wrong key, and arguments that are not
  // an object at all. They share one message, so the tool must cope with looking up a field in an
  // array or a string.
  for (const Value& args : {Value::object(), Value{{"command", 5}}, Value{{"cmd", "ls"}}, Value::array({"ls"}),
                            Value("ls")}) {
    auto env = std::make_shared<ScriptedShellEnv>(ShellOutput{"", "", 0});
    auto outcome = BashTool().execute(args, context_for(env));
    EXPECT_EQ(outcome_text(outcome), "invalid arguments: missing string field 'command'") << args.dump();
    // The recorded command is still empty, which shows that the refusal came before the
    // environment was used.
    EXPECT_EQ(env->command, "");
  }
}

TEST(BashTool, DescribesItself) {
  BashTool tool;
  expect_plain_user_tool(tool, "bash");
  EXPECT_EQ(tool.description(), "Execute a shell command and return its merged stdout/stderr output.");
  EXPECT_EQ(tool.parameters_schema().dump(),
            R"({"properties":{"command":{"description":"The shell command to execute.","type":"string"},)"
            R"("cwd":{"description":"Working directory for the command (relative to the env working dir or absolute).",)"
            R"("type":"string"},"env":{"additionalProperties":{"type":"string"},)"
            R"("description":"Additional environment variables (string to string) to inject.","type":"object"},)"
            R"("timeout":{"default":300,"description":"Timeout in seconds (1..3600). Defaults to 300.",)"
            R"("maximum":3600,"minimum":1,"type":"integer"}},"required":["command"],"type":"object"})");
  // Compares addresses, not contents: the schema is shared between instances, so the reference
  // from the temporary tool does not depend on that object's lifetime.
  EXPECT_EQ(&tool.parameters_schema(), &BashTool().parameters_schema());
}

TEST(BashTool, WithoutARealEnvironmentReportsIt) {
  auto outcome = BashTool().execute(Value{{"command", "ls"}}, context_for(std::make_shared<tessel_types::UnsupportedEnv>()));
  EXPECT_EQ(outcome_text(outcome), "tool execution failed: other: execution environment is not available");
}

// ---- against the local shell ----------------------------------------------------------------------------

class BashToolLocal : public LocalToolTest {};

TEST_F(BashToolLocal, RunsCommandsInTheResolvedDirectoryWithTheirEnvironment) {
  fs::create_directory(dir.path() / "build");
  auto outcome = BashTool().execute(
      Value{{"command", "printf \"$GREETING \"; pwd; printf err >&2"}, {"cwd", "build"}, {"env", {{"GREETING", "hi"}}}},
      context_for(env));
  // The blank line comes from two line feeds, one printed by pwd and one put between the streams.
  // The expected directory is made canonical because the scratch path may contain symbolic links
  // that pwd shows resolved.
  EXPECT_EQ(outcome_text(outcome), "hi " + fs::canonical(dir.path() / "build").native() + "\n\nerr");
}

TEST_F(BashToolLocal, TimeOutFailsWithTheTimeOutText) {
  // The command prints before it sleeps, yet "started" is absent from the expected text: here the
  // local environment's timeout error carries no partial stdout. The one-second limit ends the run
  // long before the sleep would.
  auto outcome = BashTool().execute(Value{{"command", "echo started; sleep 30"}, {"timeout", 1}}, context_for(env));
  EXPECT_EQ(outcome_text(outcome), "tool execution failed: command timed out; stderr: timeout");
}

TEST_F(BashToolLocal, CancelledRunIsAborted) {
  auto context = context_for(env);
  // Cancelled before the call, so the outcome does not depend on how fast the command runs.
  context.cancel.cancel();
  EXPECT_EQ(outcome_text(BashTool().execute(Value{{"command", "true"}}, context)), "tool aborted");
}

TEST_F(BashToolLocal, FloodedOutputEndsWithTheTruncationNote) {
  // Writes 17000000 bytes, of which 16777216 are kept, leaving 17000000 - 16777216 = 222784 for
  // the note. Exiting with 3 also shows that the code line comes after the note and that
  // truncation does not turn the call into a failure.
  auto outcome = BashTool().execute(Value{{"command", "head -c 17000000 /dev/zero | tr '\\0' z; exit 3"}},
                                    context_for(env));
  std::string text = outcome_text(outcome);
  EXPECT_TRUE(text.ends_with(
      "z\n[output truncated: the first 16777216 bytes are shown, 222784 more bytes were dropped]\n"
      "Command exited with code 3"))
      << text.substr(text.size() - 200);
  EXPECT_EQ(outcome->details, (Value{{"exit_code", 3}}));
}

}  // namespace
}  // namespace tessel_runtime_tools
