#include "vantor/anthropic/stream.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"
#include "vantor/anthropic/answer.hpp"
#include "vantor/anthropic/stream_event.hpp"
#include "vantor/sse_stream.hpp"

namespace vantor::anthropic {
namespace {

// A literal: the body pump keeps a view of it.
constexpr std::string_view kLogTarget = "vantor::anthropic::stream";

// The two descriptions below are never destroyed, as a Codec's own: a stream may still be read
// while the process exits.
const auto& stream_usage_description() {
  static const auto& description = *new auto(usage_record(platform::json::Presence::Defaulted));
  return description;
}

const auto& start_message_description() {
  static const auto& description = *new auto(response_record(platform::json::Presence::Defaulted));
  return description;
}

// Made as the program loads, as the Codecs' own descriptions are: a child forked while another
// thread made one would wait for ever at its own first stream.
[[maybe_unused]] const bool kDescriptionsMadeAtLoad = (stream_usage_description(), start_message_description(), true);

// What one stream remembers between events; the body pump counts the events and does the end
// check. Pulled by one caller at a time, so nothing here needs a lock.
class AnthropicStreamState final : public SseEventHandler {
 public:
  void on_event(const platform::SseEvent& event, StreamCells& cells, std::deque<StreamItem>& items) override {
    auto read = platform::json::from_text<AnthropicStreamEvent>(event.data);
    if (!read) {
      // Blocks of unknown kinds carry deltas of types this client cannot read (the service's
      // compaction blocks do); they belong to a block that is skipped anyway.
      if (!in_skipped_block() || !is_delta_event(event.data)) {
        items.emplace_back(std::unexpected(LlmError::DecodeError{std::move(read.error())}));
      }
    } else {
      act(*read, items);
    }
    // A later message_delta without a stop reason leaves the reported one as it was.
    if (last_stop_reason_) cells.finish_reason = last_stop_reason_;
  }

 private:
  using Event = AnthropicStreamEvent;
  using Block = AnthropicStreamBlock;

  // An open block: its number, or none for a kind this client does not know.
  using OpenBlock = std::optional<std::size_t>;

  // Deltas go to the innermost open block.
  bool in_skipped_block() const { return !open_blocks_.empty() && !open_blocks_.back(); }

  static bool is_delta_event(std::string_view data) {
    const auto value = platform::json::parse(data);
    if (!value) return false;
    const platform::json::Value* type = nullptr;
    if (value->is_object() && value->contains("type")) type = &(*value)["type"];
    if (value->is_array() && !value->empty()) type = &(*value)[0];
    return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "content_block_delta";
  }

  void act(const AnthropicStreamEvent& event, std::deque<StreamItem>& items) {
    std::visit(platform::Overloaded{
                   [&](const Event::MessageStart& start) { start_message_ = start.message; },
                   [&](const Event::ContentBlockStart& start) { open_block(start.content_block, items); },
                   [&](const Event::ContentBlockDelta& delta) { apply_delta(delta.delta, items); },
                   [&](const Event::ContentBlockStop&) {
                     if (open_blocks_.empty()) return;
                     const OpenBlock block = open_blocks_.back();
                     open_blocks_.pop_back();
                     close_block(block, items);
                   },
                   [&](const Event::MessageDelta& delta) {
                     last_stop_reason_ = delta.delta.stop_reason;
                     delta_usage_ = delta.usage;
                   },
                   [&](const Event::MessageStop&) {
                     // Blocks left open close oldest first, before the end of the answer.
                     for (const OpenBlock& block : open_blocks_) close_block(block, items);
                     open_blocks_.clear();
                     items.emplace_back(StreamEvent::MessageEnd{stop_reason_from_anthropic(last_stop_reason_), usage()});
                   },
                   [](const Event::Ping&) {},
                   [&](const Event::Error& error) {
                     items.emplace_back(std::unexpected(reported_in_stream(error.error.type, error.error.message)));
                   },
                   [](const Event::Unknown&) {},
               },
               event.value);
  }

