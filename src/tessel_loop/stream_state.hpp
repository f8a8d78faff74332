#pragma once
// StreamingState: assembles one streamed model answer. The loop makes one state per opened
// stream, announces `message_start` with `message_id()`, hands every `StreamEvent` to `process`
// in arrival order and emits the returned events in order; the message inside a returned
// `message_end` is the turn's assistant message. None of the returned events (an `error` one
// included) ends the run by itself, and no operation fails.
//
// What `process` returns per stream event:
//   BlockStart text/thinking   nothing; the block joins the block order (a repeated index
//                              empties the earlier text of that index)
//   BlockStart withheld        nothing; the block joins the block order with its data, which
//     reasoning                never reaches an event
//   BlockStart tool use        tool_call_start
//   TextDelta / ThinkingDelta  text_delta / thinking_delta, then message_update with a snapshot
//   ToolInputDelta             tool_call_args_delta; nothing when no tool block has the index
//   BlockStop                  for a tool block: tool_call_end with the parsed arguments (blank
//                              input counts as {}), or with null when they do not parse (the
//                              loop answers such a call without running it; see argument_faults)
//   MessageEnd                 message_end with the final message
//
// The final message's kind: Progress when the answer stopped for tool use, otherwise Progress
// when `terminal_text_is_progress` (the tool final-answer mode) and FinalAnswer when not. The
// content is never consulted for the kind.
//
// A state belongs to one thread at a time; it has no end state (events after MessageEnd are
// processed like any other).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/cancellation.hpp"
#include "tessel_types/content.hpp"
#include "tessel_types/events.hpp"
#include "tessel_types/messages.hpp"
#include "vantor/provider.hpp"
#include "vantor/types/response.hpp"

namespace tessel_loop {

class StreamingState {
 public:
  // `model`: the opened stream's model text; `turn_id`: the turn's own id, carried by the
  // answer's messages; `terminal_text_is_progress`: true exactly in the tool final-answer mode.
  static StreamingState new_with_terminal_text_classification(std::string model, std::string turn_id,
                                                              bool terminal_text_is_progress);

  std::vector<tessel_types::AgentEvent> process(const vantor::StreamEvent& event);

  // The answer so far as a Progress message (no stop reason, usage, provider or api). The
  // timestamp is the current time.
  tessel_types::AssistantMessage partial_message() const;

  // The content so far: one block per announced block, ordered by block index (announcement
  // order among equal indexes). Empty blocks are kept. A tool call's input is its text parsed as
  // JSON; blank text is {}, and text that does not parse becomes {"_parse_error": reader error,
  // "raw": text}. Deltas for indexes never announced are not in the content.
  std::vector<tessel_types::ContentBlock> build_final_content() const;

  // For each tool call of `build_final_content()`, in its order: the JSON reader's error when the
  // call's arguments do not parse (its input there is the "_parse_error"/"raw" object, which the
  // model never sent as arguments), none when they do.
  std::vector<std::optional<std::string>> argument_faults() const;

  // A fresh time-ordered (version 7) UUID made with the state, in lower-case hyphenated text.
  const std::string& message_id() const { return message_id_; }

 private:
  enum class BlockKind { Text, Thinking, ToolUse, RedactedThinking };
  struct ToolBlock {
    std::string id;
    std::string name;
    std::string input;
  };

  StreamingState(std::string model, std::string turn_id, bool terminal_text_is_progress);

  std::vector<tessel_types::AgentEvent> on_block_stop(std::size_t index);
  tessel_types::AssistantMessage final_message(const vantor::StreamEvent::MessageEnd& end) const;

  std::string message_id_;
  std::string turn_id_;
  std::string model_;
  std::vector<std::pair<std::size_t, BlockKind>> block_order_;
  std::unordered_map<std::size_t, std::string> text_by_block_;
  std::unordered_map<std::size_t, std::string> thinking_by_block_;
  std::unordered_map<std::size_t, std::string> signature_by_block_;
  std::unordered_map<std::size_t, std::string> redacted_by_block_;  // the withheld reasoning's data
  std::unordered_map<std::size_t, ToolBlock> tool_blocks_;
  bool terminal_text_is_progress_ = false;
};

// The core's stop reason for a provider's: a content-filter stop and any other named reason are
// Other (the provider's text is dropped).
tessel_types::StopReason to_core_stop_reason(const vantor::StopReason& reason);

// Reads an opened stream to its end and gives the whole answer, as `Provider::chat` gives it: the
// content assembled as a turn's is, the stop reason and usage of the MessageEnd, the model of the
// request (no response id). The first error item fails it; a cancelled `token` ends the read at
// once, with the stream's broken-off error.
std::expected<vantor::ChatResponse, vantor::LlmError> collect_answer(vantor::StreamHandle& opened,
                                                                     const platform::CancellationToken& token);

}  // namespace tessel_loop
