/*
 * Checks how agent messages and tools are turned into what a provider accepts. A table feeds
 * DefaultConvertToLlm one message at a time and compares the complete provider message, so a block
 * that is dropped, moved or altered shows as a difference. Further tests convert longer
 * conversations, where a custom message needs a converter attached beforehand and an error from
 * that step takes the place of the result. The end compares tool definitions with the tool they
 * were built from.
 */
#include "tessel_loop/convert.hpp"

#include <gtest/gtest.h>

namespace tessel_loop {
namespace {

using namespace tessel_types;
using Json = platform::json::Value;
using RC = vantor::RequestContent;
using PC = vantor::ResponseContent;

// The cases below share these blocks and repeat their contents as literals in the expected
// messages, so a changed value here has to be changed there as well.
const ContentBlock kText = ContentBlock::Text{"hello"};
const ContentBlock kThinking = ContentBlock::Thinking{"hmm", "sig"};
const ContentBlock kImage = ContentBlock::Image{ImageSource::Base64{"image/png", "iVBO"}};
const ContentBlock kToolUse = ContentBlock::ToolUse{"c1", "read", {{"path", "a"}}};
const ContentBlock kWithheld = ContentBlock::RedactedThinking{"opaque"};

struct ConversionCase {
  std::string name;
  AgentMessage message;
  vantor::Message expected;
};

class MessageConversion : public ::testing::TestWithParam<ConversionCase> {};

// Each message is converted alone, so a case cannot pass through the effect of a neighbouring
// message.
TEST_P(MessageConversion, MakesOneProviderMessage) {
  const auto converted = DefaultConvertToLlm().convert(std::vector<AgentMessage>{GetParam().message});
  ASSERT_TRUE(converted) << converted.error().to_string();
  // Has to stop the test on a mismatch, since at(0) on an empty list would throw instead of
  // reporting the size.
  ASSERT_EQ(converted->size(), 1u);
  EXPECT_EQ(converted->at(0), GetParam().expected);
}

// User and tool result messages keep text and images and lose the other kinds: text, thinking,
// image and tool use go in, text and image come out in that order. A user message left with no
// blocks still yields an empty message, so the count stays at one. Assistant messages keep
// thinking and redacted blocks, and an image turns into a text block at the same position. Case
// names become part of the test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Roles, MessageConversion,
    ::testing::Values(
        ConversionCase{"user_keeps_text_and_images",
                       UserMessage{{kText, kThinking, kImage, kToolUse}, {}},
                       vantor::Message::User{{RC::Text{"hello"}, RC::Base64Image{"image/png", "iVBO"}}}},
        ConversionCase{"user_without_request_blocks_is_kept_empty", UserMessage{{kThinking, kToolUse, kWithheld}, {}},
                       vantor::Message::User{{}}},
        ConversionCase{"assistant_image_becomes_placeholder",
                       AssistantMessage{.content = {kText, kThinking, kWithheld, kImage, kToolUse}, .usage = TokenUsage{1}},
                       vantor::Message::Assistant{
                           {PC::Text{"hello"}, PC::Thinking{"hmm", "sig"}, PC::RedactedThinking{"opaque"},
                            PC::Text{"[image omitted: assistant image content is not supported in provider history]"},
                            PC::ToolUse{"c1", "read", {{"path", "a"}}}}}},
        ConversionCase{"tool_result_keeps_error_flag", ToolResultMessage{"c1", {kText, kImage, kThinking}, true, {}},
                       vantor::Message::ToolResult{"c1", {RC::Text{"hello"}, RC::Base64Image{"image/png", "iVBO"}}, true}},
        ConversionCase{"branch_summary", BranchSummaryMessage{"x", {}},
                       vantor::Message::User{{RC::Text{"<summary>\nx\n</summary>"}}}},
        ConversionCase{"compaction_summary", CompactionSummaryMessage{"earlier work", {}},
                       vantor::Message::User{{RC::Text{"<summary>\nearlier work\n</summary>"}}}}),
    [](const auto& info) { return info.param.name; });

// Answers custom messages of type "note" with their data as user text; refuses the rest.
class NoteConverter final : public CustomMessageConverter {
 public:
  std::expected<vantor::Message, AgentError> convert(const CustomMessage& message) override {
    // The type is checked before the data is read, so a refused message may carry data that is not
    // a string.
    if (message.type != "note") return std::unexpected(AgentError::Internal{"unknown custom type " + message.type});
    return vantor::Message::User{{RC::Text{message.data.get<std::string>()}}};
  }
};

// The custom message sits between two others, so index 1 shows that it kept its place.
TEST(DefaultConvertToLlm, CustomMessagesGoThroughTheConverterInPlace) {
  auto converter = DefaultConvertToLlm().with_custom_converter(std::make_shared<NoteConverter>());
  const std::vector<AgentMessage> messages = {UserMessage{{kText}, {}}, CustomMessage{"note", "remember", {}},
                                              BranchSummaryMessage{"s", {}}};
  const auto converted = converter.convert(messages);
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->size(), 3u);
  EXPECT_EQ(converted->at(1), vantor::Message(vantor::Message::User{{RC::Text{"remember"}}}));
}

// The user message ahead of the custom one converts well by itself, yet no partial list comes
// back.
TEST(DefaultConvertToLlm, CustomMessageFailuresFailTheWholeConversion) {
  // The null data is never read: without a converter there is nobody to read it, and NoteConverter
  // refuses the type "other" first.
  const std::vector<AgentMessage> messages = {UserMessage{{kText}, {}}, CustomMessage{"other", nullptr, {}}};
  const auto without = DefaultConvertToLlm().convert(messages);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().to_string(),
            "internal: custom message has no converter; provide CustomMessageConverter via "
            "DefaultConvertToLlm::with_custom_converter");
  // The converter's own error text arrives unchanged, with no prefix for the conversion around it.
  const auto refused = DefaultConvertToLlm().with_custom_converter(std::make_shared<NoteConverter>()).convert(messages);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "internal: unknown custom type other");
}

TEST(DefaultConvertToLlm, EmptyConversationIsEmpty) {
  const auto converted = DefaultConvertToLlm().convert({});
  ASSERT_TRUE(converted);
  EXPECT_TRUE(converted->empty());
}

class SchemaTool final : public Tool {
 public:
  // Name and label differ on purpose of the check below: the definition must carry "read", and the
  // label has no place in it.
  std::string_view name() const override { return "read"; }
  std::string_view label() const override { return "Read a file"; }
  std::string_view description() const override { return "Reads a file."; }
  const Json& parameters_schema() const override { return schema_; }
  ToolOutcome execute(Json, const ToolContext&) const override { return ToolResult{}; }

 private:
  Json schema_ = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
};

// Two tools give two definitions. The first is compared as a whole, with its schema equal to the
// one the tool returns.
TEST(ToolsToDefs, CopiesNameDescriptionAndSchemaInOrder) {
  const ToolList tools = {std::make_shared<SchemaTool>(), std::make_shared<SchemaTool>()};
  const auto defs = tools_to_defs(tools);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0], (vantor::ToolDef{"read", "Reads a file.", tools[0]->parameters_schema()}));
}

}  // namespace
}  // namespace tessel_loop
