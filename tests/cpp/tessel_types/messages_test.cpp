/*
 * Pins the exact JSON of agent messages in both directions. Tables of rows drive two shared
 * checks: expect_written takes a built message through the text writer and the value writer and
 * reads both results back, while expect_message_reads takes a text through the value reader and
 * the text reader and compares one outcome string. The builders at the top give the assistant rows
 * fixed ids and a fixed second, so the expected texts can be spelled out literally. Separate tests
 * cover repeated keys, a message nested in another tagged record, the joining of text blocks, and
 * copies.
 */
#include "tessel_types/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/json/json.hpp"
#include "support/case_names.hpp"
#include "tessel_types/reading.hpp"

namespace tessel_types {
namespace {

namespace json = platform::json;
using testing_support::expect_message_reads;
using testing_support::whole_message;

// Both ids are spelled out again inside the raw strings of the writing tests, so a change here
// must be made there as well.
constexpr const char* kMessageId = "0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d";
constexpr const char* kTurnId = "0190f5c2-8d40-7000-8000-000000000001";

// 2026-03-01T08:15:30Z plus a sub-second part.
platform::UtcDateTime at(std::int64_t nanos) { return platform::UtcDateTime::from_unix(1772352930, nanos); }

// Sets the ids and the time and leaves the rest at its defaults. The writing rows show what that
// gives: the default kind is still written, as "final_answer", and the content as [], while the
// unset optional fields leave no key behind.
AssistantMessage bare_assistant() {
  AssistantMessage message;
  message.message_id = kMessageId;
  message.turn_id = kTurnId;
  message.timestamp = at(0);
  return message;
}

// Sets the eleven fields that can be written beside the role, so the expected text shows the full
// declaration order. The five token counts differ from one another, so two swapped counters would
// change the text.
AssistantMessage full_assistant() {
  AssistantMessage message = bare_assistant();
  // Differs from the default kind, so a writer that ignored the field would fail this row.
  message.kind = AssistantMessageKind::Progress;
  // Content is an array: the value form sorts the keys inside a block but keeps the blocks in this
  // order.
  message.content = {ContentBlock::Thinking{"plan", "sig"}, ContentBlock::Text{"ok"},
                     ContentBlock::ToolUse{"toolu_1", "bash", json::Value{{"command", "ls"}}}};
  message.stop_reason = StopReason::ToolUse;
  // Replaces the whole second set by bare_assistant; 5'000'000 ns is 5 ms, written as .005.
  message.timestamp = at(5'000'000);
  message.provider = "anthropic";
  message.api = "messages";
  message.model = "model-7";
  message.usage = TokenUsage{10, 20, 3, 4, 5};
  message.error_message = "";
  return message;
}

// The record type given for the message decides the role that is written: a ToolResultMessage
// yields "tool_result", a CustomMessage "custom".
struct WrittenMessage {
  AgentMessage message;
  std::string text;        // the compact text writer
  std::string value_text;  // the JSON value writer, keys sorted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WrittenMessage. A failing row is then shown by its JSON text instead of a dump of its bytes.
void PrintTo(const WrittenMessage& c, std::ostream* out) { *out << c.text; }

class MessageWritingTest : public testing::TestWithParam<WrittenMessage> {};

TEST_P(MessageWritingTest, WritesBothFormsAndReadsBackEqual) {
  // The expected text is also the input of the read back, so a wrong literal can fail twice:
  // against the writer's output and again against the message.
  testing_support::expect_written(GetParam().message, GetParam().text, GetParam().value_text);
}

// The fraction of a second takes as many groups of three digits as it needs: 250'000'000 ns gives
// .250, 2'000 gives .000002, 1'500 gives .000001500, and 0 gives no fraction. The text form
// follows declaration order, yet the data of the "note" row has a before z in both forms, because
// data is a json::Value, whose objects sort their keys. Null data is written out, unlike an unset
// optional field. In these raw strings \n is a backslash and an n, which is how JSON escapes the
// line break.
INSTANTIATE_TEST_SUITE_P(
    Roles, MessageWritingTest,
    testing::Values(
        WrittenMessage{UserMessage{{ContentBlock::Text{"hi"}}, at(250'000'000)},
                       R"({"role":"user","content":[{"type":"text","text":"hi"}],"timestamp":"2026-03-01T08:15:30.250Z"})",
                       R"({"content":[{"text":"hi","type":"text"}],"role":"user","timestamp":"2026-03-01T08:15:30.250Z"})"},
        WrittenMessage{bare_assistant(),
                       R"({"role":"assistant","kind":"final_answer","message_id":"0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d",)"
                       R"("turn_id":"0190f5c2-8d40-7000-8000-000000000001","content":[],"timestamp":"2026-03-01T08:15:30Z"})",
                       R"({"content":[],"kind":"final_answer","message_id":"0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d",)"
                       R"("role":"assistant","timestamp":"2026-03-01T08:15:30Z","turn_id":"0190f5c2-8d40-7000-8000-000000000001"})"},
        WrittenMessage{full_assistant(),
                       R"({"role":"assistant","kind":"progress","message_id":"0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d",)"
                       R"("turn_id":"0190f5c2-8d40-7000-8000-000000000001","content":[{"type":"thinking","thinking":"plan",)"
                       R"("signature":"sig"},{"type":"text","text":"ok"},{"type":"tool_use","id":"toolu_1","name":"bash",)"
                       R"("input":{"command":"ls"}}],"stop_reason":"ToolUse","timestamp":"2026-03-01T08:15:30.005Z",)"
                       R"("provider":"anthropic","api":"messages","model":"model-7","usage":{"input_tokens":10,)"
                       R"("output_tokens":20,"cache_read_tokens":3,"cache_creation_tokens":4,"reasoning_tokens":5},)"
                       R"("error_message":""})",
                       R"({"api":"messages","content":[{"signature":"sig","thinking":"plan","type":"thinking"},)"
                       R"({"text":"ok","type":"text"},{"id":"toolu_1","input":{"command":"ls"},"name":"bash","type":"tool_use"}],)"
                       R"("error_message":"","kind":"progress","message_id":"0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d",)"
                       R"("model":"model-7","provider":"anthropic","role":"assistant","stop_reason":"ToolUse",)"
                       R"("timestamp":"2026-03-01T08:15:30.005Z","turn_id":"0190f5c2-8d40-7000-8000-000000000001",)"
                       R"("usage":{"cache_creation_tokens":4,"cache_read_tokens":3,"input_tokens":10,"output_tokens":20,)"
                       R"("reasoning_tokens":5}})"},
        WrittenMessage{ToolResultMessage{"toolu_1", {ContentBlock::Text{"boom"}}, true, at(2'000)},
                       R"({"role":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"boom"}],)"
                       R"("is_error":true,"timestamp":"2026-03-01T08:15:30.000002Z"})",
                       R"({"content":[{"text":"boom","type":"text"}],"is_error":true,"role":"tool_result",)"
                       R"("timestamp":"2026-03-01T08:15:30.000002Z","tool_use_id":"toolu_1"})"},
        WrittenMessage{ToolResultMessage{"t", {}, false, at(1'500)},
                       R"({"role":"tool_result","tool_use_id":"t","content":[],"is_error":false,)"
                       R"("timestamp":"2026-03-01T08:15:30.000001500Z"})",
                       R"({"content":[],"is_error":false,"role":"tool_result","timestamp":"2026-03-01T08:15:30.000001500Z",)"
                       R"("tool_use_id":"t"})"},
        WrittenMessage{BranchSummaryMessage{"left the\nbranch", at(0)},
                       R"({"role":"branch_summary","summary":"left the\nbranch","timestamp":"2026-03-01T08:15:30Z"})",
                       R"({"role":"branch_summary","summary":"left the\nbranch","timestamp":"2026-03-01T08:15:30Z"})"},
        WrittenMessage{CompactionSummaryMessage{"", at(0)},
                       R"({"role":"compaction_summary","summary":"","timestamp":"2026-03-01T08:15:30Z"})",
                       R"({"role":"compaction_summary","summary":"","timestamp":"2026-03-01T08:15:30Z"})"},
        WrittenMessage{CustomMessage{"sub_agent_message", nullptr, at(0)},
                       R"({"role":"custom","type":"sub_agent_message","data":null,"timestamp":"2026-03-01T08:15:30Z"})",
                       R"({"data":null,"role":"custom","timestamp":"2026-03-01T08:15:30Z","type":"sub_agent_message"})"},
        WrittenMessage{CustomMessage{"note", json::Value{{"z", 1}, {"a", json::Value::array()}}, at(0)},
                       R"({"role":"custom","type":"note","data":{"a":[],"z":1},"timestamp":"2026-03-01T08:15:30Z"})",
                       R"({"data":{"a":[],"z":1},"role":"custom","timestamp":"2026-03-01T08:15:30Z","type":"note"})"}),
    korvo_testing::label_by(&WrittenMessage::text));

// The role belongs to the AgentMessage around a record, so the message that has "role":"assistant"
// in the table above has no role key when it is converted by itself. The keys are sorted because
// the text is made from a json::Value.
TEST(AssistantMessageTest, WritesAloneWithoutRole) {
  EXPECT_EQ(json::to_text(json::to_value(bare_assistant())),
            R"({"content":[],"kind":"final_answer","message_id":"0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d",)"
            R"("timestamp":"2026-03-01T08:15:30Z","turn_id":"0190f5c2-8d40-7000-8000-000000000001"})");
}

struct ReadMessage {
  std::string text;
  // The prefix "read " is also how the check tells success from failure, so a failure text must
  // not begin with it.
  std::string expected;    // "read " and the message written back, or the failure text
  // Zero selects the length of the text. A fault in the role needs the column where its value
  // ends: after {"role": the string "system" with its quotes fills columns 9 to 16, hence 16,
  // while "User" ends at 14 and a lone 0 at 9.
  std::size_t column = 0;  // read from text: where a fault of the tag is reported
};

void PrintTo(const ReadMessage& c, std::ostream* out) { *out << c.text; }

class MessageReadingTest : public testing::TestWithParam<ReadMessage> {};

TEST_P(MessageReadingTest, GivesTheMessageOrTheFailureText) {
  // whole_message writes the message out again, so a row that reads well also pins the normal
  // form: the default kind filled in, unknown keys dropped and the role first.
  expect_message_reads(GetParam().text, GetParam().expected, whole_message, GetParam().column);
}

// The order matters beyond the wording: where a role may be given as an index, it counts along
// this list from 0, so `compaction_summary` is 4.
constexpr const char* kUnknownRole =
    "expected one of `user`, `assistant`, `tool_result`, `branch_summary`, `compaction_summary`, `custom`";

// The role may stand last, and unknown keys such as note are skipped. Null equals an absent key
// for the assistant's optional fields, but not for summary, which must be a string; data may be
// null yet must be present. Of several missing fields the first in declaration order is named:
// with role and content alone, message_id is reported although turn_id and timestamp are missing
// too. The array form holds the role and then the fields in order, and the length 1 reported for
// ["user",[]] leaves out the role.
INSTANTIATE_TEST_SUITE_P(
    Texts, MessageReadingTest,
    testing::Values(
        ReadMessage{R"({"message_id":"m","turn_id":"t","content":[],"timestamp":"2026-03-01T08:15:30Z","role":"assistant"})",
                    R"(read {"role":"assistant","kind":"final_answer","message_id":"m","turn_id":"t","content":[],)"
                    R"("timestamp":"2026-03-01T08:15:30Z"})"},
        ReadMessage{R"({"role":"assistant","message_id":"m","turn_id":"t","content":[],"timestamp":"2026-03-01T08:15:30Z",)"
                    R"("provider":null,"api":null,"model":null,"usage":null,"error_message":null,"stop_reason":null})",
                    R"(read {"role":"assistant","kind":"final_answer","message_id":"m","turn_id":"t","content":[],)"
                    R"("timestamp":"2026-03-01T08:15:30Z"})"},
        ReadMessage{R"({"role":"user","note":{"x":[1]},"content":[],"timestamp":"2026-03-01T08:15:30Z"})",
                    R"(read {"role":"user","content":[],"timestamp":"2026-03-01T08:15:30Z"})"},
        ReadMessage{R"({"role":"custom","type":"k","data":null,"timestamp":"2026-03-01T08:15:30Z"})",
                    R"(read {"role":"custom","type":"k","data":null,"timestamp":"2026-03-01T08:15:30Z"})"},
        ReadMessage{R"(["user",[],"2026-03-01T08:15:30Z"])",
                    R"(read {"role":"user","content":[],"timestamp":"2026-03-01T08:15:30Z"})"},
        ReadMessage{R"({"role":"assistant","message_id":"m","content":[],"timestamp":"2026-03-01T08:15:30Z"})",
                    "missing field `turn_id`"},
        ReadMessage{R"({"role":"assistant","content":[]})", "missing field `message_id`"},
        ReadMessage{R"({"role":"tool_result","tool_use_id":"t","content":[],"timestamp":"2026-03-01T08:15:30Z"})",
                    "missing field `is_error`"},
        ReadMessage{R"({"role":"tool_result","tool_use_id":"t","content":[],"is_error":"false","timestamp":"2026-03-01T08:15:30Z"})",
                    "invalid type: string \"false\", expected a boolean"},
        ReadMessage{R"({"role":"custom","type":"k","timestamp":"2026-03-01T08:15:30Z"})", "missing field `data`"},
        ReadMessage{R"({"role":"branch_summary","summary":null,"timestamp":"2026-03-01T08:15:30Z"})",
                    "invalid type: null, expected a string"},
        ReadMessage{R"({"role":"user","content":"hi","timestamp":"2026-03-01T08:15:30Z"})",
                    "invalid type: string \"hi\", expected a sequence"},
        ReadMessage{R"({"role":"system","content":[]})", std::string("unknown variant `system`, ") + kUnknownRole, 16},
        ReadMessage{R"({"role":"User","content":[]})", std::string("unknown variant `User`, ") + kUnknownRole, 14},
        ReadMessage{R"({"content":[],"timestamp":"2026-03-01T08:15:30Z"})", "missing field `role`"},
        ReadMessage{R"({"role":0,"content":[],"timestamp":"2026-03-01T08:15:30Z"})",
                    "invalid type: integer `0`, expected variant identifier", 9},
        ReadMessage{R"("user")", "invalid type: string \"user\", expected internally tagged enum AgentMessage"},
        ReadMessage{R"(null)", "invalid type: null, expected internally tagged enum AgentMessage"},
        ReadMessage{R"(["assistant"])", "invalid length 1, expected struct AssistantMessage with 11 elements"},
        ReadMessage{R"(["user",[]])", "invalid length 1, expected struct UserMessage with 2 elements"}),
    korvo_testing::label_by(&ReadMessage::text));

// Reading is looser than writing: a space or a small t may part date and time, and z, UTC or +0000
// may stand for Z. Offsets are converted, so 14:30 at +02:30 comes out as 12:00Z, and the tenth
// digit of .1234567891 is cut off, as nine are kept. The rows are alike up to the key, so the
// label starts at "timestamp".
INSTANTIATE_TEST_SUITE_P(
    Timestamps, MessageReadingTest,
    testing::Values(
        ReadMessage{R"({"role":"user","content":[],"timestamp":"2026-03-01 08:15:30z"})",
                    R"(read {"role":"user","content":[],"timestamp":"2026-03-01T08:15:30Z"})"},
        ReadMessage{R"({"role":"user","content":[],"timestamp":"2026-03-01t08:15:30UTC"})",
                    R"(read {"role":"user","content":[],"timestamp":"2026-03-01T08:15:30Z"})"},
        ReadMessage{R"({"role":"user","content":[],"timestamp":"2026-03-01T08:15:30+0000"})",
                    R"(read {"role":"user","content":[],"timestamp":"2026-03-01T08:15:30Z"})"},
        ReadMessage{R"({"role":"user","content":[],"timestamp":"2026-03-01T14:30:00.1234567891+02:30"})",
                    R"(read {"role":"user","content":[],"timestamp":"2026-03-01T12:00:00.123456789Z"})"},
        ReadMessage{R"({"role":"user","content":[],"timestamp":5})",
                    "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        ReadMessage{R"({"role":"user","content":[],"timestamp":"yesterday"})", "input contains invalid characters"}),
    korvo_testing::label_by([](const ReadMessage& c) { return c.text.substr(c.text.find("timestamp")); }));

// Shares its suite name with the parameterised tests without a clash, since GoogleTest puts the
// instantiation name before theirs, as in Texts/MessageReadingTest. The comparison uses
// description(), which leaves out the position that message() adds for an error read from text.
TEST(MessageReadingTest, RepeatedKeysInTextFail) {
  EXPECT_EQ(json::from_text<AgentMessage>(
                R"({"role":"user","role":"user","content":[],"timestamp":"2026-03-01T08:15:30Z"})")
                .error()
                .description(),
            "duplicate field `role`");
  // An ordinary field is tried as well as the role, because the two are judged at different times:
  // the role where it stands, the fields once the message has been read whole.
  EXPECT_EQ(json::from_text<AgentMessage>(
                R"({"role":"user","content":[],"content":[],"timestamp":"2026-03-01T08:15:30Z"})")
                .error()
                .description(),
            "duplicate field `content`");
}

// A record tagged by a key of its own that holds a message beside its tag, as session entries do.
struct Noted {
  std::string note;
  // A std::variant can be compared only if its alternatives can, so the EXPECT_EQ on a Payload
  // needs this operator.
  friend bool operator==(const Noted&, const Noted&) = default;
};
using Payload = std::variant<AgentMessage, Noted>;
auto json_record(json::Tag<Noted>) { return json::record<Noted>("Noted", json::field("note", &Noted::note)); }
// The value of entry_type picks the alternative. A newtype alternative puts the keys of the inner
// record beside that tag instead of under a key of their own, so entry_type and role end up in the
// same object.
auto json_record(json::Tag<Payload>) {
  return json::tagged<Payload>("Payload", "entry_type", json::newtype<AgentMessage>("message", "Message"),
                               json::newtype<Noted>("noted", "Noted"));
}

// Inside another tagged record a number is accepted as the role and taken as an index. Read
// directly, a message refuses it: the row with "role":0 above fails with "expected variant
// identifier".
TEST(MessageReadingTest, InsideAnEnclosingTaggedRecordTheRoleMayBeAnIndex) {
  const Payload payload = AgentMessage{UserMessage{{ContentBlock::Text{"hi"}}, at(0)}};
  const std::string line =
      R"({"entry_type":"message","role":"user","content":[{"type":"text","text":"hi"}],"timestamp":"2026-03-01T08:15:30Z"})";
  // Comparing the whole line fixes the order too: the outer tag first, then the role, then the
  // fields of the message.
  EXPECT_EQ(json::to_text(payload), line);
  auto back = json::from_text<Payload>(line);
  // Must be an ASSERT, which leaves the test on failure, because dereferencing a std::expected
  // that holds an error is undefined.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, payload);

  // Index 4, counted from 0, is the fifth role, compaction_summary. The outer tag stands last
  // here, so the role is met before the kind of entry is known.
  auto by_index = json::from_text<Payload>(
      R"({"role":4,"summary":"s","timestamp":"2026-03-01T08:15:30Z","entry_type":"message"})");
  ASSERT_TRUE(by_index) << by_index.error().message();
  // Two variants are unwrapped, the Payload and then the value inside the AgentMessage. std::get
  // throws if the index led to another role, so this line checks the mapping as well as the
  // summary.
  EXPECT_EQ(std::get<CompactionSummaryMessage>(std::get<AgentMessage>(*by_index).value).summary, "s");
  // With six roles the last index is 5. The missing fields go unreported because the role is
  // settled before them.
  EXPECT_EQ(json::from_text<Payload>(R"({"entry_type":"message","role":6})").error().description(),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
}

// The text blocks "a" and "b" join to "ab" with no separator, and the thinking and tool blocks
// that lie between them add nothing.
TEST(AssistantMessageTest, TextContentJoinsOnlyTheTextBlocks) {
  AssistantMessage message;
  message.content = {ContentBlock::Text{"a"}, ContentBlock::Thinking{"why", "sig"},
                     ContentBlock::ToolUse{"toolu_1", "bash", json::Value::object()}, ContentBlock::Text{"b"}};
  EXPECT_EQ(message.text_content(), "ab");
  // Without a text block the result is an empty string, not an error, and the thinking text does
  // not step in for it.
  message.content = {ContentBlock::Thinking{"only thinking", std::nullopt}};
  EXPECT_EQ(message.text_content(), "");
}

// A copy must not share the JSON tree of its source, or a change to one message would show up in
// the other.
TEST(AgentMessageTest, CopyOwnsItsCustomData) {
  AgentMessage source = CustomMessage{"sub_agent_message", {{"from", "child"}, {"n", 1}}, at(0)};
  AgentMessage copy = source;
  EXPECT_EQ(copy, source);
  // Changes n from 1 to 2 in the copy alone. The source must still hold 1, and the messages must
  // now differ, which also shows that their comparison looks into data.
  std::get<CustomMessage>(copy.value).data["n"] = 2;
  EXPECT_EQ(std::get<CustomMessage>(source.value).data["n"], 1);
  EXPECT_NE(copy, source);
}

}  // namespace
}  // namespace tessel_types
