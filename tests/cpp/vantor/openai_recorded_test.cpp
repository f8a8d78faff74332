// Recorded service streams replayed through the fake server: what the adapter makes of each one
// must hold exactly what the stream holds (text, tool calls, finish reason, usage), with blocks
// well formed and one MessageEnd as the last item.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/overloaded.hpp"
#include "recorded.hpp"
#include "stream_items.hpp"
#include "vantor/openai/client.hpp"

namespace vantor::openai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_items::server;

// Joined with the test parameter, a bare file name, to read the recording directly; the server is
// given the same file by a name relative to the recordings.
const fs::path kOpenAIChat = recorded::kRecorded / "openai-chat";

// The defaulted equality compares the arguments as raw text, so even a change of white space
// inside the JSON counts as a difference.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of ToolCall.
void PrintTo(const ToolCall& call, std::ostream* out) { *out << call.id << " " << call.name << " " << call.arguments; }

// What a stream holds, read straight from its bytes.
struct Holds {
  std::string text;
  // Counted apart from the text, so that deltas merged or split by the adapter fail even where the
  // joined text is equal.
  std::size_t text_pieces = 0;
  std::vector<ToolCall> tool_calls;  // in order of first appearance
  std::string stop;                  // as the adapter's stop reasons are described
  std::string usage;                 // input/output/cache read/cache creation/reasoning
};

// An unknown reason keeps its own text, and a stream that never gave a reason yields "Other()".
std::string stop_of(const std::string& finish_reason) {
  static const std::map<std::string, std::string> names = {
      {"stop", "EndTurn"}, {"length", "MaxTokens"}, {"tool_calls", "ToolUse"}, {"content_filter", "ContentFilter"}};
  const auto found = names.find(finish_reason);
  return found == names.end() ? "Other(" + finish_reason + ")" : found->second;
}

Holds read_recorded(const fs::path& file) {
  const std::vector<platform::SseEvent> events = recorded::events_of(file);
  Holds holds;
  // Maps the index a piece carries to a position in tool_calls, since later pieces of a call may
  // bring nothing but that index and more argument text.
  std::map<std::uint64_t, std::size_t> call_of_index;
  std::string finish_reason;
  // A recording that was cut short fails here. The marker is not JSON, which is why the loop skips
  // it before parsing.
  EXPECT_EQ(events.back().data, "[DONE]");
  for (const auto& event : events) {
    if (event.data == "[DONE]") continue;
    const json chunk = json::parse(event.data);
    for (const json& choice : chunk["choices"]) {
      // The reason is null or text, and the last text seen wins.
      if (choice["finish_reason"].is_string()) finish_reason = choice["finish_reason"];
      const json& delta = choice["delta"];
      // A refusal is carried as the answer's text.
      for (const char* key : {"content", "refusal"}) {
        // A null value is no piece, but an empty string is one and raises the count.
        if (delta.contains(key) && delta[key].is_string()) {
          holds.text += delta[key].get<std::string>();
          ++holds.text_pieces;
        }
      }
      for (const json& piece : delta.value("tool_calls", json::array())) {
        // The size is taken before the call is added, so a new index gets the position that the
        // next line fills, while a known index keeps its old one: indexes 0, 0, 1 give positions
        // 0, 0, 1.
        const auto [found, first] = call_of_index.try_emplace(piece["index"].get<std::uint64_t>(), holds.tool_calls.size());
        if (first) holds.tool_calls.emplace_back();
        // Taken only after emplace_back, which may move the elements and leave an earlier
        // reference dangling.
        ToolCall& call = holds.tool_calls[found->second];
        if (piece.contains("id")) call.id = piece["id"];
        const json function = piece.value("function", json::object());
        if (function.contains("name")) call.name = function["name"];
        if (function.contains("arguments")) call.arguments += function["arguments"].get<std::string>();
      }
    }
    if (chunk.contains("usage") && chunk["usage"].is_object()) {
      const json& usage = chunk["usage"];
      const json details = usage.value("prompt_tokens_details", json::object());
      const json completion = usage.value("completion_tokens_details", json::object());
      // The prompt count includes the cached tokens; the input count does not.
      const int cached = details.value("cached_tokens", 0);
      // With 10 prompt tokens, 4 of them cached, 5 completion tokens and no reasoning this gives
      // "6/5/4/0/0".
      holds.usage = std::to_string(usage["prompt_tokens"].get<int>() - cached) + "/" +
                    std::to_string(usage["completion_tokens"].get<int>()) + "/" + std::to_string(cached) + "/0/" +
                    std::to_string(completion.value("reasoning_tokens", 0));
    }
  }
  holds.stop = stop_of(finish_reason);
  return holds;
}

