#pragma once
// Readable forms of stream items, and the one fake LLM server of the test program, for the tests
// of both adapters.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/overloaded.hpp"
#include "support/fake_llm.hpp"
#include "vantor/provider.hpp"

namespace vantor::testing_items {

// One server for the whole test program; every test starts with `reset()`.
inline fake_llm::Server& server() {
  static fake_llm::Server instance;
  return instance;
}

// The values of a header of a request the server recorded, its name matched without regard to case.
inline std::vector<std::string> header_values(const nlohmann::json& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& pair : request["headers"]) {
    std::string key = pair[0];
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) values.push_back(pair[1]);
  }
  return values;
}

inline std::string describe_stop(const StopReason& reason) {
  return std::visit(platform::Overloaded{
                        [](const StopReason::EndTurn&) { return std::string("EndTurn"); },
                        [](const StopReason::MaxTokens&) { return std::string("MaxTokens"); },
                        [](const StopReason::StopSequence&) { return std::string("StopSequence"); },
                        [](const StopReason::ToolUse&) { return std::string("ToolUse"); },
                        [](const StopReason::ContentFilter&) { return std::string("ContentFilter"); },
                        [](const StopReason::Other& other) { return "Other(" + other.text + ")"; },
                    },
                    reason.value);
}

// input/output/cache read/cache creation/reasoning
inline std::string describe_usage(const Usage& usage) {
  return std::to_string(usage.input_tokens) + "/" + std::to_string(usage.output_tokens) + "/" +
         std::to_string(usage.cache_read_tokens) + "/" + std::to_string(usage.cache_creation_tokens) + "/" +
         std::to_string(usage.reasoning_tokens);
}

// "BlockStart 0 ToolUse(id, name)", "TextDelta 0 Hel", "BlockStop 1 sig-2", "MessageEnd EndTurn
// 11/6/0/0/0", or "error: " and the error's display text.
inline std::string describe(const StreamItem& item) {
  if (!item) return "error: " + item.error().to_string();
  using E = StreamEvent;
  return std::visit(
      platform::Overloaded{
          [](const E::BlockStart& start) {
            const std::string kind = std::visit(platform::Overloaded{
                                                    [](const ContentKind::Text&) { return std::string("Text"); },
                                                    [](const ContentKind::Thinking&) { return std::string("Thinking"); },
                                                    [](const ContentKind::ToolUse& tool) {
                                                      return "ToolUse(" + tool.id + ", " + tool.name + ")";
                                                    },
                                                    [](const ContentKind::RedactedThinking& redacted) {
                                                      return "RedactedThinking(" + redacted.data + ")";
                                                    },
                                                },
                                                start.kind.value);
            return "BlockStart " + std::to_string(start.index) + " " + kind;
          },
          [](const E::TextDelta& delta) { return "TextDelta " + std::to_string(delta.index) + " " + delta.text; },
          [](const E::ThinkingDelta& delta) {
            return "ThinkingDelta " + std::to_string(delta.index) + " " + delta.text;
          },
          [](const E::ToolInputDelta& delta) {
            return "ToolInputDelta " + std::to_string(delta.index) + " " + delta.text;
          },
          [](const E::BlockStop& stop) {
            return "BlockStop " + std::to_string(stop.index) + (stop.signature ? " " + *stop.signature : "");
          },
          [](const E::MessageEnd& end) {
            return "MessageEnd " + describe_stop(end.stop_reason) + " " + describe_usage(end.usage);
          },
      },
      item->value);
}

// Every item up to the end; the end must stay the end.
inline std::vector<StreamItem> drain_items(EventStream& stream,
                                           const platform::CancellationToken& token = platform::CancellationToken()) {
  std::vector<StreamItem> items;
  while (auto item = stream.next(token)) items.push_back(std::move(*item));
  EXPECT_FALSE(stream.next(token).has_value()) << "an item after the end";
  return items;
}

// The same, described.
inline std::vector<std::string> drain(EventStream& stream,
                                      const platform::CancellationToken& token = platform::CancellationToken()) {
  std::vector<std::string> described;
  for (const StreamItem& item : drain_items(stream, token)) described.push_back(describe(item));
  return described;
}

// Makes one one-shot call, then one streamed call read to its end, the server answering each from
// its queue, and gives the requests the server recorded: the one-shot call's first.
inline nlohmann::json requests_of_both_calls(const Provider& provider, const ChatRequest& request) {
  platform::CancellationToken token;
  auto answer = provider.chat(request, token);
  EXPECT_TRUE(answer) << answer.error().to_string();
  auto opened = provider.chat_stream(request, token, platform::kNoDeadline);
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (opened) drain(*opened->stream, token);
  return server().requests();
}

}  // namespace vantor::testing_items
