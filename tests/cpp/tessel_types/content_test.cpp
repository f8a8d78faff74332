/*
 * Checks how content blocks are turned into JSON and read back, with the exact text of each result
 * or error. Written blocks are compared in two forms, one from the compact text writer and one
 * from the value writer, which differ in key order. Each reading case runs twice, once on the
 * block alone and once with the block inside a user message, because the two paths treat a numeric
 * tag differently. Errors are flattened to strings so that one table can hold successes and
 * failures alike.
 */
#include "tessel_types/content.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "support/case_names.hpp"
#include "tessel_types/reading.hpp"

namespace tessel_types {
namespace {

namespace json = platform::json;

using Block = ContentBlock;

struct WrittenBlock {
  Block block;
  std::string text;        // the compact text writer: tag first, declaration order
  std::string value_text;  // the value writer, whose objects sort their keys
};

// GoogleTest finds this by argument-dependent lookup and prints the JSON text for a failed case,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const WrittenBlock& c, std::ostream* out) { *out << c.text; }

class BlockWritingTest : public testing::TestWithParam<WrittenBlock> {};

TEST_P(BlockWritingTest, WritesBothFormsAndReadsBackEqual) {
  testing_support::expect_written(GetParam().block, GetParam().text, GetParam().value_text);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, BlockWritingTest,
    testing::Values(
        WrittenBlock{Block::Text{"hi"}, R"({"type":"text","text":"hi"})", R"({"text":"hi","type":"text"})"},
        WrittenBlock{Block::Text{""}, R"({"type":"text","text":""})", R"({"text":"","type":"text"})"},
        WrittenBlock{Block::Text{"q\"b\\\b\f\n\r\t\x01\x1f\xC3\xA9"},
                     R"({"type":"text","text":"q\"b\\\b\f\n\r\t\u0001\u001fé"})",
                     R"({"text":"q\"b\\\b\f\n\r\t\u0001\u001fé","type":"text"})"},
        WrittenBlock{Block::Thinking{"hmm", std::nullopt}, R"({"type":"thinking","thinking":"hmm"})",
                     R"({"thinking":"hmm","type":"thinking"})"},
        WrittenBlock{Block::Thinking{"hmm", ""}, R"({"type":"thinking","thinking":"hmm","signature":""})",
                     R"({"signature":"","thinking":"hmm","type":"thinking"})"},
        WrittenBlock{Block::Thinking{"", "EqQBCkYIBxgC"}, R"({"type":"thinking","thinking":"","signature":"EqQBCkYIBxgC"})",
                     R"({"signature":"EqQBCkYIBxgC","thinking":"","type":"thinking"})"},
        WrittenBlock{Block::RedactedThinking{"EmwKAhgBEgy3+/=="}, R"({"type":"redacted_thinking","data":"EmwKAhgBEgy3+/=="})",
                     R"({"data":"EmwKAhgBEgy3+/==","type":"redacted_thinking"})"},
        WrittenBlock{Block::Image{ImageSource::Base64{"image/png", "iVBORw0KGgo="}},
                     R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}})",
                     R"({"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"})"},
        WrittenBlock{Block::Image{ImageSource::Base64{"not/a-type", "%%% not base64"}},
                     R"({"type":"image","source":{"type":"base64","media_type":"not/a-type","data":"%%% not base64"}})",
                     R"({"source":{"data":"%%% not base64","media_type":"not/a-type","type":"base64"},"type":"image"})"},
        WrittenBlock{Block::ToolUse{"toolu_1", "bash", json::Value{{"command", "ls"}, {"a", {1, 2.5, nullptr}}}},
                     R"({"type":"tool_use","id":"toolu_1","name":"bash","input":{"a":[1,2.5,null],"command":"ls"}})",
                     R"({"id":"toolu_1","input":{"a":[1,2.5,null],"command":"ls"},"name":"bash","type":"tool_use"})"},
        WrittenBlock{Block::ToolUse{"t", "n", json::Value::array({"x", 1})}, R"({"type":"tool_use","id":"t","name":"n","input":["x",1]})",
                     R"({"id":"t","input":["x",1],"name":"n","type":"tool_use"})"},
        WrittenBlock{Block::ToolUse{"t", "n", "text"}, R"({"type":"tool_use","id":"t","name":"n","input":"text"})",
                     R"({"id":"t","input":"text","name":"n","type":"tool_use"})"},
        WrittenBlock{Block::ToolUse{"t", "n", -7}, R"({"type":"tool_use","id":"t","name":"n","input":-7})",
                     R"({"id":"t","input":-7,"name":"n","type":"tool_use"})"},
        WrittenBlock{Block::ToolUse{"t", "n", true}, R"({"type":"tool_use","id":"t","name":"n","input":true})",
                     R"({"id":"t","input":true,"name":"n","type":"tool_use"})"},
        WrittenBlock{Block::ToolUse{"t", "n", nullptr}, R"({"type":"tool_use","id":"t","name":"n","input":null})",
                     R"({"id":"t","input":null,"name":"n","type":"tool_use"})"}),
    korvo_testing::label_by(&WrittenBlock::text));

