// The JSON forms of session records: the compact entry line, the pretty metadata and the value
// form of a payload, with their readers.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "tessel_agent/session/json_forms.hpp"

namespace tessel_agent::session {
namespace {

// One entry of each payload alternative, as `entries.jsonl` holds them; the timestamps carry
// 9, 3, 0 and 6 fraction digits among them.
const std::vector<std::pair<std::string, EntryKind>> kWorkedLines = {
    {R"({"id":"0194d1e0-5c2a-7a10-8f31-4be2c7d90a01","parent_id":null,"timestamp":"2026-01-15T09:30:00.125318042Z","payload":{"entry_type":"message","role":"user","content":[{"type":"text","text":"List the files in src"}],"timestamp":"2026-01-15T09:30:00.120004511Z"}})",
     EntryKind::Message},
    {R"({"id":"0194d1e0-61f3-7c02-9a44-0e7b5d3c1f02","parent_id":"0194d1e0-5c2a-7a10-8f31-4be2c7d90a01","timestamp":"2026-01-15T09:31:02.500711300Z","payload":{"entry_type":"model_change","to":"example-model-large","provider":null,"model_id":null}})",
     EntryKind::ModelChange},
    {R"({"id":"0194d1e0-6210-7d13-8b55-7a1c0e4f2d03","parent_id":"0194d1e0-61f3-7c02-9a44-0e7b5d3c1f02","timestamp":"2026-01-15T09:31:03.018260977Z","payload":{"entry_type":"thinking_level_change","to":{"Budget":8000}}})",
     EntryKind::ThinkingLevelChange},
    {R"({"id":"0194d1e0-6241-7e24-9c66-2b3d4f5a6e04","parent_id":"0194d1e0-6210-7d13-8b55-7a1c0e4f2d03","timestamp":"2026-01-15T09:31:03.067112840Z","payload":{"entry_type":"active_tools_change","active":["read","bash"]}})",
     EntryKind::ActiveToolsChange},
    {R"({"id":"0194d1e0-9a07-7f35-8d77-3c4e5a6b7f05","parent_id":"0194d1e0-6241-7e24-9c66-2b3d4f5a6e04","timestamp":"2026-01-15T09:45:10.930400125Z","payload":{"entry_type":"compaction","summary_message":{"role":"compaction_summary","summary":"The user asked for a file listing; two files were read.","timestamp":"2026-01-15T09:45:10.929871006Z"},"first_kept_entry":"0194d1e0-6241-7e24-9c66-2b3d4f5a6e04","tokens_before":154210,"from_hook":false,"details":null}})",
     EntryKind::Compaction},
    {R"({"id":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","parent_id":"0194d1e0-9a07-7f35-8d77-3c4e5a6b7f05","timestamp":"2026-01-15T09:46:00.000000001Z","payload":{"entry_type":"label","name":"checkpoint"}})",
     EntryKind::Label},
    {R"({"id":"0194d1e0-9c33-7b57-8f99-5e6a7b8c9d07","parent_id":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","timestamp":"2026-01-15T09:46:01.500Z","payload":{"entry_type":"session_info","name":"File listing"}})",
     EntryKind::SessionInfo},
    {R"({"id":"0194d1e0-9d44-7c68-9a0a-6f7b8c9d0e08","parent_id":"0194d1e0-9c33-7b57-8f99-5e6a7b8c9d07","timestamp":"2026-01-15T09:46:02Z","payload":{"entry_type":"custom","type":"note","data":{"pinned":true}}})",
     EntryKind::Custom},
    {R"({"id":"0194d1e0-9e55-7d79-8b1b-7a8c9d0e1f09","parent_id":"0194d1e0-9d44-7c68-9a0a-6f7b8c9d0e08","timestamp":"2026-01-15T09:47:30.250004Z","payload":{"entry_type":"branch_point","from":"0194d1e0-9d44-7c68-9a0a-6f7b8c9d0e08","label":null}})",
     EntryKind::BranchPoint},
    {R"({"id":"0194d1e0-9f66-7e8a-9c2c-8b9d0e1f2a10","parent_id":"0194d1e0-9e55-7d79-8b1b-7a8c9d0e1f09","timestamp":"2026-01-15T09:48:05.731920004Z","payload":{"entry_type":"branch_summary","leaf_id":"0194d1e0-9d44-7c68-9a0a-6f7b8c9d0e08","from_entry":"0194d1e0-5c2a-7a10-8f31-4be2c7d90a01","summary":"Listed src and read two files.","token_count":1875}})",
     EntryKind::BranchSummary},
    {R"({"id":"0194d1e0-a077-7f9b-8d3d-9c0e1f2a3b11","parent_id":"0194d1e0-9f66-7e8a-9c2c-8b9d0e1f2a10","timestamp":"2026-01-15T09:49:00.010Z","payload":{"entry_type":"unknown"}})",
     EntryKind::Unknown},
};

