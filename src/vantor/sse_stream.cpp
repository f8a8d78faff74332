#include "vantor/sse_stream.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "vantor/http_exchange.hpp"

namespace vantor {
namespace {

class SseItemStream final : public EventStream {
 public:
  SseItemStream(platform::http::Response response, std::unique_ptr<SseEventHandler> handler,
                std::string_view log_target, std::uint32_t answer_limit)
      : response_(std::move(response)), handler_(std::move(handler)), log_target_(log_target),
        answer_limit_(answer_limit) {}

  std::optional<StreamItem> next(const platform::CancellationToken& token) override {
    while (ready_.empty() && !body_over_) read_more(token);
    if (!ready_.empty()) {
      StreamItem item = std::move(ready_.front());
      ready_.pop_front();
      if (item) {
        if (auto* end = std::get_if<StreamEvent::MessageEnd>(&item->value)) {
          cells_.done = true;
          // A count past the limit (a running total, a misread figure) is no count; the reasoning
          // counted within it goes with it.
          if (answer_limit_ > 0 && end->usage.output_tokens > answer_limit_) {
            end->usage.output_tokens = 0;
            end->usage.reasoning_tokens = 0;
          }
        }
      }
      // The service's error events and the reader's errors quote what the service sent.
      if (!item) return std::unexpected(without_secrets(std::move(item.error()), response_));
      return item;
    }
    if (end_checked_) return std::nullopt;
    end_checked_ = true;
    if (cells_.done) return std::nullopt;
    return std::unexpected(cells_.incomplete());
  }

 private:
  // Feeds the next piece of the body to the event parser and hands on the events it completes.
  void read_more(const platform::CancellationToken& token) {
    auto chunk = response_.next_chunk(token);
    if (!chunk) {
      // The caller gave up on the answer: nothing broke, so nothing is worth a warning.
      const bool cancelled = chunk.error().kind() == platform::http::HttpError::Kind::Cancelled;
      broken_off(cancelled ? std::nullopt : std::optional<std::string>(chunk.error().message()));
      return;
    }
    std::vector<platform::SseEvent> events;
    std::expected<void, platform::SseError> parsed;
    if (*chunk) {
      parsed = sse_.feed(**chunk, events);
    } else {
      body_over_ = true;
      parsed = sse_.finish(events);
    }
    // Events completed before a malformed part come first, in body order.
    for (const platform::SseEvent& event : events) {
      ++cells_.chunks;
      handler_->on_event(event, cells_, ready_);
    }
    if (!parsed) broken_off(parsed.error().message());
  }

  // Reported once; the end check then stays silent. Logged with the failure's text, when there was
  // a failure and not a cancellation.
  void broken_off(const std::optional<std::string>& error_text) {
    body_over_ = true;
    if (error_text) {
      KORVO_LOG_WARN(log_target_, "SSE stream errored mid-flight; reporting StreamIncomplete",
                     {"error", platform::log::ErrorText{*error_text}}, {"received_chunks", cells_.chunks});
    }
    ready_.emplace_back(std::unexpected(cells_.incomplete()));
    cells_.done = true;
  }

  platform::http::Response response_;
  std::unique_ptr<SseEventHandler> handler_;
  std::string_view log_target_;
  std::uint32_t answer_limit_;
  platform::SseParser sse_;
  StreamCells cells_;
  std::deque<StreamItem> ready_;
  bool body_over_ = false;    // no more events will come from the body
  bool end_checked_ = false;  // the end check has run; only the end follows
};

}  // namespace

LlmError reported_in_stream(std::string code, std::string message) {
  LlmError error = code == "overloaded_error" ? LlmError(LlmError::ServerOverloaded{std::nullopt, message})
                   : code == "rate_limit_error" ? LlmError(LlmError::RateLimited{std::nullopt, message})
                                                : LlmError(LlmError::ProviderError{std::move(code), message});
  error.service_message = std::move(message);
  return error;
}

std::unique_ptr<EventStream> sse_event_stream(platform::http::Response response,
                                              std::unique_ptr<SseEventHandler> handler, std::string_view log_target,
                                              std::uint32_t answer_limit) {
  return std::make_unique<SseItemStream>(std::move(response), std::move(handler), log_target, answer_limit);
}

}  // namespace vantor
