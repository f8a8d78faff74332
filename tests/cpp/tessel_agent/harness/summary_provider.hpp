#pragma once
// A provider for the harness tests that streams from a scripted provider and answers one-shot
// chats (summary requests) from a queue of its own.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support.hpp"

namespace harness_test {

using tessel_loop::testing::Gate;

// Streams from a scripted provider; one-shot chats (the summary requests) answer from a queue.
class SummaryProvider final : public vantor::Provider {
 public:
  struct Answer {
    std::string text;
    bool hang = false;  // waits until the call's token is cancelled
  };

  SummaryProvider(std::vector<tessel_loop::testing::Reply> streams, std::vector<Answer> answers)
      : streams_(std::make_shared<ScriptedProvider>(std::move(streams))), answers_(answers.begin(), answers.end()) {}

  vantor::ProviderCapabilities capabilities() const override { return streams_->capabilities(); }

  std::expected<vantor::ChatResponse, vantor::LlmError> chat(const vantor::ChatRequest& request,
                                                             const platform::CancellationToken& token) const override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      chats_.push_back(request);
      if (answers_.empty()) return std::unexpected(vantor::LlmError::InvalidRequest{"no summary scripted"});
      answer = answers_.front();
      answers_.pop_front();
    }
    called.arrive();
    if (answer.hang) {
      (void)token.wait_until(platform::kNoDeadline);
      return std::unexpected(vantor::LlmError::NetworkError{
          platform::http::HttpError(platform::http::HttpError::Kind::Cancelled, "cancelled")});
    }
    return vantor::ChatResponse{.content = {vantor::ResponseContent::Text{answer.text}}};
  }

  std::expected<vantor::StreamHandle, vantor::LlmError> chat_stream(const vantor::ChatRequest& request,
                                                                    const platform::CancellationToken& token,
                                                                    platform::Deadline deadline) const override {
    return streams_->chat_stream(request, token, deadline);
  }

  std::vector<vantor::ChatRequest> chats() const {
    std::lock_guard lock(mutex_);
    return chats_;
  }
  const std::shared_ptr<ScriptedProvider>& streams() const { return streams_; }

  mutable Gate called;

 private:
  std::shared_ptr<ScriptedProvider> streams_;
  mutable std::mutex mutex_;
  mutable std::deque<Answer> answers_;
  mutable std::vector<vantor::ChatRequest> chats_;
};

}  // namespace harness_test
