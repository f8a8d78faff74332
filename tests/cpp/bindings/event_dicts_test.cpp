// The dictionary forms of events and records that no harness operation produces on its own (the
// harness never sends resources, session-info or queue updates, and the loop never reports a
// thinking signature), built directly and read back through Python's repr, which shows the key
// order.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <vector>

#include "bindings/event_dicts.hpp"
#include "bindings/in_interpreter.hpp"
#include "platform/datetime.hpp"
#include "platform/json/json.hpp"

namespace py = pybind11;

namespace {

using tessel_agent::AgentHarnessEvent;
using tessel_types::AgentEvent;
using tessel_types::AgentMessage;
using tessel_types::ContentBlock;

// Needs a live interpreter. Strings keep their quotes in the repr, so a real None and the text
// 'None' cannot be confused.
std::string shown(const py::handle& object) { return py::repr(object).cast<std::string>(); }

// Two blocks, because a single one would not show whether a role joins its texts with a newline or
// with nothing.
std::vector<ContentBlock> two_text_blocks() { return {ContentBlock::Text{"a"}, ContentBlock::Text{"b"}}; }

TEST(EventDicts, EventsNoOperationSendsKeepTheirKeyOrderAndForms) {
  korvo_test::in_interpreter([] {
    EXPECT_EQ(shown(bindings::agent_event_to_dict(AgentEvent::ThinkingDelta{"m1", "hm", "sig"})),
              "{'type': 'thinking_delta', 'message_id': 'm1', 'thinking': 'hm', 'signature': 'sig'}");
    // Each diagnostic becomes one line of text rather than a dict. The quotes, tab and newline are
    // escaped once in that text, and repr then doubles each backslash: a tab turns into \t and
    // shows as \\t.
    AgentHarnessEvent::ResourcesUpdate resources{
        2, 1, {{"dir/\"x\"\tSKILL.md", tessel_types::DiagnosticLevel::Error, "line\nbreak"}}};
    EXPECT_EQ(shown(bindings::harness_event_to_dict(resources)),
              R"({'type': 'resources_update', 'skills': 2, 'templates': 1, 'diagnostics': ['SkillDiagnostic { )"
              R"(source: "dir/\\"x\\"\\tSKILL.md", level: Error, message: "line\\nbreak" }']})");
    EXPECT_EQ(shown(bindings::harness_event_to_dict(AgentHarnessEvent::SessionInfoUpdate{"name"})),
              "{'type': 'session_info_update', 'name': 'name'}");
    EXPECT_EQ(shown(bindings::harness_event_to_dict(AgentHarnessEvent::QueueUpdate{3, 0})),
              "{'type': 'queue_update', 'steer_len': 3, 'follow_up_len': 0}");
    // A wrapped loop event is exactly its loop dictionary.
    EXPECT_EQ(shown(bindings::harness_event_to_dict(AgentEvent(AgentEvent::TurnStart{4}))),
              "{'type': 'turn_start', 'index': 4}");
  });
}

// User text blocks are joined with a newline, giving a\nb, while assistant blocks run together as
// ab. Content without text, such as an image, gives an empty string, not a missing key.
TEST(EventDicts, MessagesShowTheirTextByRole) {
  korvo_test::in_interpreter([] {
    tessel_types::AssistantMessage assistant;
    assistant.content = two_text_blocks();
    // Put in front of the text, so that a leaked thinking block would change the expected 'ab'.
    assistant.content.insert(assistant.content.begin(), ContentBlock::Thinking{"hidden", std::nullopt});
    tessel_types::ToolResultMessage tool_result;
    tool_result.content = {ContentBlock::Image{tessel_types::ImageSource::Base64{"image/png", "AAAA"}}};
    // The custom cases show that the text is the JSON form of the value, with sorted keys and no
    // spaces, and that the name "note" does not appear. A null value becomes the four letters
    // null, not Python's None.
    const std::vector<std::pair<AgentMessage, std::string>> cases{
        {tessel_types::UserMessage{two_text_blocks(), {}}, "{'role': 'user', 'text': 'a\\nb'}"},
        {assistant, "{'role': 'assistant', 'text': 'ab'}"},
        {tool_result, "{'role': 'tool_result', 'text': ''}"},
        {tessel_types::BranchSummaryMessage{"gist", {}}, "{'role': 'branch_summary', 'text': 'gist'}"},
        {tessel_types::CompactionSummaryMessage{"older", {}}, "{'role': 'compaction_summary', 'text': 'older'}"},
        {tessel_types::CustomMessage{"note", platform::json::Value(), {}}, "{'role': 'custom', 'text': 'null'}"},
        {tessel_types::CustomMessage{"note", *platform::json::parse(R"({"b": [1, 2], "a": "x"})"), {}},
         R"({'role': 'custom', 'text': '{"a":"x","b":[1,2]}'})"},
    };
    for (const auto& [message, expected] : cases) EXPECT_EQ(shown(bindings::agent_message_to_dict(message)), expected);
    // Only the content is set, so the other two keys show what a default result gives: False for
    // terminate and None for details.
    tessel_types::ToolResult image_only;
    image_only.content = tool_result.content;
    EXPECT_EQ(shown(bindings::tool_result_to_flat_dict(image_only)),
              "{'terminate': False, 'text': '', 'details': None}");
  });
}

TEST(EventDicts, EntryTimestampsUseTheFewestFractionDigitsAndAPlusZeroOffset) {
  korvo_test::in_interpreter([] {
    const auto whole = platform::UtcDateTime::from_unix(1740821400);
    // The first entry has no parent and keeps its default payload, which is not checked; the
    // second points back to the first and carries a label.
    std::vector<tessel_agent::session::SessionEntry> entries(2);
    entries[0].id = tessel_types::EntryId::generate();
    entries[0].timestamp = whole;
    entries[1].id = tessel_types::EntryId::generate();
    entries[1].parent_id = entries[0].id;
    // Half a second is printed as .500, three digits and not .5, whereas the whole second above
    // gets no fraction at all.
    entries[1].timestamp = platform::UtcDateTime::from_unix(1740821401, 500'000'000);
    entries[1].payload = tessel_agent::session::SessionEntryPayload::Label{"x"};
    py::list list = bindings::session_entries_to_list(entries);
    EXPECT_EQ(shown(list[0]["timestamp"]), "'2025-03-01T09:30:00+00:00'");
    EXPECT_EQ(shown(list[0]["parent_id"]), "None");
    EXPECT_EQ(shown(list[1]["timestamp"]), "'2025-03-01T09:30:01.500+00:00'");
    // Ids are generated afresh on each run, so the expected text comes from the entry itself, not
    // from a literal.
    EXPECT_EQ(list[1]["parent_id"].cast<std::string>(), entries[0].id.to_string());
    EXPECT_EQ(shown(list[1]["payload"]), "{'entry_type': 'label', 'name': 'x'}");
  });
}

}  // namespace