// What reading gives: "read" and the block written back, or the failure text.
std::string outcome(const std::expected<Block, json::Error>& read) {
  // The "read " prefix keeps a block that was read apart from an error message, since both end up
  // as plain strings in the same column.
  return read ? "read " + json::to_text(*read) : read.error().message();
}

std::string read_direct(const std::string& text) {
  auto value = json::parse(text);
  // Marks a test text that is itself malformed, so that a typo in the table is not taken for a
  // failure to read a block.
  if (!value) return "not JSON: " + value.error().message();
  return outcome(json::from_value<Block>(*value));
}

// The block as the one content block of a user message, which is tagged by "role": the reading
// path of messages in session files and from Python.
std::string in_message(const std::string& block) {
  return R"({"role":"user","content":[)" + block + R"(],"timestamp":"2026-03-01T08:15:30Z"})";
}

// Only for messages that were read as user messages with content: std::get throws for another
// alternative, and at(0) throws on an empty list.
std::string first_block(const AgentMessage& message) {
  return json::to_text(std::get<UserMessage>(message.value).content.at(0));
}

// A case that leaves out the last string gets an empty one, which the test takes to mean that both
// paths give the same text.
struct ReadBlock {
  std::string text;
  std::string direct;  // read from a JSON value that holds the block itself
  std::string inside;  // read inside the enclosing message (same text unless the tag is an index)
};

void PrintTo(const ReadBlock& c, std::ostream* out) { *out << c.text; }

class BlockReadingTest : public testing::TestWithParam<ReadBlock> {};

// The same block text goes through both paths. The second expected value falls back to the first
// unless the case spells out its own.
TEST_P(BlockReadingTest, GivesTheTextOfEachReadingPath) {
  const ReadBlock& c = GetParam();
  EXPECT_EQ(read_direct(c.text), c.direct);
  testing_support::expect_message_reads(in_message(c.text), c.inside.empty() ? c.direct : c.inside, first_block);
}

// The order matters as well as the names: inside a message, tag 1 reads as thinking and tag 4 as
// redacted_thinking, their places in this list counted from 0.
constexpr const char* kUnknownBlock =
    "expected one of `text`, `thinking`, `image`, `tool_use`, `redacted_thinking`";