  void open_block(const AnthropicStreamBlock& block, std::deque<StreamItem>& items) {
    std::optional<ContentKind> kind = std::visit(
        platform::Overloaded{
            [](const Block::Text&) -> std::optional<ContentKind> { return ContentKind::Text{}; },
            [](const Block::Thinking&) -> std::optional<ContentKind> { return ContentKind::Thinking{}; },
            // The withheld reasoning's data comes whole here, and must go back unchanged.
            [](const Block::RedactedThinking& redacted) -> std::optional<ContentKind> {
              return ContentKind::RedactedThinking{redacted.data};
            },
            [](const Block::ToolUse& tool) -> std::optional<ContentKind> {
              return ContentKind::ToolUse{tool.id, tool.name};
            },
            // Kinds the service adds over time are skipped with their deltas and stop, rather than
            // failing the answer.
            [](const Block::Unknown&) -> std::optional<ContentKind> { return std::nullopt; },
        },
        block.value);
    if (!kind) {
      open_blocks_.emplace_back(std::nullopt);
      return;
    }
    const std::size_t number = next_block_number_++;
    open_blocks_.emplace_back(number);
    items.emplace_back(StreamEvent::BlockStart{number, std::move(*kind)});
  }

  void apply_delta(const AnthropicDelta& delta, std::deque<StreamItem>& items) {
    if (open_blocks_.empty() || !open_blocks_.back()) return;
    const std::size_t number = *open_blocks_.back();
    std::visit(platform::Overloaded{
                   [&](const AnthropicDelta::TextDelta& text) {
                     items.emplace_back(StreamEvent::TextDelta{number, text.text});
                   },
                   [&](const AnthropicDelta::ThinkingDelta& thinking) {
                     items.emplace_back(StreamEvent::ThinkingDelta{number, thinking.thinking});
                   },
                   [&](const AnthropicDelta::InputJsonDelta& input) {
                     items.emplace_back(StreamEvent::ToolInputDelta{number, input.partial_json});
                   },
                   [&](const AnthropicDelta::SignatureDelta& signature) { signatures_[number] = signature.signature; },
               },
               delta.value);
  }

  void close_block(const OpenBlock& block, std::deque<StreamItem>& items) {
    if (!block) return;
    std::optional<std::string> signature;
    if (auto found = signatures_.find(*block); found != signatures_.end()) {
      signature = std::move(found->second);
      signatures_.erase(found);
    }
    items.emplace_back(StreamEvent::BlockStop{*block, std::move(signature)});
  }

  // Input and cache counts come from the opening message, output and reasoning counts from the
  // last message_delta. The service sends running totals in message_delta, input and cache counts
  // included when it left them out of the opening message, so non-zero counts found there take
  // the place of the opening message's. Some servers leave out the opening message (a local one
  // often does when the answer begins in a script other than Latin): its counts are then those
  // message_delta reports, and a count reported nowhere is 0, no count.
  Usage usage() const {
    Usage usage = start_message_ ? usage_from_anthropic(start_message_->usage) : Usage{};
    usage.output_tokens = delta_usage_.output_tokens;
    usage.reasoning_tokens = delta_usage_.output_tokens_details.thinking_tokens;
    if (delta_usage_.input_tokens != 0) usage.input_tokens = delta_usage_.input_tokens;
    if (delta_usage_.cache_read_input_tokens != 0) usage.cache_read_tokens = delta_usage_.cache_read_input_tokens;
    if (delta_usage_.cache_creation_input_tokens != 0) {
      usage.cache_creation_tokens = delta_usage_.cache_creation_input_tokens;
    }
    return usage;
  }

  std::vector<OpenBlock> open_blocks_;  // innermost last
  std::size_t next_block_number_ = 0;
  std::map<std::size_t, std::string> signatures_;  // the last signature of each open block
  std::optional<AnthropicResponse> start_message_;
  std::optional<std::string> last_stop_reason_;  // of the last message_delta
  AnthropicUsage delta_usage_;                   // of the last message_delta, 0 before one
};

}  // namespace

bool read_stream_usage(platform::json::Input& in, AnthropicUsage& usage) {
  return stream_usage_description().read(in, usage);
}

bool read_start_message(platform::json::Input& in, AnthropicResponse& message) {
  return start_message_description().read(in, message);
}

std::unique_ptr<EventStream> parse_stream(platform::http::Response response, std::uint32_t answer_limit) {
  return sse_event_stream(std::move(response), std::make_unique<AnthropicStreamState>(), kLogTarget, answer_limit);
}

}  // namespace vantor::anthropic
