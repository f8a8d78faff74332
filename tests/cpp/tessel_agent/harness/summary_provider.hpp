/*
 * Sorts each chat_stream call by the request's first message: one that opens with the
 * summarization system prompt takes the front of the answer queue, and other requests go on to the
 * scripted provider. A summary call is first recorded, then given its answer, then counted at the
 * gate, and only after that does it reply or hang. A test that waits on the gate therefore finds
 * the request already in chats(). One mutex covers both the queue and the record.
 */
#pragma once
// A provider for the harness tests that streams turns from a scripted provider and summary
// requests (known by their system prompt) from a queue of its own.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support.hpp"

namespace harness_test {

using tessel_loop::testing::Gate;

// Streams turns from a scripted provider; the summary requests answer from a queue.
class SummaryProvider final : public vantor::Provider {
 public:
  struct Answer {
    std::string text;
    bool hang = false;  // waits until the call's token is cancelled
  };

  SummaryProvider(std::vector<tessel_loop::testing::Reply> streams, std::vector<Answer> answers)
      : streams_(std::make_shared<ScriptedProvider>(std::move(streams))), answers_(answers.begin(), answers.end()) {}

  vantor::ProviderCapabilities capabilities() const override { return streams_->capabilities(); }

  std::expected<vantor::ChatResponse, vantor::LlmError> chat(const vantor::ChatRequest&,
                                                             const platform::CancellationToken&) const override {
    return std::unexpected(vantor::LlmError::InvalidRequest{"summaries are streamed"});
  }

  std::expected<vantor::StreamHandle, vantor::LlmError> chat_stream(const vantor::ChatRequest& request,
                                                                    const platform::CancellationToken& token,
                                                                    platform::Deadline deadline) const override {
    if (!is_summary(request)) return streams_->chat_stream(request, token, deadline);
    // Copied out of the queue, so the reply or the wait below needs no lock.
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      chats_.push_back(request);
      // A request that finds the queue empty is still in the record, but it fails before it
      // reaches the gate.
      if (answers_.empty()) return std::unexpected(vantor::LlmError::InvalidRequest{"no summary scripted"});
      answer = answers_.front();
      answers_.pop_front();
    }
    // Outside the lock, since a hanging answer would otherwise block chats() and later summaries
    // until its token is cancelled.
    called.arrive();
    if (answer.hang) {
      (void)token.wait_until(platform::kNoDeadline);
      return std::unexpected(vantor::LlmError::NetworkError{
          platform::http::HttpError(platform::http::HttpError::Kind::Cancelled, "cancelled")});
    }
    // Built afresh for one reply, so a summary uses up none of the turns scripted in streams_.
    ScriptedProvider summary({tessel_loop::testing::text_reply(answer.text)});
    return summary.chat_stream(request, token, deadline);
  }

  // The summary requests, in order.
  std::vector<vantor::ChatRequest> chats() const {
    std::lock_guard lock(mutex_);
    return chats_;
  }
  const std::shared_ptr<ScriptedProvider>& streams() const { return streams_; }

  mutable Gate called;

 private:
  static bool is_summary(const vantor::ChatRequest& request) {
    if (request.messages.empty()) return false;
    // get_if gives null when the first message is not a system one, and the request then counts as
    // a turn.
    const auto* system = std::get_if<vantor::Message::System>(&request.messages.front().value);
    return system != nullptr && system->text.starts_with("You are a context summarization assistant");
  }

  std::shared_ptr<ScriptedProvider> streams_;
  mutable std::mutex mutex_;
  mutable std::deque<Answer> answers_;
  mutable std::vector<vantor::ChatRequest> chats_;
};

}  // namespace harness_test
