// Every data line of the recorded service streams must read, or be one of the few that the
// stream parser reports as unreadable on purpose.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/json/json.hpp"
#include "recorded.hpp"
#include "vantor/anthropic/stream_event.hpp"
#include "vantor/openai/chunk.hpp"

namespace vantor {
namespace {

namespace fs = std::filesystem;

using recorded::events_of;
using recorded::streams_in;

// The name on the SSE event line and the alternative chosen from the data are found separately, so
// comparing them catches an event that parses but lands in the wrong alternative.
TEST(RecordedStreams, AnthropicEventsReadAsTheirNamedAlternative) {
  using Event = anthropic::AnthropicStreamEvent;
  // The numbers are positions in the event variant, so reordering its alternatives means changing
  // this table too. A name missing here must land at index 8, the position after these eight.
  const std::map<std::string, std::size_t> alternative_of_name = {
      {"message_start", 0}, {"content_block_start", 1}, {"content_block_delta", 2}, {"content_block_stop", 3},
      {"message_delta", 4}, {"message_stop", 5},        {"ping", 6},                {"error", 7}};
  std::vector<std::string> unreadable;
  std::size_t unknown_blocks = 0;
  for (const fs::path& file : streams_in("anthropic-messages")) {
    for (const auto& sse : events_of(file)) {
      const auto event = platform::json::from_text<Event>(sse.data);
      if (!event) {
        unreadable.push_back(file.filename().string() + ": " + event.error().message());
        // An unreadable line has no alternative to check; it is only collected, and the whole list
        // is compared after the loops, in reading order.
        continue;
      }
      const auto named = alternative_of_name.find(sse.event);
      EXPECT_EQ(event->value.index(), named == alternative_of_name.end() ? 8 : named->second)
          << file.filename() << " " << sse.data;
      if (const auto* start = std::get_if<Event::ContentBlockStart>(&event->value)) {
        unknown_blocks += std::holds_alternative<anthropic::AnthropicStreamBlock::Unknown>(start->content_block.value);
      }
    }
  }
  // Block kinds this client does not know: compaction, fallback, server_tool_use.
  EXPECT_EQ(unknown_blocks, 3u);
  // A delta of a type this client does not know stays unreadable.
  EXPECT_EQ(unreadable, (std::vector<std::string>{
                            "compaction.sse: unknown variant `compaction_delta`, expected one of `text_delta`, "
                            "`input_json_delta`, `thinking_delta`, `signature_delta` at line 1 column 192"}));
}

TEST(RecordedStreams, OpenAIChunksAllRead) {
  std::size_t chunks = 0;
  std::size_t usages = 0;
  for (const fs::path& file : streams_in("openai-chat")) {
    bool done = false;
    for (const auto& sse : events_of(file)) {
      // The closing marker is not JSON, so it must be caught before parsing; it is not counted as
      // a chunk.
      if (sse.data == "[DONE]") {
        done = true;
        continue;
      }
      const auto chunk = platform::json::from_text<openai::OaiChunk>(sse.data);
      // gtest evaluates the streamed message only on failure, so `chunk.error()` is not touched
      // for a chunk that was read.
      EXPECT_TRUE(chunk) << file.filename() << ": " << chunk.error().message();
      ++chunks;
      if (chunk && chunk->usage) {
        ++usages;
        EXPECT_TRUE(chunk->choices.empty()) << file.filename();
      }
    }
    EXPECT_TRUE(done) << file.filename();
  }
  // Keeps the test from passing when hardly anything was read.
  EXPECT_GT(chunks, 100u);
  // The total over all streams must come to one usage chunk per file.
  EXPECT_EQ(usages, streams_in("openai-chat").size());
}

}  // namespace
}  // namespace vantor
