#include "tessel_types/messages.hpp"

#include <gtest/gtest.h>

namespace tessel_types {
namespace {

TEST(AssistantMessageTest, TextContentJoinsOnlyTheTextBlocks) {
  AssistantMessage message;
  message.content = {ContentBlock::Text{"a"}, ContentBlock::Thinking{"why", "sig"},
                     ContentBlock::ToolUse{"toolu_1", "bash", nlohmann::json::object()}, ContentBlock::Text{"b"}};
  EXPECT_EQ(message.text_content(), "ab");
  message.content = {ContentBlock::Thinking{"only thinking", std::nullopt}};
  EXPECT_EQ(message.text_content(), "");
}

TEST(AgentMessageTest, CopyOwnsItsCustomData) {
  AgentMessage source = CustomMessage{"sub_agent_message", {{"from", "child"}, {"n", 1}}, platform::UtcDateTime()};
  AgentMessage copy = source;
  EXPECT_EQ(copy, source);
  std::get<CustomMessage>(copy.value).data["n"] = 2;
  EXPECT_EQ(std::get<CustomMessage>(source.value).data["n"], 1);
  EXPECT_NE(copy, source);
}

TEST(AssistantMessageKindTest, DisplayNamesDifferFromTags) {
  EXPECT_EQ(assistant_message_kind_name(AssistantMessageKind::Progress), "Progress");
  EXPECT_EQ(assistant_message_kind_name(AssistantMessageKind::FinalAnswer), "FinalAnswer");
  EXPECT_EQ(assistant_message_kind_tag(AssistantMessageKind::Progress), "progress");
  EXPECT_EQ(assistant_message_kind_tag(AssistantMessageKind::FinalAnswer), "final_answer");
}

}  // namespace
}  // namespace tessel_types
