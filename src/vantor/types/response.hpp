#pragma once
// A model's answer, provider-neutral: whole (`ChatResponse`) or as the events of a stream
// (`StreamEvent`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel_types/usage.hpp"
#include "vantor/types/request.hpp"

namespace vantor {

// Token counts of one call; a counter the provider does not report is 0. The same five counters,
// in the same order, as the core's record, so the loop hands them on unchanged.
using Usage = tessel_types::TokenUsage;

// Why the model stopped. Wider than the core's stop reason: it tells a filtered answer apart and
// keeps the provider's own text for anything else.
struct StopReason {
  struct EndTurn {
    friend bool operator==(const EndTurn&, const EndTurn&) = default;
  };
  struct MaxTokens {
    friend bool operator==(const MaxTokens&, const MaxTokens&) = default;
  };
  struct StopSequence {
    friend bool operator==(const StopSequence&, const StopSequence&) = default;
  };
  struct ToolUse {
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  // The provider refused, paused or filtered the answer.
  struct ContentFilter {
    friend bool operator==(const ContentFilter&, const ContentFilter&) = default;
  };
  // Any other reason, as the provider named it; "unknown" when it gave none.
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Value = std::variant<EndTurn, MaxTokens, StopSequence, ToolUse, ContentFilter, Other>;

  StopReason() : value(Other{"unknown"}) {}
  template <AlternativeOf<Value> A>
  StopReason(A&& alternative) : value(std::forward<A>(alternative)) {}
  friend bool operator==(const StopReason&, const StopReason&) = default;

  Value value;
};

struct ChatResponse {
  std::string id;     // the provider's response id
  std::string model;  // as the provider reports it
  std::vector<ResponseContent> content;
  StopReason stop_reason;
  Usage usage;

  // The texts of the text parts in order, joined with nothing between them; reasoning and tool
  // calls contribute nothing.
  std::string text() const;

  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

struct ContentKind {
  struct Text {
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Thinking {
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  // Reasoning the provider withheld: its opaque data comes whole with the start, and no delta
  // follows.
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  using Value = std::variant<Text, Thinking, ToolUse, RedactedThinking>;

  ContentKind() = default;  // text
  template <AlternativeOf<Value> A>
  ContentKind(A&& alternative) : value(std::forward<A>(alternative)) {}
  friend bool operator==(const ContentKind&, const ContentKind&) = default;

  Value value;
};

// One event of a streamed answer. `index` is the adapter's own running block number within the
// answer, from 0, not a number taken from the wire. A block's deltas follow its BlockStart and
// BlockStop closes it; MessageEnd is the last event of a complete answer.
struct StreamEvent {
  struct BlockStart {
    std::size_t index = 0;
    ContentKind kind;
    friend bool operator==(const BlockStart&, const BlockStart&) = default;
  };
  struct TextDelta {
    std::size_t index = 0;
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct ThinkingDelta {
    std::size_t index = 0;
    std::string text;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  // A fragment of the tool input's JSON text; the fragments in order make the whole input.
  struct ToolInputDelta {
    std::size_t index = 0;
    std::string text;
    friend bool operator==(const ToolInputDelta&, const ToolInputDelta&) = default;
  };
  // A thinking block's signature arrives here.
  struct BlockStop {
    std::size_t index = 0;
    std::optional<std::string> signature;
    friend bool operator==(const BlockStop&, const BlockStop&) = default;
  };
  struct MessageEnd {
    StopReason stop_reason;
    Usage usage;
    friend bool operator==(const MessageEnd&, const MessageEnd&) = default;
  };
  using Value = std::variant<BlockStart, TextDelta, ThinkingDelta, ToolInputDelta, BlockStop, MessageEnd>;

  template <AlternativeOf<Value> A>
  StreamEvent(A&& alternative) : value(std::forward<A>(alternative)) {}
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;

  Value value;
};

}  // namespace vantor