// The entry type a worked line holds, which names its case.
std::string entry_type_of(const std::string& line) {
  // Includes the opening quote of the value, so the search needs the compact form with no space
  // after the colon. The line must hold this key, as the worked lines do.
  const std::string key = R"("entry_type":")";
  // Points just past the value's opening quote; the next quote ends the name. For a payload that
  // begins {"entry_type":"label","name":"checkpoint"} the result is label.
  const std::size_t start = line.find(key) + key.size();
  return line.substr(start, line.find('"', start) - start);
}

// Each parameter pairs a line with the kind its payload must have, so the kind is checked against
// a fixed expectation and not against the reader's own result.
class WorkedLine : public ::testing::TestWithParam<std::pair<std::string, EntryKind>> {};

TEST_P(WorkedLine, ReadsAndRewritesByteIdentically) {
  const auto& [line, kind] = GetParam();
  auto entry = entry_from_line(line);
  // An ASSERT, because the lines below dereference the entry; the error's message is only asked
  // for when the read failed.
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(entry_to_line(*entry), line);
  EXPECT_EQ(entry_kind(entry->payload), kind);
  // Runs the copy and the equality of each payload alternative, since the suite holds one line of
  // each.
  auto copy = *entry;
  EXPECT_EQ(copy, *entry);
}

// The entry type makes a usable test name because it has only letters and underscores, and a
// unique one because no two worked lines share a type. A second line of the same type would need
// another way to name it.
INSTANTIATE_TEST_SUITE_P(EachPayloadKind, WorkedLine, ::testing::ValuesIn(kWorkedLines),
                         korvo_testing::label_by([](const auto& worked) { return entry_type_of(worked.first); }));

// Ends with a comma inside the open object, so a case adds its payload and the closing brace of
// the entry. The id is in lower case and the time in UTC without a fraction, which is the form the
// writer gives back.
const std::string kHead = R"({"id":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","parent_id":null,"timestamp":"2026-01-15T09:46:00Z",)";

// Lines that read, and the line the entry is written back as.
struct Rewrite {
  // Becomes the test's name, so it must be unique in its list and hold only letters, digits and
  // underscores.
  std::string name;
  std::string input;
  // Given in full and not derived from the input, as most cases differ from it on purpose.
  std::string written;
};

class LineRewrite : public ::testing::TestWithParam<Rewrite> {};

// Covers input that is accepted though the writer would not produce it; the worked lines above
// cover text that comes back unchanged.
TEST_P(LineRewrite, ReadsAndWritesTheCanonicalLine) {
  auto entry = entry_from_line(GetParam().input);
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(entry_to_line(*entry), GetParam().written);
}