// A numeric block tag is refused when the block is read alone but taken as an index inside a
// message, where 5 is out of range for five variants. The tag of an image source accepts index 0
// on both paths. Unknown keys such as cache_control are ignored, and a null signature reads as
// none. A block may also be an array with the tag first and the fields in order. Lengths in those
// errors leave out the tag, so ["thinking","t"] has length 1 and needs an explicit null for the
// signature.
INSTANTIATE_TEST_SUITE_P(
    Texts, BlockReadingTest,
    testing::Values(
        ReadBlock{R"({"text":"a","type":"text"})", R"(read {"type":"text","text":"a"})"},
        ReadBlock{R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"}})", R"(read {"type":"text","text":"a"})"},
        ReadBlock{R"({"type":"thinking","thinking":"t","signature":null})", R"(read {"type":"thinking","thinking":"t"})"},
        ReadBlock{R"({"type":"thinking","thinking":"t","signature":5})", "invalid type: integer `5`, expected a string"},
        ReadBlock{R"({"type":"video"})", std::string("unknown variant `video`, ") + kUnknownBlock},
        ReadBlock{R"({"type":"Text","text":"a"})", std::string("unknown variant `Text`, ") + kUnknownBlock},
        ReadBlock{R"({"text":"a"})", "missing field `type`"},
        ReadBlock{R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
        ReadBlock{R"({"type":"text"})", "missing field `text`"},
        ReadBlock{R"({"type":"tool_use","input":{}})", "missing field `id`"},
        ReadBlock{R"({"type":"tool_use","id":"a","input":{}})", "missing field `name`"},
        ReadBlock{R"({"type":"tool_use","id":"a","name":"b"})", "missing field `input`"},
        ReadBlock{R"({"type":"image","source":{"type":"url","media_type":"m","data":"d"}})",
                  "unknown variant `url`, expected `base64`"},
        ReadBlock{R"({"type":"image","source":{"type":0,"media_type":"m","data":"d"}})",
                  R"(read {"type":"image","source":{"type":"base64","media_type":"m","data":"d"}})"},
        ReadBlock{R"({"type":"image","source":{"type":1,"media_type":"m","data":"d"}})",
                  "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        ReadBlock{R"({"type":"image","source":{"type":"base64","media_type":"m"}})", "missing field `data`"},
        ReadBlock{R"({"type":"image","source":"base64"})",
                  "invalid type: string \"base64\", expected internally tagged enum ImageSource"},
        ReadBlock{R"({"type":1,"thinking":"t"})", "invalid type: integer `1`, expected variant identifier",
                  R"(read {"type":"thinking","thinking":"t"})"},
        ReadBlock{R"({"type":"redacted_thinking"})", "missing field `data`"},
        ReadBlock{R"({"type":4,"data":"d"})", "invalid type: integer `4`, expected variant identifier",
                  R"(read {"type":"redacted_thinking","data":"d"})"},
        ReadBlock{R"({"type":5})", "invalid type: integer `5`, expected variant identifier",
                  "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        ReadBlock{R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
        ReadBlock{R"({"type":null,"text":"a"})", "invalid type: null, expected variant identifier"},
        ReadBlock{R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
        ReadBlock{R"(7)", "invalid type: integer `7`, expected internally tagged enum ContentBlock"},
        ReadBlock{R"(null)", "invalid type: null, expected internally tagged enum ContentBlock"},
        ReadBlock{R"(["text","a"])", R"(read {"type":"text","text":"a"})"},
        ReadBlock{R"(["thinking","t",null])", R"(read {"type":"thinking","thinking":"t"})"},
        ReadBlock{R"(["thinking","t"])", "invalid length 1, expected struct variant ContentBlock::Thinking with 2 elements"},
        ReadBlock{R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
        ReadBlock{R"(["tool_use","i","n",{},1])", "invalid length 4, expected 3 elements in sequence"},
        ReadBlock{R"(["image"])", "invalid length 0, expected struct variant ContentBlock::Image with 1 element"},
        ReadBlock{R"([])", "missing field `type`"}),
    korvo_testing::label_by(&ReadBlock::text));

// A repeated key fails whatever its second value is: the same tag twice is refused, and a null
// second text is reported as a duplicate and not as a wrong type. These cases read straight from
// the text, where both occurrences are still to be seen.
TEST(BlockReadingTest, RepeatedKeysInTextFail) {
  EXPECT_EQ(json::from_text<Block>(R"({"type":"text","type":"text","text":"a"})").error().description(),
            "duplicate field `type`");
  EXPECT_EQ(json::from_text<Block>(R"({"type":"text","text":"a","text":null})").error().description(),
            "duplicate field `text`");
}

// The first block is valid, but the caller gets no partial list. The error is the one for the
// string "b"; the unknown variant after it is not mentioned.
TEST(BlockReadingTest, AListFailsWholeOnItsFirstBadBlock) {
  auto value = json::parse(R"([{"type":"text","text":"a"},"b",{"type":"video"}])");
  ASSERT_TRUE(value);
  auto blocks = json::from_value<std::vector<Block>>(*value);
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().message(), "invalid type: string \"b\", expected internally tagged enum ContentBlock");
}

}  // namespace
}  // namespace tessel_types
