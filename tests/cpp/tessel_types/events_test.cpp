/*
 * Checks the names given to agent events and the extraction of a final answer from them. One table
 * pairs a sample of each event variant with its tag, and the other tests build messages through a
 * shared helper and ask events for their final answer. An answer exists only if the event ends a
 * message and that message is marked as final.
 */
#include "tessel_types/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel_types {
namespace {

// Uses the same message and turn ids each time, which the final answer test later expects to find
// in the result.
AssistantMessage message_of(AssistantMessageKind kind, std::vector<ContentBlock> content) {
  AssistantMessage message;
  message.kind = kind;
  message.message_id = "m-1";
  message.turn_id = "t-1";
  message.content = std::move(content);
  return message;
}

TEST(AgentEventTag, NamesEveryVariantInLowerSnakeCase) {
  const AssistantMessage message = message_of(AssistantMessageKind::Progress, {});
  // Rows must follow the order of the alternatives in the variant, since the loop compares each
  // row's position with the variant index.
  const std::vector<std::pair<AgentEvent, std::string>> cases = {
      {AgentEvent::AgentStart{}, "agent_start"},
      {AgentEvent::AgentEnd{}, "agent_end"},
      {AgentEvent::TurnStart{3}, "turn_start"},
      {AgentEvent::TurnEnd{3, message, {}}, "turn_end"},
      {AgentEvent::MessageStart{"m-1"}, "message_start"},
      {AgentEvent::MessageUpdate{"m-1", message}, "message_update"},
      {AgentEvent::MessageEnd{"m-1", message}, "message_end"},
      {AgentEvent::TextDelta{"m-1", "hi"}, "text_delta"},
      {AgentEvent::ThinkingDelta{"m-1", "hmm", "sig"}, "thinking_delta"},
      {AgentEvent::ToolCallStart{"m-1", "call-1", "read"}, "tool_call_start"},
      {AgentEvent::ToolCallArgsDelta{"call-1", "{\"pa"}, "tool_call_args_delta"},
      {AgentEvent::ToolCallEnd{"call-1", nullptr}, "tool_call_end"},
      {AgentEvent::ToolExecutionStart{"call-1", "read", nullptr}, "tool_execution_start"},
      {AgentEvent::ToolExecutionUpdate{"call-1", ToolResult{}}, "tool_execution_update"},
      {AgentEvent::ToolExecutionEnd{"call-1", std::unexpected(ToolError(ToolError::Aborted{}))}, "tool_execution_end"},
      {AgentEvent::Error{AgentError(AgentError::Aborted{})}, "error"},
      {AgentEvent::RetryAttempt{0, 3, 1000, "rate limited"}, "retry_attempt"},
  };
  // Fails as soon as a variant is added without a row, so the table cannot fall behind.
  ASSERT_EQ(cases.size(), std::variant_size_v<AgentEvent::Value>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.value.index(), i);
    EXPECT_EQ(cases[i].first.tag(), cases[i].second);
  }
}

// Text blocks are joined in order with no separator, "Hello, " + "world", and the thinking and
// tool use blocks between them are left out.
TEST(AgentEventFinalAnswer, JoinsTextBlocksOfAFinalAnswerMessageEnd) {
  const AgentEvent end = AgentEvent::MessageEnd{
      "m-1", message_of(AssistantMessageKind::FinalAnswer,
                        {ContentBlock::Text{"Hello, "}, ContentBlock::Thinking{"private", std::nullopt},
                         ContentBlock::ToolUse{"c", "read", nullptr}, ContentBlock::Text{"world"}})};
  const auto answer = end.as_final_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message_id, "m-1");
  EXPECT_EQ(answer->turn_id, "t-1");
  EXPECT_EQ(answer->text, "Hello, world");

  const auto empty = AgentEvent(AgentEvent::MessageEnd{"m-2", message_of(AssistantMessageKind::FinalAnswer, {})})
                         .as_final_answer();
  // A final message with no content still yields an answer, with empty text; that differs from
  // having no answer at all.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
}

// Each case misses one condition: the first ends a message that is only progress, and the next two
// carry a final message in an event that is not a message end.
TEST(AgentEventFinalAnswer, NoneForProgressOrOtherVariants) {
  const AssistantMessage final_answer = message_of(AssistantMessageKind::FinalAnswer, {ContentBlock::Text{"done"}});
  EXPECT_FALSE(AgentEvent(AgentEvent::MessageEnd{
                              "m-1", message_of(AssistantMessageKind::Progress, {ContentBlock::Text{"x"}})})
                   .as_final_answer());
  EXPECT_FALSE(AgentEvent(AgentEvent::MessageUpdate{"m-1", final_answer}).as_final_answer());
  EXPECT_FALSE(AgentEvent(AgentEvent::TurnEnd{0, final_answer, {}}).as_final_answer());
  EXPECT_FALSE(AgentEvent(AgentEvent::AgentStart{}).as_final_answer());
}

}  // namespace
}  // namespace tessel_types
