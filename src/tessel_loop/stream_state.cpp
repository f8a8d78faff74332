/*
 * Turns a provider's stream events into agent events while keeping enough per block to rebuild the
 * whole message at any moment. Text, signatures, withheld data and tool input lie in maps keyed by
 * block index, and the block order alone decides which entries reach the content. Each event
 * updates the maps first; snapshots and the final message are then rebuilt from them from scratch.
 * The fault list walks the same order as the content, so its entries line up with the tool calls.
 * Reading a whole stream at once drives the same state and drops the agent events.
 */
#include "tessel_loop/stream_state.hpp"

#include <algorithm>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tessel_loop/convert.hpp"

namespace tessel_loop {

using tessel_types::AgentEvent;
using tessel_types::AssistantMessage;
using tessel_types::AssistantMessageKind;
using tessel_types::ContentBlock;

namespace {

// Blank input stands for a call without arguments: the model sent nothing to parse.
std::expected<platform::json::Value, platform::json::Error> parse_tool_input(const std::string& input) {
  // This test has to come before the parser: blank text is not valid JSON and would come back as
  // an error.
  if (platform::trim_whitespace(input).empty()) return platform::json::Value::object();
  return platform::json::parse(input);
}

}  // namespace

// The message id is made once here, so every event and snapshot of this state that names a message
// carries the same one.
StreamingState::StreamingState(std::string model, std::string turn_id, bool terminal_text_is_progress)
    : message_id_(platform::Uuid::v7().to_string()),
      turn_id_(std::move(turn_id)),
      model_(std::move(model)),
      terminal_text_is_progress_(terminal_text_is_progress) {}

StreamingState StreamingState::new_with_terminal_text_classification(std::string model, std::string turn_id,
                                                                     bool terminal_text_is_progress) {
  return StreamingState(std::move(model), std::move(turn_id), terminal_text_is_progress);
}

std::vector<AgentEvent> StreamingState::process(const vantor::StreamEvent& event) {
  using E = vantor::StreamEvent;
  // The lambdas spell out their return type because std::visit needs one common type and `return
  // {}` gives it nothing to deduce from.
  return std::visit(
      platform::Overloaded{
          [&](const E::BlockStart& start) -> std::vector<AgentEvent> {
            return std::visit(
                platform::Overloaded{
                    [&](const vantor::ContentKind::Text&) -> std::vector<AgentEvent> {
                      // Makes the entry on first sight and empties it on a repeat, so text that
                      // came for this index before its announcement is dropped too.
                      text_by_block_[start.index].clear();
                      block_order_.emplace_back(start.index, BlockKind::Text);
                      return {};
                    },
                    [&](const vantor::ContentKind::Thinking&) -> std::vector<AgentEvent> {
                      thinking_by_block_[start.index].clear();
                      block_order_.emplace_back(start.index, BlockKind::Thinking);
                      return {};
                    },
                    // Nothing to tell: its data is no reasoning text, and no delta follows.
                    [&](const vantor::ContentKind::RedactedThinking& redacted) -> std::vector<AgentEvent> {
                      // The data arrives whole with the announcement, so it is assigned here and
                      // not gathered from deltas.
                      redacted_by_block_[start.index] = redacted.data;
                      block_order_.emplace_back(start.index, BlockKind::RedactedThinking);
                      return {};
                    },
                    [&](const vantor::ContentKind::ToolUse& tool) -> std::vector<AgentEvent> {
                      // Replaces the whole entry, input included, so a repeated index begins a new
                      // call with no arguments. The entry must exist before any input delta,
                      // because the delta handler looks it up and does not create it.
                      tool_blocks_[start.index] = ToolBlock{tool.id, tool.name, {}};
                      block_order_.emplace_back(start.index, BlockKind::ToolUse);
                      std::vector<AgentEvent> events;
                      events.emplace_back(AgentEvent::ToolCallStart{message_id_, tool.id, tool.name});
                      return events;
                    },
                },
                start.kind.value);
          },
          [&](const E::TextDelta& delta) -> std::vector<AgentEvent> {
            // A delta for an index never announced is still stored and still sent as events; it
            // stays out of the content because the block order lacks the index.
            text_by_block_[delta.index] += delta.text;
            std::vector<AgentEvent> events;
            events.emplace_back(AgentEvent::TextDelta{message_id_, delta.text});
            // The snapshot has to be taken after the append to include this delta: "Hel" and then
            // "lo" give snapshots reading "Hel" and "Hello". Each one copies all content so far,
            // so its cost grows with the answer.
            events.emplace_back(AgentEvent::MessageUpdate{message_id_, partial_message()});
            return events;
          },
          [&](const E::ThinkingDelta& delta) -> std::vector<AgentEvent> {
            thinking_by_block_[delta.index] += delta.text;
            std::vector<AgentEvent> events;
            events.emplace_back(AgentEvent::ThinkingDelta{message_id_, delta.text, std::nullopt});
            events.emplace_back(AgentEvent::MessageUpdate{message_id_, partial_message()});
            return events;
          },
          [&](const E::ToolInputDelta& delta) -> std::vector<AgentEvent> {
            const auto found = tool_blocks_.find(delta.index);
            // Looked up with find, as operator[] would make a call without id or name.
            if (found == tool_blocks_.end()) return {};
            found->second.input += delta.text;
            std::vector<AgentEvent> events;
            events.emplace_back(AgentEvent::ToolCallArgsDelta{found->second.id, delta.text});
            return events;
          },
          [&](const E::BlockStop& stop) -> std::vector<AgentEvent> {
            // Stored for whatever kind of block stops, but only thinking blocks read it. Snapshots
            // made before the stop therefore show the block without its signature.
            if (stop.signature) signature_by_block_[stop.index] = *stop.signature;
            return on_block_stop(stop.index);
          },
          [&](const E::MessageEnd& end) -> std::vector<AgentEvent> {
            std::vector<AgentEvent> events;
            events.emplace_back(AgentEvent::MessageEnd{message_id_, final_message(end)});
            return events;
          },
      },
      event.value);
}

// Only tool blocks have an end event; for other kinds the lookup fails and nothing is sent. The
// entry stays in the map after the stop, since the final content and the fault list parse its
// input again.
std::vector<AgentEvent> StreamingState::on_block_stop(std::size_t index) {
  const auto found = tool_blocks_.find(index);
  if (found == tool_blocks_.end()) return {};
  const ToolBlock& tool = found->second;
  std::vector<AgentEvent> events;
  auto args = parse_tool_input(tool.input);
  // Arguments that do not parse are no failure of the run: the call is answered without running.
  events.emplace_back(AgentEvent::ToolCallEnd{tool.id, args ? std::move(*args) : platform::json::Value(nullptr)});
  return events;
}

std::vector<std::optional<std::string>> StreamingState::argument_faults() const {
  // The tool blocks in the order of the final content: by index, announcement order among equals.
  std::vector<std::pair<std::size_t, std::optional<std::string>>> faults;
  // The skips and the sort must match those of build_final_content, or a fault would be paired
  // with the wrong call. Tool blocks announced at 2 and then 1, with text at 0, give two entries:
  // first the one for 1, then the one for 2.
  for (const auto& [index, kind] : block_order_) {
    if (kind != BlockKind::ToolUse) continue;
    const auto found = tool_blocks_.find(index);
    if (found == tool_blocks_.end()) continue;
    auto input = parse_tool_input(found->second.input);
    // A call that parses still adds an empty entry, which keeps the positions in step with the
    // calls.
    faults.emplace_back(index, input ? std::nullopt : std::optional<std::string>(input.error().message()));
  }
  std::ranges::stable_sort(faults, {}, [](const auto& pair) { return pair.first; });
  std::vector<std::optional<std::string>> ordered;
  ordered.reserve(faults.size());
  for (auto& [index, fault] : faults) ordered.push_back(std::move(fault));
  return ordered;
}

std::vector<ContentBlock> StreamingState::build_final_content() const {
  std::vector<std::pair<std::size_t, ContentBlock>> blocks;
  blocks.reserve(block_order_.size());
  // These maps are const here, so operator[] is not available; a missing index yields an empty
  // string and the block keeps its place.
  const auto text_of = [](const auto& map, std::size_t index) {
    const auto found = map.find(index);
    return found == map.end() ? std::string() : found->second;
  };
  for (const auto& [index, kind] : block_order_) {
    switch (kind) {
      case BlockKind::Text:
        blocks.emplace_back(index, ContentBlock::Text{text_of(text_by_block_, index)});
        break;
      case BlockKind::Thinking: {
        const auto signature = signature_by_block_.find(index);
        blocks.emplace_back(index, ContentBlock::Thinking{text_of(thinking_by_block_, index),
                                                          signature == signature_by_block_.end()
                                                              ? std::nullopt
                                                              : std::optional<std::string>(signature->second)});
        break;
      }
      case BlockKind::RedactedThinking:
        blocks.emplace_back(index, ContentBlock::RedactedThinking{text_of(redacted_by_block_, index)});
        break;
      case BlockKind::ToolUse: {
        const auto found = tool_blocks_.find(index);
        // Announcing a tool block creates its entry and nothing erases it, so this test only
        // guards the dereference below.
        if (found == tool_blocks_.end()) break;
        const ToolBlock& tool = found->second;
        auto input = parse_tool_input(tool.input);
        // Input cut off as {"a": becomes an object with the reader's error and that raw text, so
        // what the model sent is not lost. A snapshot taken while arguments are still arriving
        // shows the same form.
        blocks.emplace_back(index, ContentBlock::ToolUse{tool.id, tool.name,
                                                         input ? std::move(*input)
                                                               : platform::json::Value{
                                                                     {"_parse_error", input.error().message()},
                                                                     {"raw", tool.input}}});
        break;
      }
    }
  }
  // Compares by index alone, never the blocks themselves: blocks announced as 1, 0 come out as 0,
  // 1.
  std::ranges::stable_sort(blocks, {}, [](const auto& pair) { return pair.first; });
  std::vector<ContentBlock> content;
  content.reserve(blocks.size());
  for (auto& [index, block] : blocks) content.push_back(std::move(block));
  return content;
}

// Also the base that final_message completes, so a field set here appears in snapshots and in the
// final message alike.
AssistantMessage StreamingState::partial_message() const {
  AssistantMessage message;
  message.kind = AssistantMessageKind::Progress;
  message.message_id = message_id_;
  message.turn_id = turn_id_;
  message.content = build_final_content();
  message.model = model_;
  message.timestamp = platform::UtcDateTime::now();
  return message;
}

AssistantMessage StreamingState::final_message(const vantor::StreamEvent::MessageEnd& end) const {
  AssistantMessage message = partial_message();
  const auto stop = to_core_stop_reason(end.stop_reason);
  message.stop_reason = stop;
  message.usage = tessel_types::TokenUsage{end.usage.input_tokens, end.usage.output_tokens,
                                           end.usage.cache_read_tokens, end.usage.cache_creation_tokens,
                                           end.usage.reasoning_tokens};
  // Replaces the Progress kind set by partial_message. With the flag off, a MaxTokens stop counts
  // as FinalAnswer just as EndTurn does; a ToolUse stop is Progress whatever the flag says.
  const bool progress = stop == tessel_types::StopReason::ToolUse || terminal_text_is_progress_;
  message.kind = progress ? AssistantMessageKind::Progress : AssistantMessageKind::FinalAnswer;
  return message;
}

// Each provider reason has its own lambda and there is no catch-all, so a newly added reason has
// to be mapped here before this compiles.
tessel_types::StopReason to_core_stop_reason(const vantor::StopReason& reason) {
  using S = tessel_types::StopReason;
  using V = vantor::StopReason;
  return std::visit(platform::Overloaded{
                        [](const V::EndTurn&) { return S::EndTurn; },
                        [](const V::MaxTokens&) { return S::MaxTokens; },
                        [](const V::StopSequence&) { return S::StopSequence; },
                        [](const V::ToolUse&) { return S::ToolUse; },
                        [](const V::ContentFilter&) { return S::Other; },
                        [](const V::Other&) { return S::Other; },
                    },
                    reason.value);
}

std::expected<vantor::ChatResponse, vantor::LlmError> collect_answer(vantor::StreamHandle& opened,
                                                                     const platform::CancellationToken& token) {
  // The empty turn id and the flag never show in the result: only the state's content is read
  // below, not its messages.
  auto state = StreamingState::new_with_terminal_text_classification(opened.model, std::string(), false);
  std::optional<vantor::StreamEvent::MessageEnd> end;
  // Each item has two layers: an empty item means the stream is over, and a present one holds
  // either an event or an error. An error returns at once and discards the content gathered so
  // far.
  while (auto item = opened.stream->next(token)) {
    if (!*item) return std::unexpected(std::move(item->error()));
    // Copied because the item lives only for this pass. Reading goes on until the stream itself
    // ends, so if several MessageEnd events came, the last would count.
    if (const auto* ended = std::get_if<vantor::StreamEvent::MessageEnd>(&(*item)->value)) end = *ended;
    (void)state.process(**item);
  }
  // A stream keeps to its promise of an error item before an end without MessageEnd; this is for
  // one that does not.
  if (!end) return std::unexpected(vantor::LlmError(vantor::LlmError::StreamIncomplete{}));
  vantor::ChatResponse answer{.model = opened.model, .stop_reason = end->stop_reason, .usage = end->usage};
  for (const ContentBlock& block : state.build_final_content()) answer.content.push_back(content_block_to_response(block));
  return answer;
}

}  // namespace tessel_loop