// The any-order case also has outer spaces, an id in capitals and a time with an offset: 11:46 at
// +02:00 is written as 09:46Z, and the id in lower case. Absent optionals differ by record: a
// model change writes provider as null, while an assistant message drops a null provider and gains
// the kind final_answer. Free-form details come back with sorted keys, so b before a is written as
// a before b. An unrecognized entry type is read as unknown, not refused, and what it held is lost
// on writing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineRewrite,
    ::testing::Values(
        Rewrite{"MissingParentIsARoot",
                R"({"id":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","timestamp":"2026-01-15T09:46:00Z","payload":{"entry_type":"label","name":"a"}})",
                kHead + R"("payload":{"entry_type":"label","name":"a"}})"},
        Rewrite{"KeysInAnyOrderTagLast",
                R"( {"payload":{"name":"a","entry_type":"label"},"timestamp":"2026-01-15T11:46:00+02:00","parent_id":null,"id":"0194D1E0-9B12-7A46-9E88-4D5F6A7B8C06"} )",
                kHead + R"("payload":{"entry_type":"label","name":"a"}})"},
        Rewrite{"UnknownKeysAreDropped",
                R"({"id":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","extra":[1,{"x":null}],"timestamp":"2026-01-15T09:46:00Z","payload":{"entry_type":"branch_point","from":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","note":"n","label":"fork"}})",
                kHead + R"("payload":{"entry_type":"branch_point","from":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","label":"fork"}})"},
        Rewrite{"UnknownEntryTypeLosesItsKeys",
                kHead + R"("payload":{"entry_type":"summary","summary":"kept nowhere"}})",
                kHead + R"("payload":{"entry_type":"unknown"}})"},
        Rewrite{"AbsentOptionalsAreWrittenAsNull",
                kHead + R"("payload":{"entry_type":"model_change","to":"m"}})",
                kHead + R"("payload":{"entry_type":"model_change","to":"m","provider":null,"model_id":null}})"},
        Rewrite{"CustomDataNullIsAValue",
                kHead + R"("payload":{"entry_type":"custom","type":"t","data":null}})",
                kHead + R"("payload":{"entry_type":"custom","type":"t","data":null}})"},
        Rewrite{"EmptyActiveToolsList",
                kHead + R"("payload":{"active":[],"entry_type":"active_tools_change"}})",
                kHead + R"("payload":{"entry_type":"active_tools_change","active":[]}})"},
        Rewrite{"CompactionWithZeroTokensAndDetails",
                kHead + R"("payload":{"entry_type":"compaction","details":{"b":[1.5],"a":"x"},"from_hook":true,"tokens_before":0,"first_kept_entry":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","summary_message":{"timestamp":"2026-01-15T09:46:00Z","summary":"s","role":"compaction_summary"}}})",
                kHead + R"("payload":{"entry_type":"compaction","summary_message":{"role":"compaction_summary","summary":"s","timestamp":"2026-01-15T09:46:00Z"},"first_kept_entry":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","tokens_before":0,"from_hook":true,"details":{"a":"x","b":[1.5]}}})"},
        Rewrite{"EscapesKeepTheLineWhole",
                kHead + R"("payload":{"entry_type":"message","role":"user","content":[{"type":"text","text":"a\nb\t\"q\" \u00e9\u0001"}],"timestamp":"2026-01-15T09:46:00Z"}})",
                kHead + "\"payload\":{\"entry_type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\\nb\\t\\\"q\\\" \xc3\xa9\\u0001\"}],\"timestamp\":\"2026-01-15T09:46:00Z\"}}"},
        Rewrite{"AssistantOmitsAbsentFields",
                kHead + R"("payload":{"entry_type":"message","role":"assistant","message_id":"m","turn_id":"t","content":[],"timestamp":"2026-01-15T09:46:00Z","provider":null}})",
                kHead + R"("payload":{"entry_type":"message","role":"assistant","kind":"final_answer","message_id":"m","turn_id":"t","content":[],"timestamp":"2026-01-15T09:46:00Z"}})"}),
    [](const auto& info) { return info.param.name; });

// Lines that do not read, and the reader's text (without its position).
struct Refusal {
  std::string name;
  std::string input;
  // Compared as a whole, so a change in the reader's wording or in its list of expected names
  // fails the case.
  std::string description;
};

class LineRefusal : public ::testing::TestWithParam<Refusal> {};

// The text and the position are checked apart: the description must match exactly, while the
// position need only be present, so the cases do not depend on column numbers.
TEST_P(LineRefusal, FailsNamingTheProblem) {
  auto entry = entry_from_line(GetParam().input);
  // Stops the case here if the line was read after all, since there would be no error to look at
  // below.
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().description(), GetParam().description);
  EXPECT_TRUE(entry.error().position().has_value()) << entry.error().message();
}

