#pragma once
// The items of a streamed chat-completions answer: each server-sent event's data is "[DONE]" or
// one JSON chunk, and the chunks are turned into provider-neutral stream events.
//
// Blocks are numbered by this client, from 0, in the order they are first needed: the answer has
// at most one thinking block and one text block (all choices feed them), and one tool-use block
// per tool-call "index". Blocks close when the answer ends.
//
// The answer ends with the first chunk that carries usage once a finish reason has been seen (in
// that chunk or an earlier one): some servers report running counts on every chunk. Otherwise
// "[DONE]" ends it when a finish reason is known, with the latest counts, if any; without one,
// counts or not, "[DONE]" reports StreamIncomplete. After the end, "[DONE]" and usage are
// ignored, while deltas are still passed on.
//
// Tool-call pieces: a block opens once its call's id and name are both known, whichever chunks
// they came in; argument pieces that arrive before that are kept and passed on, in order, right
// after the block opens.
//
// A chunk that carries an error object (servers send one in place of the rest of an answer that
// failed after its head went out with status 200) ends the answer as that failure, in the
// server's words, whatever came before it; nothing after it is read.
//
// A data text that is not a readable chunk is skipped when `tolerant` is on (keep-alive messages of
// some vendors) and is a DecodeError item otherwise; the stream goes on either way.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http.hpp"
#include "vantor/openai/chunk.hpp"
#include "vantor/provider.hpp"
#include "vantor/sse_stream.hpp"

namespace vantor::openai {

inline constexpr std::string_view kStreamLogTarget = "vantor::openai::stream";

// What one stream remembers between its events.
class OaiStreamState final : public SseEventHandler {
 public:
  OaiStreamState(bool parse_reasoning_content, bool tolerant)
      : parse_reasoning_content_(parse_reasoning_content), tolerant_(tolerant) {}

  void on_event(const platform::SseEvent& event, StreamCells& cells, std::deque<StreamItem>& items) override;

 private:
  // A tool call seen by its "index": its block number is taken at first sight, the block opens
  // once id and name are known.
  struct ToolBlock {
    std::size_t block = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    bool opened = false;
    std::string early_arguments;  // pieces that came before the block opened
  };

  void on_done(StreamCells& cells, std::deque<StreamItem>& items);
  void on_chunk(const OaiChunk& chunk, std::deque<StreamItem>& items);
  void on_tool_call(const OaiStreamToolCall& call, std::deque<StreamItem>& items);
  std::size_t open_block(ContentKind kind, std::deque<StreamItem>& items);
  void close_blocks(std::deque<StreamItem>& items);
  void end_message(std::deque<StreamItem>& items);

  std::optional<std::size_t> thinking_block_;
  std::optional<std::size_t> text_block_;
  std::vector<std::size_t> open_blocks_;  // in opening order
  std::optional<std::string> last_finish_reason_;
  std::unordered_map<std::uint64_t, ToolBlock> tool_blocks_;
  std::size_t next_block_ = 0;
  std::optional<OaiUsage> latest_usage_;
  bool ended_ = false;
  bool failed_ = false;  // the server reported the answer failed: the rest is not read
  bool parse_reasoning_content_;
  bool tolerant_;
};

// The stream owns the response and reads its body as the caller pulls items; `answer_limit` is the
// request's max_tokens (0: none), past which an output count is no count.
std::unique_ptr<EventStream> parse_stream(platform::http::Response response, bool parse_reasoning_content,
                                          bool tolerant, std::uint32_t answer_limit = 0);

}  // namespace vantor::openai
