/*
 * Checks a tool wrapper that asks one hook before the wrapped tool runs and another after it. A
 * recording tool and two hooks with fixed answers note what reached them, so each case can compare
 * the returned outcome with what every stage saw. The before hook may let the call pass, answer in
 * its place or change its arguments; the after hook may patch a success. Two further tests cover a
 * run cancelled during the before hook and the properties the wrapper reports for its tool.
 */
#include "tessel_loop/hooked_tool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessel_loop {
namespace {

using namespace tessel_types;
using Json = platform::json::Value;

// Records the arguments it ran with; fails when they hold "fail".
class EchoTool final : public Tool {
 public:
  std::string_view name() const override { return "echo"; }
  ToolLevel level() const override { return ToolLevel::BuiltIn; }
  std::string_view label() const override { return "Echo label"; }
  std::string_view description() const override { return "echoes"; }
  const Json& parameters_schema() const override { return schema_; }
  ToolExecutionMode execution_mode() const override { return ToolExecutionMode::Sequential; }
  ToolOutcome execute(Json args, const ToolContext&) const override {
    // Recorded before the failure check, so a failing call also counts as having run.
    ran.push_back(args.dump());
    if (args.contains("fail")) return std::unexpected(ToolError::ExecutionFailed{"boom"});
    return ToolResult{{ContentBlock::Text{"ran"}}, "tool details", false};
  }
  // Mutable because execute is const; one entry is added per run, and an empty list means the tool
  // was never started.
  mutable std::vector<std::string> ran;

 private:
  Json schema_ = {{"type", "object"}};
};

class FixedBefore final : public BeforeToolCallHook {
 public:
  explicit FixedBefore(BeforeToolCallDecision answer) : answer_(std::move(answer)) {}
  BeforeToolCallDecision on_call(const BeforeToolCallContext& context) override {
    // Copied into a string at once, so the record does not depend on the context after the hook
    // returns.
    seen = std::string(context.tool_use_id) + " " + std::string(context.tool_name) + " " + context.args.dump();
    return answer_;
  }
  std::string seen;

 private:
  BeforeToolCallDecision answer_;
};

class FixedAfter final : public AfterToolCallHook {
 public:
  explicit FixedAfter(AfterToolCallDecision answer) : answer_(std::move(answer)) {}
  AfterToolCallDecision on_complete(const AfterToolCallContext& context) override {
    // Notes the arguments together with success or failure, as in {"n":1} ok, which shows whether
    // changed arguments reached this hook.
    seen = context.args.dump() + (context.result ? " ok" : " failed");
    return answer_;
  }
  // Empty until the hook is asked, so a test can tell "not asked" from any recorded text.
  std::optional<std::string> seen;

