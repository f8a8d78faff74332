#pragma once
// An in-memory provider whose `chat_stream` answers from a queue of scripted replies, recording
// every request, and helpers that build the stream items of common answers.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "scripted_tool.hpp"
#include "vantor/provider.hpp"

namespace tessel_loop::testing {

struct Reply {
  // The opening fails with this.
  std::optional<vantor::LlmError> failure;
  // Otherwise the stream yields these, then ends.
  std::vector<vantor::StreamItem> items;
  // The opening waits for its token or its deadline (and then fails with Timeout).
  bool hang = false;
};

class ScriptedProvider final : public vantor::Provider {
 public:
  ScriptedProvider() = default;
  explicit ScriptedProvider(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {}

  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }

  std::vector<vantor::ChatRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  vantor::ProviderCapabilities capabilities() const override { return reported_capabilities; }

  std::expected<vantor::ChatResponse, vantor::LlmError> chat(const vantor::ChatRequest&,
                                                             const platform::CancellationToken&) const override {
    return std::unexpected(vantor::LlmError::InvalidRequest{"not scripted"});
  }

  std::expected<vantor::StreamHandle, vantor::LlmError> chat_stream(const vantor::ChatRequest& request,
                                                                    const platform::CancellationToken& token,
                                                                    platform::Deadline open_deadline) const override {
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    called.arrive();
    if (!reply) return std::unexpected(vantor::LlmError::InvalidRequest{"no scripted reply"});
    if (reply->hang) {
      if (token.wait_until(open_deadline) == platform::WaitResult::Cancelled) {
        abandoned.arrive();
        return std::unexpected(vantor::LlmError::NetworkError{
            platform::http::HttpError(platform::http::HttpError::Kind::Cancelled, "cancelled")});
      }
      return std::unexpected(vantor::LlmError::Timeout{});
    }
    if (reply->failure) return std::unexpected(std::move(*reply->failure));
    return vantor::StreamHandle{.model = request.model,
                                .stream = std::make_unique<ItemStream>(std::move(reply->items)),
                                .status = 200,
                                .latency_ms = 7};
  }

  // What `capabilities` reports: the Anthropic record unless a test sets another.
  vantor::ProviderCapabilities reported_capabilities = vantor::kAnthropicCapabilities;
  // Each `chat_stream` call arrives here; each hanging call given up through its token, there.
  mutable Gate called;
  mutable Gate abandoned;

 private:
  class ItemStream final : public vantor::EventStream {
   public:
    explicit ItemStream(std::vector<vantor::StreamItem> items) : items_(items.begin(), items.end()) {}
    std::optional<vantor::StreamItem> next(const platform::CancellationToken&) override {
      if (items_.empty()) return std::nullopt;
      auto item = std::move(items_.front());
      items_.pop_front();
      return item;
    }

   private:
    std::deque<vantor::StreamItem> items_;
  };

  mutable std::mutex mutex_;
  mutable std::deque<Reply> replies_;
  mutable std::vector<vantor::ChatRequest> requests_;
};

inline vantor::StreamItem message_end(vantor::StopReason reason) {
  return vantor::StreamEvent::MessageEnd{std::move(reason), vantor::Usage{.input_tokens = 10, .output_tokens = 5}};
}

// A text answer in one block, stopping for `reason`.
inline Reply text_reply(std::string text, vantor::StopReason reason = vantor::StopReason::EndTurn{}) {
  return Reply{.items = {vantor::StreamEvent::BlockStart{0, vantor::ContentKind::Text{}},
                         vantor::StreamEvent::TextDelta{0, std::move(text)}, vantor::StreamEvent::BlockStop{0, {}},
                         message_end(std::move(reason))}};
}

struct Call {
  std::string id;
  std::string name;
  platform::json::Value args = platform::json::Value::object();
};

// An answer that calls the tools in order and stops for tool use.
inline Reply tool_reply(const std::vector<Call>& calls) {
  Reply reply;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    reply.items.push_back(vantor::StreamEvent::BlockStart{index, vantor::ContentKind::ToolUse{calls[index].id, calls[index].name}});
    reply.items.push_back(vantor::StreamEvent::ToolInputDelta{index, calls[index].args.dump()});
    reply.items.push_back(vantor::StreamEvent::BlockStop{index, {}});
  }
  reply.items.push_back(message_end(vantor::StopReason::ToolUse{}));
  return reply;
}

inline Reply failure(vantor::LlmError error) { return Reply{.failure = std::move(error)}; }

}  // namespace tessel_loop::testing
