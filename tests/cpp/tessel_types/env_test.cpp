/*
 * Checks the environment that stands in when nothing can be executed. Each file and shell
 * operation must fail with the same error, while asking for the working directory and cleaning up
 * still succeed. The one test runs twice, with a live and with a cancelled token, to show that
 * cancellation does not change the answer.
 */
#include "tessel_types/env.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tessel_types {
namespace {

// The text every refused operation carries, whether or not its token was cancelled.
template <typename T>
void expect_not_available(const EnvResult<T>& result, const std::string& operation) {
  // A fatal check leaves only this helper, so the calls after it in the test still run.
  ASSERT_FALSE(result) << operation;
  EXPECT_TRUE(std::holds_alternative<EnvError::Other>(result.error().value)) << operation;
  EXPECT_EQ(result.error().to_string(), "other: execution environment is not available") << operation;
}

class UnsupportedEnvTest : public ::testing::TestWithParam<bool> {};

TEST_P(UnsupportedEnvTest, RefusesEveryOperationButWorkingDirAndCleanup) {
  const UnsupportedEnv env;
  platform::CancellationToken token;
  if (GetParam()) token.cancel();
  bool output_seen = false;
  // The callback writes to a local flag, which must still be false at the end: a refused command
  // produces no output.
  ShellOptions options{.cancel = token, .on_stdout = [&](std::string_view) { output_seen = true; }};

  EXPECT_EQ(env.working_dir(), std::filesystem::path("."));
  EXPECT_TRUE(env.cleanup());
  expect_not_available(env.read_text_file("a.txt", token), "read_text_file");
  expect_not_available(env.read_text_lines("a.txt", 0, token), "read_text_lines");
  expect_not_available(env.read_binary_file("a.bin", token), "read_binary_file");
  expect_not_available(env.write_file("a.txt", "x", token), "write_file");
  expect_not_available(env.append_file("a.txt", "x", token), "append_file");
  expect_not_available(env.file_info("a.txt", token), "file_info");
  expect_not_available(env.list_dir(".", token), "list_dir");
  expect_not_available(env.exists("a.txt", token), "exists");
  expect_not_available(env.create_dir("d", true, token), "create_dir");
  expect_not_available(env.remove("d", true, true, token), "remove");
  expect_not_available(env.create_temp_dir("scratch-"), "create_temp_dir");
  expect_not_available(env.execute_shell("echo hi", std::move(options)), "execute_shell");
  EXPECT_FALSE(output_seen);
}

// The parameter says whether the token is cancelled before the first call.
INSTANTIATE_TEST_SUITE_P(TokenState, UnsupportedEnvTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cancelled" : "Live"; });

}  // namespace
}  // namespace tessel_types