// What the adapter made, checked for well-formed blocks on the way.
Holds read_items(const std::vector<StreamItem>& items) {
  Holds made;
  // Block indexes also number the text and thinking blocks, so they differ from call positions:
  // after text in block 0, a tool in block 1 is call 0.
  std::map<std::size_t, std::size_t> call_of_block;
  std::set<std::size_t> open;
  // Kept besides the open set so that an index cannot be used again once its block has stopped.
  std::set<std::size_t> closed;
  std::size_t ends = 0;
  for (const StreamItem& item : items) {
    // A failed item has no value to visit, so the failure is recorded and the rest of the stream
    // is still checked.
    if (!item) {
      ADD_FAILURE() << testing_items::describe(item);
      continue;
    }
    // Checked before the count is raised below, so the first MessageEnd passes and whatever
    // follows it fails.
    EXPECT_EQ(ends, 0u) << "an item after the end: " << testing_items::describe(item);
    const auto in_open_block = [&](std::size_t index) {
      EXPECT_TRUE(open.contains(index)) << "delta outside an open block: " << testing_items::describe(item);
    };
    // There is no catch-all handler, so a new kind of event has to be given a handler here before
    // this compiles.
    std::visit(platform::Overloaded{
                   [&](const StreamEvent::BlockStart& start) {
                     EXPECT_FALSE(open.contains(start.index) || closed.contains(start.index)) << start.index;
                     open.insert(start.index);
                     if (const auto* tool = std::get_if<ContentKind::ToolUse>(&start.kind.value)) {
                       call_of_block[start.index] = made.tool_calls.size();
                       made.tool_calls.push_back({tool->id, tool->name, ""});
                     }
                   },
                   [&](const StreamEvent::TextDelta& delta) {
                     in_open_block(delta.index);
                     made.text += delta.text;
                     ++made.text_pieces;
                   },
                   [&](const StreamEvent::ThinkingDelta& delta) { in_open_block(delta.index); },
                   [&](const StreamEvent::ToolInputDelta& delta) {
                     in_open_block(delta.index);
                     // Both lookups use at(), so input for a block that did not start as a tool
                     // throws instead of quietly adding an entry.
                     made.tool_calls.at(call_of_block.at(delta.index)).arguments += delta.text;
                   },
                   [&](const StreamEvent::BlockStop& stop) {
                     // Erasing gives 0 for a block that was never opened or has already stopped.
                     EXPECT_EQ(open.erase(stop.index), 1u) << stop.index;
                     closed.insert(stop.index);
                   },
                   [&](const StreamEvent::MessageEnd& end) {
                     ++ends;
                     EXPECT_TRUE(open.empty()) << "blocks left open at the end";
                     made.stop = testing_items::describe_stop(end.stop_reason);
                     made.usage = testing_items::describe_usage(end.usage);
                   },
               },
               item->value);
  }
  EXPECT_EQ(ends, 1u);
  return made;
}

std::vector<std::string> recorded_files() {
  std::vector<std::string> names;
  for (const fs::path& file : recorded::streams_in("openai-chat")) names.push_back(file.filename().string());
  return names;
}

class OpenAIRecordedStreamTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OpenAIRecordedStreamTest, AdapterHoldsWhatTheStreamHolds) {
  server().reset();
  const Holds holds = read_recorded(kOpenAIChat / GetParam());
  // Delivered in small pieces, so events are cut at every place a real network may cut them. The
  // request allows the answers as long as the recorded ones: a count past its limit is no count.
  server().enqueue({{"recorded", "openai-chat/" + GetParam()}, {"chunk_size", 97}});
  platform::CancellationToken token;
  auto opened = OpenAIProviderBuilder("key").base_url(server().url()).build()->chat_stream(
      ChatRequestBuilder("gpt-4o").max_tokens(4096).build(), token, platform::kNoDeadline);
  // This must be an ASSERT, because the stream is dereferenced on the next line.
  ASSERT_TRUE(opened) << opened.error().to_string();
  const Holds made = read_items(testing_items::drain_items(*opened->stream, token));

  EXPECT_EQ(made.text, holds.text);
  EXPECT_EQ(made.text_pieces, holds.text_pieces);
  // Comparing the two readings would also pass if both missed the refusal, so this recording is
  // held to its literal text.
  if (GetParam() == "refusal.sse") {
    EXPECT_EQ(made.text, "I'm sorry, I can't assist with that request.");
  }
  EXPECT_EQ(made.tool_calls, holds.tool_calls);
  EXPECT_EQ(made.stop, holds.stop);
  EXPECT_EQ(made.usage, holds.usage);
}

INSTANTIATE_TEST_SUITE_P(Recorded, OpenAIRecordedStreamTest, ::testing::ValuesIn(recorded_files()),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores here, so
                           // "a-b.sse" becomes "a_b". Files that differ only after the first dot
                           // would get the same name, which GoogleTest rejects.
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace vantor::openai
