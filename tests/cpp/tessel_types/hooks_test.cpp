#include "tessel_types/hooks.hpp"

#include <gtest/gtest.h>

namespace tessel_types {
namespace {

// A hook that refuses one tool by name and lets every other call through.
class DenyByName final : public BeforeToolCallHook {
 public:
  explicit DenyByName(std::string name) : name_(std::move(name)) {}
  BeforeToolCallDecision on_call(const BeforeToolCallContext& context) override {
    if (context.tool_name != name_) return BeforeToolCallDecision::Allow{};
    return BeforeToolCallDecision::Deny{ToolResult{{ContentBlock::Text{"denied: " + name_}}, nullptr, false}};
  }

 private:
  std::string name_;
};

TEST(BeforeToolCallHook, SeesTheCallThroughABorrowedContext) {
  const std::shared_ptr<BeforeToolCallHook> hook = std::make_shared<DenyByName>("bash");
  const AssistantMessage message;
  const platform::json::Value args = {{"command", "rm -rf /"}};
  const auto denied = hook->on_call({"call-1", "bash", args, 0, message});
  ASSERT_TRUE(std::holds_alternative<BeforeToolCallDecision::Deny>(denied.value));
  EXPECT_EQ(std::get<BeforeToolCallDecision::Deny>(denied.value).result.content,
            std::vector<ContentBlock>{ContentBlock::Text{"denied: bash"}});
  const auto allowed = hook->on_call({"call-2", "read", args, 0, message});
  EXPECT_TRUE(std::holds_alternative<BeforeToolCallDecision::Allow>(allowed.value));
}

}  // namespace
}  // namespace tessel_types
