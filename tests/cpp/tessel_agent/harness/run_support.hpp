#pragma once
// Pieces of the run tests: scripted tools and hooks that record what they saw, and readers of the
// session and of the broadcast.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "support.hpp"
#include "tessel_loop/run_events.hpp"
#include "tessel_loop/scripted_tool.hpp"

namespace harness_test {

using tessel_loop::testing::Gate;
using tessel_loop::testing::ScriptedTool;
using tessel_loop::testing::text_reply;
using tessel_loop::testing::tool_reply;
using tessel_types::AgentMessage;

// The session's active path as "user:..", "assistant:..", "result:.." (or "error_result:..").
inline std::vector<std::string> session_texts(const AgentHarness& harness) {
  std::vector<std::string> texts;
  auto path = harness.session().read_active_path();
  for (const auto& entry : *path) {
    if (const auto* message = std::get_if<tessel_agent::session::SessionEntryPayload::Message>(&entry.payload.value)) {
      texts.push_back(tessel_loop::testing::text_of(*message));
    } else {
      texts.push_back("entry");
    }
  }
  return texts;
}

// A tool that tells `started` when it runs and then waits until its call is cancelled.
inline std::shared_ptr<ScriptedTool> blocking_tool(Gate& started, std::string name = "wait") {
  return std::make_shared<ScriptedTool>(
      std::move(name), [&started](const platform::json::Value&, const tessel_types::ToolContext& context) {
        started.arrive();
        (void)context.cancel.wait_until(platform::kNoDeadline);
        return tessel_types::ToolOutcome(std::unexpected(tessel_types::ToolError::Aborted{}));
      });
}

// Runs `prompt` on a runtime task so the test can act while it runs.
inline platform::JoinHandle<std::expected<void, tessel_types::HarnessError>> prompt_in_background(
    std::shared_ptr<AgentHarness> harness, std::string text, platform::CancellationToken token = {}) {
  return platform::spawn([harness, text, token] { return harness->prompt(text, token); });
}

}  // namespace harness_test
