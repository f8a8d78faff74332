/*
 * Feeds hand-written stream events to a StreamingState and checks the agent events it returns and
 * the message it builds. The table turns what each process call yields into short texts and
 * compares the whole list, whose last entry shows the finished message. The single tests look at
 * what those texts leave out: ids and usage, a snapshot taken in the middle of a tool call, and
 * the list of argument errors. A state collects blocks by index across calls, so each case and
 * test starts with a fresh one.
 */
#include "tessel_loop/stream_state.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"

namespace tessel_loop {
namespace {

using namespace tessel_types;
using SE = vantor::StreamEvent;
using Kind = vantor::ContentKind;

// Every block ends in a bar, so an empty message gives an empty text while empty blocks still
// show, as in "thinking:|text:|".
std::string describe(const std::vector<ContentBlock>& content) {
  std::string text;
  for (const auto& block : content) {
    text += std::visit(platform::Overloaded{
                           [](const ContentBlock::Text& b) { return "text:" + b.text; },
                           [](const ContentBlock::Thinking& b) {
                             // The signature follows a slash only if there is one, so
                             // "thinking:hmm/sig" can be told from an unsigned block.
                             return "thinking:" + b.thinking + (b.signature ? "/" + *b.signature : "");
                           },
                           [](const ContentBlock::Image&) { return std::string("image"); },
                           [](const ContentBlock::ToolUse& b) { return "tool:" + b.id + " " + b.name + " " + b.input.dump(); },
                           [](const ContentBlock::RedactedThinking& b) { return "withheld:" + b.data; },
                       },
                       block.value) +
            "|";
  }
  return text;
}

// A snapshot event appears as its bare name, so the table checks when snapshots come but not what
// they hold. An event kind without its own branch becomes "unexpected", a text that no case lists,
// so the comparison fails.
std::string describe(const AgentEvent& event) {
  return std::visit(
      platform::Overloaded{
          [](const AgentEvent::ToolCallStart& e) { return "tool_call_start " + e.tool_use_id + " " + e.tool_name; },
          [](const AgentEvent::TextDelta& e) { return "text_delta " + e.text; },
          [](const AgentEvent::ThinkingDelta& e) { return "thinking_delta " + e.thinking; },
          [](const AgentEvent::MessageUpdate&) { return std::string("message_update"); },
          [](const AgentEvent::ToolCallArgsDelta& e) { return "args_delta " + e.tool_use_id + " " + e.partial_input; },
          [](const AgentEvent::ToolCallEnd& e) { return "tool_call_end " + e.tool_use_id + " " + e.args.dump(); },
          [](const AgentEvent::Error& e) { return "error " + e.error.to_string(); },
          [](const AgentEvent::MessageEnd& e) {
            // The stop reason is read without a check, so an end event must carry one. The kind is
            // shown as well because the reason does not settle it: EndTurn appears with both
            // FinalAnswer and Progress.
            return "message_end " + std::string(assistant_message_kind_name(e.message.kind)) + " " +
                   std::string(stop_reason_name(*e.message.stop_reason)) + " " + describe(e.message.content);
          },
          [](const auto&) { return std::string("unexpected"); },
      },
      event.value);
}

struct AssemblyCase {
  std::string name;
  // Decides the kind of a message that stops for anything but tool use: Progress if true,
  // FinalAnswer if false. A tool use stop gives Progress even with false.
  bool terminal_text_is_progress;
  std::vector<SE> stream;
  std::vector<std::string> events;
};

class StreamAssembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(StreamAssembly, TurnsStreamEventsIntoAgentEventsAndTheMessage) {
  auto state = StreamingState::new_with_terminal_text_classification("model-x", "turn-1",
                                                                     GetParam().terminal_text_is_progress);
  std::vector<std::string> seen;
  for (const auto& event : GetParam().stream) {
    // One stream event can yield none, one or two agent events: the start of a text block gives
    // nothing, the start of a tool call one event, and a text delta the delta followed by a
    // snapshot.
    for (const auto& emitted : state.process(event)) seen.push_back(describe(emitted));
  }
  EXPECT_EQ(seen, GetParam().events);
}

// The usage is left at its defaults, since the described text does not show it.
const SE kEndTurn = SE::MessageEnd{vantor::StopReason::EndTurn{}, {}};
const SE kToolUse = SE::MessageEnd{vantor::StopReason::ToolUse{}, {}};

// The text must be one that fails to parse, as the error is read without a check. Asking the
// parser for its message keeps the cases free of its exact wording.
std::string parse_error_of(const std::string& text) { return platform::json::parse(text).error().message(); }

// Content follows the block index: starting 2 before 1 still puts thinking before text. Argument
// text that is empty or only whitespace counts as {}. Text that does not parse gives null in the
// call's end event, while the message keeps the parser's error and the raw text. For an index
// never started, a text delta is still reported but adds no content, and tool input is dropped.
// Starting index 0 twice discards "old" yet lists the index twice, so "new" appears two times.
INSTANTIATE_TEST_SUITE_P(
    Answers, StreamAssembly,
    ::testing::Values(
        AssemblyCase{"heuristic_text_is_final_answer", false,
                     {SE::BlockStart{0, Kind::Text{}}, SE::TextDelta{0, "hi"}, SE::BlockStop{0, {}}, kEndTurn},
                     {"text_delta hi", "message_update", "message_end FinalAnswer EndTurn text:hi|"}},
        AssemblyCase{"tool_mode_text_is_progress", true,
                     {SE::BlockStart{0, Kind::Text{}}, SE::TextDelta{0, "hi"}, kEndTurn},
                     {"text_delta hi", "message_update", "message_end Progress EndTurn text:hi|"}},
        AssemblyCase{"tool_use_stop_is_progress", false,
                     {SE::BlockStart{0, Kind::ToolUse{"c1", "read"}}, SE::ToolInputDelta{0, R"({"path":)"},
                      SE::ToolInputDelta{0, R"("a"})"}, SE::BlockStop{0, {}}, kToolUse},
                     {"tool_call_start c1 read", R"(args_delta c1 {"path":)", R"(args_delta c1 "a"})",
                      R"(tool_call_end c1 {"path":"a"})", R"(message_end Progress ToolUse tool:c1 read {"path":"a"}|)"}},
        AssemblyCase{"max_tokens_with_tool_block_is_final_answer", false,
                     {SE::BlockStart{0, Kind::ToolUse{"c1", "read"}}, SE::ToolInputDelta{0, "[1,2]"},
                      SE::BlockStop{0, {}}, SE::MessageEnd{vantor::StopReason::MaxTokens{}, {}}},
                     {"tool_call_start c1 read", "args_delta c1 [1,2]", "tool_call_end c1 [1,2]",
                      "message_end FinalAnswer MaxTokens tool:c1 read [1,2]|"}},
        AssemblyCase{"content_filter_is_other", false,
                     {SE::MessageEnd{vantor::StopReason::ContentFilter{}, {}}},
                     {"message_end FinalAnswer Other "}},
        AssemblyCase{"named_other_reason_in_tool_mode", true,
                     {SE::MessageEnd{vantor::StopReason::Other{"pause"}, {}}},
                     {"message_end Progress Other "}},
        AssemblyCase{"blocks_come_out_by_index", false,
                     {SE::BlockStart{2, Kind::Text{}}, SE::BlockStart{1, Kind::Thinking{}},
                      SE::ThinkingDelta{1, "hmm"}, SE::BlockStop{1, "sig"}, SE::TextDelta{2, "yes"},
                      SE::BlockStop{2, "ignored"}, kEndTurn},
                     {"thinking_delta hmm", "message_update", "text_delta yes", "message_update",
                      "message_end FinalAnswer EndTurn thinking:hmm/sig|text:yes|"}},
        AssemblyCase{"call_without_arguments_carries_empty_object", false,
                     {SE::BlockStart{0, Kind::ToolUse{"c1", "now"}}, SE::BlockStop{0, {}},
                      SE::BlockStart{1, Kind::ToolUse{"c2", "now"}}, SE::ToolInputDelta{1, " \n\t"},
                      SE::BlockStop{1, {}}, kToolUse},
                     {"tool_call_start c1 now", "tool_call_end c1 {}", "tool_call_start c2 now", "args_delta c2  \n\t",
                      "tool_call_end c2 {}", "message_end Progress ToolUse tool:c1 now {}|tool:c2 now {}|"}},
        AssemblyCase{"unparseable_arguments", false,
                     {SE::BlockStart{0, Kind::ToolUse{"c1", "read"}}, SE::ToolInputDelta{0, R"({"path":)"},
                      SE::BlockStop{0, {}}, kToolUse},
                     {"tool_call_start c1 read", R"(args_delta c1 {"path":)", "tool_call_end c1 null",
                      "message_end Progress ToolUse tool:c1 read " +
                          platform::json::Value{{"_parse_error", parse_error_of(R"({"path":)")},
                                                {"raw", R"({"path":)"}}
                              .dump() +
                          "|"}},
        AssemblyCase{"unannounced_indexes_stay_out_of_the_content", false,
                     {SE::TextDelta{5, "stray"}, SE::ToolInputDelta{6, "{}"}, SE::BlockStop{6, {}}, kEndTurn},
                     {"text_delta stray", "message_update", "message_end FinalAnswer EndTurn "}},
        AssemblyCase{"restarted_index_is_emptied_and_listed_twice", false,
                     {SE::BlockStart{0, Kind::Text{}}, SE::TextDelta{0, "old"}, SE::BlockStart{0, Kind::Text{}},
                      SE::TextDelta{0, "new"}, kEndTurn},
                     {"text_delta old", "message_update", "text_delta new", "message_update",
                      "message_end FinalAnswer EndTurn text:new|text:new|"}},
        // Its data comes with its start and is no reasoning text: no event tells it.
        AssemblyCase{"withheld_reasoning_keeps_its_data_in_its_place", false,
                     {SE::BlockStart{0, Kind::Thinking{}}, SE::ThinkingDelta{0, "hmm"}, SE::BlockStop{0, "sig"},
                      SE::BlockStart{1, Kind::RedactedThinking{"opaque"}}, SE::BlockStop{1, {}},
                      SE::BlockStart{2, Kind::Text{}}, SE::TextDelta{2, "yes"}, kEndTurn},
                     {"thinking_delta hmm", "message_update", "text_delta yes", "message_update",
                      "message_end FinalAnswer EndTurn thinking:hmm/sig|withheld:opaque|text:yes|"}},
        AssemblyCase{"empty_blocks_are_kept", false,
                     {SE::BlockStart{0, Kind::Thinking{}}, SE::BlockStart{1, Kind::Text{}}, kEndTurn},
                     {"message_end FinalAnswer EndTurn thinking:|text:|"}}),
    [](const auto& info) { return info.param.name; });

TEST(StreamingState, FinalMessageCarriesTheIdsModelAndUsage) {
  auto state = StreamingState::new_with_terminal_text_classification("model-x", "turn-1", false);
  // The id exists before any event is processed, so the end event can be checked against it below.
  ASSERT_EQ(state.message_id().size(), 36u);
  // The five numbers differ, so two swapped usage fields would fail the comparison.
  const auto events = state.process(SE::MessageEnd{vantor::StopReason::EndTurn{}, vantor::Usage{1, 2, 3, 4, 5}});
  ASSERT_EQ(events.size(), 1u);
  const auto& end = std::get<AgentEvent::MessageEnd>(events[0].value);
  EXPECT_EQ(end.message_id, state.message_id());
  EXPECT_EQ(end.message.message_id, state.message_id());
  EXPECT_EQ(end.message.turn_id, "turn-1");
  EXPECT_EQ(end.message.model, "model-x");
  EXPECT_EQ(end.message.usage, (TokenUsage{1, 2, 3, 4, 5}));
  // The state was given only a model and a turn id, so these fields stay unset in the message.
  EXPECT_EQ(end.message.provider, std::nullopt);
  EXPECT_EQ(end.message.api, std::nullopt);
  EXPECT_EQ(end.message.error_message, std::nullopt);
}

TEST(StreamingState, SnapshotsShowAnUnfinishedCallAsItsRawText) {
  auto state = StreamingState::new_with_terminal_text_classification("model-x", "turn-1", false);
  state.process(SE::BlockStart{0, Kind::ToolUse{"c1", "read"}});
  // The fragment stops inside a key and no block stop follows, so the arguments cannot parse yet.
  state.process(SE::ToolInputDelta{0, R"({"pa)"});
  const auto snapshot = state.partial_message();
  // The snapshot is Progress although the state was made with false, under which a finished text
  // answer is FinalAnswer. Stop reason and usage arrive with the end event, so both are still
  // unset.
  EXPECT_EQ(snapshot.kind, AssistantMessageKind::Progress);
  EXPECT_EQ(snapshot.stop_reason, std::nullopt);
  EXPECT_EQ(snapshot.usage, std::nullopt);
  ASSERT_EQ(snapshot.content.size(), 1u);
  EXPECT_EQ(std::get<ContentBlock::ToolUse>(snapshot.content[0].value).input.at("raw"), R"({"pa)");
  // Taking a snapshot changes nothing.
  EXPECT_EQ(state.build_final_content(), snapshot.content);
}

TEST(StreamingState, ArgumentFaultsFollowTheCallsOfTheFinalContent) {
  auto state = StreamingState::new_with_terminal_text_classification("model-x", "turn-1", false);
  // Announced out of index order: the content, and so the faults, go by index.
  state.process(SE::BlockStart{3, Kind::ToolUse{"c3", "read"}});
  // This is well formed as a JSON number but too large for a double. The parser's refusal gives
  // the call a fault without any broken syntax.
  state.process(SE::ToolInputDelta{3, "1e400"});
  state.process(SE::BlockStart{1, Kind::ToolUse{"c1", "read"}});
  state.process(SE::ToolInputDelta{1, R"({"path":"a"})"});
  // A text block between the calls takes no place in the fault list: four blocks give three
  // entries.
  state.process(SE::BlockStart{2, Kind::Text{}});
  state.process(SE::BlockStart{0, Kind::ToolUse{"c0", "read"}});
  state.process(SE::ToolInputDelta{0, R"({"path":)"});
  std::vector<std::string> ids;
  for (const auto& block : state.build_final_content()) {
    if (const auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) ids.push_back(call->id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"c0", "c1", "c3"}));
  // The entry at a position belongs to the tool call at the same position: c0 has cut-off JSON, c1
  // parses and has none, and c3 has the oversized number. None of the blocks was stopped, so
  // finding faults does not depend on a block stop.
  EXPECT_EQ(state.argument_faults(), (std::vector<std::optional<std::string>>{
                                         parse_error_of(R"({"path":)"), std::nullopt, parse_error_of("1e400")}));
}

TEST(StreamingState, ToolInputFragmentsOfAnotherKindOfBlockAreDropped) {
  auto state = StreamingState::new_with_terminal_text_classification("model-x", "turn-1", false);
  state.process(SE::BlockStart{0, Kind::Text{}});
  // Index 0 is known but holds text, so the fragment has no tool call to belong to: no argument
  // delta may come out here, and no call end at the stop that follows.
  EXPECT_TRUE(state.process(SE::ToolInputDelta{0, "{}"}).empty());
  EXPECT_TRUE(state.process(SE::BlockStop{0, std::nullopt}).empty());
}

}  // namespace
}  // namespace tessel_loop
