#pragma once
// The face every model backend shows the rest of the system: one-shot and streaming chat over the
// provider-neutral records. A provider is shared by every harness, sub-agent and workflow step
// given it and called from any thread at once; it is read-only once built. Providers never retry;
// they classify failures into `LlmError` and leave retrying to the caller.
//
//   auto handle = provider->chat_stream(request, token, platform::kNoDeadline);
//   if (!handle) return handle.error();
//   while (auto item = handle->stream->next(token)) {
//     if (!*item) { ... item->error() ... ; continue; }   // an error does not end the stream
//     ... (*item)->value ...                              // a StreamEvent
//   }

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancellation.hpp"
#include "vantor/error.hpp"
#include "vantor/types/capabilities.hpp"
#include "vantor/types/request.hpp"
#include "vantor/types/response.hpp"

namespace vantor {

// One item of a streamed answer: an event, or an error (which does not end the stream).
using StreamItem = std::expected<StreamEvent, LlmError>;

// The items of one streamed answer, pulled by the one caller that owns them; may be moved to
// another thread. Items follow the order of the wire events. When the body ends before a
// MessageEnd has passed, the last item is a StreamIncomplete error, so a caller that reads to the
// end sees a MessageEnd, an error, or both.
class EventStream {
 public:
  virtual ~EventStream() = default;

  // Blocks until the next item has arrived; nullopt is the end, and every call after it returns
  // nullopt too. A cancelled `token` ends the wait at once: the stream then reports the body as
  // broken off, as it does for any transport failure.
  virtual std::optional<StreamItem> next(const platform::CancellationToken& token) = 0;
};

// An opened stream: the response head has arrived and was accepted; the body is read as the caller
// pulls `stream`.
struct StreamHandle {
  std::string extra;  // left empty by both adapters; nothing reads it
  std::string model;  // the model name that went into the wire request
  std::unique_ptr<EventStream> stream;
  std::optional<std::uint16_t> status;  // the response's HTTP status
  // Whole milliseconds from just before the request was sent until its status and headers arrived.
  std::uint64_t latency_ms = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Fixed when the provider is built.
  virtual ProviderCapabilities capabilities() const = 0;

  // One request, one whole answer. Cancelling `token` abandons the call: it returns at once with a
  // NetworkError whose HTTP error is of kind Cancelled.
  virtual std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                                     const platform::CancellationToken& token) const = 0;

  // Returns once the response's status and headers have arrived and were accepted. Cancelling
  // `token` abandons the opening as `chat` does. When `open_deadline` passes before the head has
  // arrived, the opening gives up with Timeout; a caller with a deadline of its own tells that
  // apart from the HTTP client's time-out by its clock. The deadline does not bound the body.
  virtual std::expected<StreamHandle, LlmError> chat_stream(const ChatRequest& request,
                                                            const platform::CancellationToken& token,
                                                            platform::Deadline open_deadline) const = 0;
};

}  // namespace vantor