 private:
  AfterToolCallDecision answer_;
};

struct HookedCase {
  std::string name;
  Json args;
  // An empty decision means that no hook is installed at all, which differs from a hook that
  // allows the call.
  std::optional<BeforeToolCallDecision> before;
  std::optional<AfterToolCallDecision> after;
  std::string outcome;      // what the call returned
  std::string ran;          // the arguments the tool ran with, "" when it did not run
  std::string after_saw;    // what the after hook saw, "" when it was not asked
};

// Puts a comma after each text block, so "ran," is one block; details follow as JSON, where a
// string keeps its quotes.
std::string show(const ToolOutcome& outcome) {
  if (!outcome) return "error " + outcome.error().to_string();
  std::string text;
  for (const auto& block : outcome->content) text += std::get<ContentBlock::Text>(block.value).text + ",";
  return text + " " + outcome->details.dump() + (outcome->terminate ? " terminate" : "");
}

class HookedToolCall : public ::testing::TestWithParam<HookedCase> {};

TEST_P(HookedToolCall, RunsTheHooksAroundTheTool) {
  const auto& param = GetParam();
  auto tool = std::make_shared<EchoTool>();
  // Kept under the concrete hook type so that its record can be read after the call; a missing
  // hook is passed as null.
  auto before = param.before ? std::make_shared<FixedBefore>(*param.before) : nullptr;
  auto after = param.after ? std::make_shared<FixedAfter>(*param.after) : nullptr;
  const HookedTool hooked(tool, before, after);
  const ToolContext context{.tool_call_id = "call-7", .env = nullptr, .cancel = {}, .turn_index = 2,
                            .assistant_message = std::make_shared<AssistantMessage>(),
                            .update_sender = platform::bounded_channel<ToolResult>(kToolUpdateCapacity).first};

  EXPECT_EQ(show(hooked.execute(param.args, context)), param.outcome);
  EXPECT_EQ(tool->ran.empty() ? "" : tool->ran.at(0), param.ran);
  EXPECT_EQ(after && after->seen ? *after->seen : "", param.after_saw);
  // The before hook must have seen the arguments as the caller gave them, also in the case where
  // its answer replaces them.
  if (before) {
    EXPECT_EQ(before->seen, "call-7 echo " + param.args.dump());
  }
}

using BTD = BeforeToolCallDecision;
using ATD = AfterToolCallDecision;
const Json kArgs = {{"n", 1}};
// The key "fail" makes EchoTool return an error after recording the call.
const Json kFailing = {{"fail", true}};
const ToolResult kDenied{{ContentBlock::Text{"no"}}, "denied", false};

// A denial returns the hook's own result as a success, and neither tool nor after hook is reached.
// Changed arguments go to both: {"n":1} enters, and the tool and the after hook see {"n":2}. A
// patch replaces just the parts it holds: without content, with details "patched" and terminate
// true, "ran," stays and the rest changes. On a failed call the after hook is still asked, but its
// patch is dropped and the error returned as it was.
INSTANTIATE_TEST_SUITE_P(
    Decisions, HookedToolCall,
    ::testing::Values(
        HookedCase{"no_hooks", kArgs, std::nullopt, std::nullopt, R"(ran, "tool details")", R"({"n":1})", ""},
        HookedCase{"allow_passthrough", kArgs, BTD::Allow{}, ATD::Passthrough{}, R"(ran, "tool details")",
                   R"({"n":1})", R"({"n":1} ok)"},
        HookedCase{"deny_is_a_success_and_skips_tool_and_after", kArgs, BTD::Deny{kDenied}, ATD::Passthrough{},
                   R"(no, "denied")", "", ""},
        HookedCase{"modify_runs_and_reports_new_args", kArgs, BTD::Modify{{{"n", 2}}}, ATD::Passthrough{},
                   R"(ran, "tool details")", R"({"n":2})", R"({"n":2} ok)"},
        HookedCase{"patch_replaces_given_parts", kArgs, std::nullopt,
                   ATD::Patch{std::nullopt, Json("patched"), true}, R"(ran, "patched" terminate)", R"({"n":1})",
                   R"({"n":1} ok)"},
        HookedCase{"patch_content_keeps_details", kArgs, std::nullopt,
                   ATD::Patch{std::vector<ContentBlock>{ContentBlock::Text{"A"}}, std::nullopt, std::nullopt},
                   R"(A, "tool details")", R"({"n":1})", R"({"n":1} ok)"},
        HookedCase{"patch_on_failure_is_dropped", kFailing, std::nullopt, ATD::Patch{std::nullopt, Json("x"), true},
                   "error tool execution failed: boom", R"({"fail":true})", R"({"fail":true} failed)"}),
    [](const auto& info) { return info.param.name; });

TEST(HookedTool, StartsNoToolWhenTheRunEndedWhileTheBeforeHookDecided) {
  // The hook allows the call, but the run's token was cancelled while it decided.
  platform::CancellationToken cancel;
  // Cancels from inside the hook, which puts the cancellation after the call has begun and before
  // the tool could start.
  struct EndingBefore final : BeforeToolCallHook {
    explicit EndingBefore(platform::CancellationToken token) : token(std::move(token)) {}
    BeforeToolCallDecision on_call(const BeforeToolCallContext&) override {
      token.cancel();
      return BeforeToolCallDecision::Allow{};
    }
    platform::CancellationToken token;
  };
  auto tool = std::make_shared<EchoTool>();
  auto after = std::make_shared<FixedAfter>(AfterToolCallDecision::Passthrough{});
  // The hook and the context below get copies of one token, so cancelling in the hook is seen by
  // the wrapper.
  const HookedTool hooked(tool, std::make_shared<EndingBefore>(cancel), after);
  const ToolContext context{.tool_call_id = "call-7", .env = nullptr, .cancel = cancel, .turn_index = 0,
                            .assistant_message = nullptr,
                            .update_sender = platform::bounded_channel<ToolResult>(kToolUpdateCapacity).first};
  // The token outweighs the hook's permission, and the call ends as aborted and not as a plain
  // execution failure.
  EXPECT_EQ(show(hooked.execute(kArgs, context)), "error tool aborted");
  EXPECT_TRUE(tool->ran.empty());
  // An aborted call skips the after hook, unlike a call whose tool ran and failed.
  EXPECT_FALSE(after->seen);
}

// The label is the one property that differs: the wrapper answers with the name "echo", not with
// "Echo label". The tool's level and its sequential mode have to come through, because a default
// in their place would change how the call is treated.
TEST(HookedTool, ReportsTheWrappedToolLabelledByItsName) {
  auto tool = std::make_shared<EchoTool>();
  const HookedTool hooked(tool, nullptr, nullptr);
  EXPECT_EQ(hooked.name(), "echo");
  EXPECT_EQ(hooked.label(), "echo");
  EXPECT_EQ(hooked.level(), ToolLevel::BuiltIn);
  EXPECT_EQ(hooked.description(), "echoes");
  // Compares addresses, so the wrapper must hand out the tool's own schema and not a copy of it.
  EXPECT_EQ(&hooked.parameters_schema(), &tool->parameters_schema());
  EXPECT_EQ(hooked.execution_mode(), ToolExecutionMode::Sequential);
}

}  // namespace
}  // namespace tessel_loop