// Leaves out tokens_before and stays open after a comma, so each token count case supplies that
// one field and the closing braces. It is built from kHead during static initialization and must
// stay below it in this file.
const std::string kCompactionHead =
    kHead + R"("payload":{"entry_type":"compaction","summary_message":{"role":"compaction_summary","summary":"s","timestamp":"2026-01-15T09:46:00Z"},"first_kept_entry":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","from_hook":false,)";

// A repeated key is refused even when both values agree, as the second entry_type shows; the
// repeated id comes from kHead, which already has one. A custom payload must name its data, though
// null is accepted as the value in the rewrite cases. Token counts are not converted: -1, 1.5 and
// "10" each fail, with a text that tells the sign, the fraction and the string apart. Likewise 1
// does not stand for true. Text after the entry's closing brace fails too, where the rewrite cases
// allow a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineRefusal,
    ::testing::Values(
        Refusal{"MissingId",
                R"({"timestamp":"2026-01-15T09:46:00Z","payload":{"entry_type":"unknown"}})",
                "missing field `id`"},
        Refusal{"MissingTimestamp",
                R"({"id":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","payload":{"entry_type":"unknown"}})",
                "missing field `timestamp`"},
        Refusal{"MissingPayload", R"({"id":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","timestamp":"2026-01-15T09:46:00Z"})",
                "missing field `payload`"},
        Refusal{"RepeatedEntryKey", kHead + R"("id":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","payload":{"entry_type":"unknown"}})",
                "duplicate field `id`"},
        Refusal{"RepeatedPayloadKey", kHead + R"("payload":{"entry_type":"label","name":"a","name":"b"}})",
                "duplicate field `name`"},
        Refusal{"MissingEntryType", kHead + R"("payload":{"name":"a"}})", "missing field `entry_type`"},
        Refusal{"RepeatedEntryType", kHead + R"("payload":{"entry_type":"label","entry_type":"label","name":"a"}})",
                "duplicate field `entry_type`"},
        Refusal{"MessageWithoutRole", kHead + R"("payload":{"entry_type":"message","content":[],"timestamp":"2026-01-15T09:46:00Z"}})",
                "missing field `role`"},
        Refusal{"MessageWithUnknownRole", kHead + R"("payload":{"entry_type":"message","role":"system","content":[],"timestamp":"2026-01-15T09:46:00Z"}})",
                "unknown variant `system`, expected one of `user`, `assistant`, `tool_result`, `branch_summary`, `compaction_summary`, `custom`"},
        Refusal{"CustomWithoutData", kHead + R"("payload":{"entry_type":"custom","type":"t"}})", "missing field `data`"},
        Refusal{"NegativeTokenCount", kCompactionHead + R"("tokens_before":-1}})",
                "invalid value: integer `-1`, expected u64"},
        Refusal{"FractionalTokenCount", kCompactionHead + R"("tokens_before":1.5}})",
                "invalid type: floating point `1.5`, expected u64"},
        Refusal{"QuotedTokenCount", kCompactionHead + R"("tokens_before":"10"}})",
                "invalid type: string \"10\", expected u64"},
        Refusal{"NumberAsBoolean", kHead + R"("payload":{"entry_type":"compaction","summary_message":{"role":"compaction_summary","summary":"s","timestamp":"2026-01-15T09:46:00Z"},"first_kept_entry":"0194d1e0-9b12-7a46-9e88-4d5f6a7b8c06","tokens_before":1,"from_hook":1}})",
                "invalid type: integer `1`, expected a boolean"},
        Refusal{"NullPayload", kHead + R"("payload":null})",
                "invalid type: null, expected internally tagged enum SessionEntryPayload"},
        Refusal{"TrailingCharacters", kHead + R"("payload":{"entry_type":"unknown"}} x)", "trailing characters"}),
    [](const auto& info) { return info.param.name; });

