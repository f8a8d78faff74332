#pragma once
// Calling a built-in tool in a test: a fresh context over an environment, the text the model
// would read, and a scratch directory with a local environment and a snapshot store.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"
#include "tessel_runtime_tools/snapshot_store.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_runtime_tools {

inline tessel_types::ToolContext context_for(std::shared_ptr<const tessel_types::ExecutionEnv> env) {
  auto [updates, unused_receiver] = platform::bounded_channel<tessel_types::ToolResult>(tessel_types::kToolUpdateCapacity);
  return tessel_types::ToolContext{"call-1", std::move(env), platform::CancellationToken(), 0, nullptr, std::move(updates)};
}

// The text of a result, or the display text of the tool error.
inline std::string outcome_text(const tessel_types::ToolOutcome& outcome) {
  if (!outcome) return outcome.error().to_string();
  const auto& block = std::get<tessel_types::ContentBlock::Text>(outcome->content.at(0).value);
  return block.text;
}

// What every built-in tool has in common besides its name.
inline void expect_plain_user_tool(const tessel_types::Tool& tool, std::string_view name) {
  EXPECT_EQ(tool.name(), name);
  EXPECT_EQ(tool.label(), name);
  EXPECT_EQ(tool.level(), tessel_types::ToolLevel::User);
  EXPECT_EQ(tool.execution_mode(), tessel_types::ToolExecutionMode::Parallel);
}

// Makes a directory the process's current one for a scope, so that a relative working directory
// means something.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// A scratch directory, the local environment over it and a snapshot store for the tools.
class LocalToolTest : public testing::Test {
 protected:
  tessel_types::ToolOutcome call(const tessel_types::Tool& tool, platform::json::Value args) const {
    return tool.execute(std::move(args), context_for(env));
  }
  std::string path_of(std::string_view name) const { return (dir.path() / name).native(); }

  tessel_runtime_sandbox_os::TestDir dir;
  std::shared_ptr<const tessel_types::ExecutionEnv> env = std::make_shared<tessel_runtime_sandbox_os::OsEnv>(dir.path());
  SharedSnapshotStore store = std::make_shared<FileSnapshotStore>();
};

}  // namespace tessel_runtime_tools
