#pragma once
// The body pump both adapters stream through: the response body is read as the caller pulls
// items, cut into server-sent events, and each event handed to the adapter's handler, which turns
// it into items. What is common to both services is done here:
//
// - every event is counted before its handler sees it;
// - every MessageEnd that passes out of the stream marks the answer done; an output count in it
//   above the request's answer limit is no count (0), as no answer can pass that limit;
// - a body that breaks off (transport failure, read time-out, cancellation, bytes that are not
//   UTF-8) is reported as one StreamIncomplete with the count and the last finish reason, and the
//   answer is then done; every break but a cancellation by the caller's token is also logged as a
//   warning under the adapter's target;
// - when the body has ended and the answer is not done, one StreamIncomplete is the last item;
// - no error item shows the request's secrets (what the service sent may echo them).
//
//   class MyHandler final : public vantor::SseEventHandler { ... };
//   handle.stream = vantor::sse_event_stream(std::move(response), std::make_unique<MyHandler>(), "my::target");

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/sse.hpp"
#include "vantor/provider.hpp"

namespace vantor {

// What the pieces of one stream share. The stream is pulled by one caller at a time, so no lock.
struct StreamCells {
  std::uint32_t chunks = 0;  // events received, every kind counted
  bool done = false;         // a MessageEnd has passed, or an end error was reported
  // The last finish reason the service sent, as StreamIncomplete reports it.
  std::optional<std::string> finish_reason;

  LlmError incomplete() const { return LlmError::StreamIncomplete{chunks, finish_reason}; }
};

class SseEventHandler {
 public:
  virtual ~SseEventHandler() = default;
  // One event of the body, already counted; its items are appended to `items` in order.
  virtual void on_event(const platform::SseEvent& event, StreamCells& cells, std::deque<StreamItem>& items) = 0;
};

// The error a service reports inside a stream (an error event or object in place of the answer's
// next piece), from its type or code and its message: overloaded and rate limited as those, any
// other as a ProviderError; its words are kept as the service's own.
LlmError reported_in_stream(std::string code, std::string message);

// The stream owns the response and reads its body as the caller pulls items. `log_target` must
// outlive the stream (a literal). `answer_limit` is the max_tokens the request asked for (0: none).
std::unique_ptr<EventStream> sse_event_stream(platform::http::Response response,
                                              std::unique_ptr<SseEventHandler> handler, std::string_view log_target,
                                              std::uint32_t answer_limit = 0);

}  // namespace vantor