// The exact text the writer must give: two spaces of indent, optionals written as null, and no
// newline after the last brace. The keys stand in the record's own order, not sorted, so the
// writer cannot simply dump a value with sorted keys.
const std::string kWorkedMetadata = R"({
  "id": "0194d1e0-5b00-7f00-a000-3c2d1e0f9a00",
  "name": null,
  "created_at": "2026-01-15T09:29:58.004417003Z",
  "updated_at": "2026-01-15T09:49:00.010377512Z",
  "model": "example-model-large",
  "active_cursor": "0194d1e0-a077-7f9b-8d3d-9c0e1f2a3b11",
  "parent_session_path": null
})";

TEST(SessionMetadataJson, WorkedExampleRoundTrips) {
  auto metadata = metadata_from_json(kWorkedMetadata);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  // The null in the text must come back as an absent name, not as an empty one.
  EXPECT_EQ(metadata->name, std::nullopt);
  EXPECT_EQ(metadata->model, "example-model-large");
  EXPECT_EQ(metadata_to_pretty(*metadata), kWorkedMetadata);
}

// Reads the keys in another order and with an unknown one among them, then checks which keys are
// required and that a repeated one is refused.
TEST(SessionMetadataJson, OptionalsAndFailures) {
  auto nulls = metadata_from_json(
      R"({"model":null,"id":"free text","extra":1,"created_at":"2026-01-15T09:29:58Z","name":null,)"
      R"("updated_at":"2026-01-15T09:29:58Z","active_cursor":null,"parent_session_path":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  // The session's id is taken as free text and need not have the form of the entries' ids.
  EXPECT_EQ(nulls->id, "free text");
  EXPECT_EQ(nulls->name, std::nullopt);
  EXPECT_EQ(nulls->model, std::nullopt);
  EXPECT_EQ(nulls->active_cursor, std::nullopt);
  EXPECT_EQ(nulls->parent_session_path, std::nullopt);

  // None of these texts holds the optional keys either, yet the error names the required or
  // repeated key. The optional ones are therefore not what the reader complains of.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"created_at":"2026-01-15T09:29:58Z","updated_at":"2026-01-15T09:29:58Z"})", "missing field `id`"},
      {R"({"id":"s","updated_at":"2026-01-15T09:29:58Z"})", "missing field `created_at`"},
      {R"({"id":"s","created_at":"2026-01-15T09:29:58Z"})", "missing field `updated_at`"},
      {R"({"id":"s","id":"t","created_at":"2026-01-15T09:29:58Z","updated_at":"2026-01-15T09:29:58Z"})",
       "duplicate field `id`"},
  };
  for (const auto& [text, description] : refusals) {
    // Adds the text to a failure's report, since the pairs share the same checks and the line
    // number alone would not tell which one failed.
    SCOPED_TRACE(text);
    auto read = metadata_from_json(text);
    // Leaves the whole test on failure, so the pairs after it are not tried.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().description(), description);
  }
}

// The value form is separate from the line form: the same message is written in its line as
// entry_type, role, content, timestamp, but its value lists them alphabetically.
TEST(PayloadValue, ListsKeysInSortedOrder) {
  auto entry = entry_from_line(kWorkedLines[0].first);
  ASSERT_TRUE(entry.has_value());
  std::vector<std::string> keys;
  // Held in a named constant so that it outlives the loop over its items.
  const platform::json::Value value = payload_to_value(entry->payload);
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "entry_type", "role", "timestamp"}));

  // Only the target is set, so the two optionals must appear as null and not be left out. In a
  // line the order is to, provider, model_id; here it is model_id, provider, to.
  const auto change = payload_to_value(SessionEntryPayload::ModelChange{.to = "m"});
  EXPECT_EQ(change.dump(), R"({"entry_type":"model_change","model_id":null,"provider":null,"to":"m"})");
}

// Fixes the numbers themselves, which the comparisons by name above would not notice changing.
// They do not follow the order of kWorkedLines: counted from zero, custom is 7 and unknown 10
// there, while their codes are 8 and 7.
TEST(EntryKind, CodesOfTheOddOnesOut) {
  EXPECT_EQ(static_cast<int>(entry_kind(SessionEntryPayload::Unknown{})), 7);
  EXPECT_EQ(static_cast<int>(entry_kind(SessionEntryPayload::Custom{"t", nullptr})), 8);
}

}  // namespace
}  // namespace tessel_agent::session
