#pragma once
// Server-sent-events parser: fed with the chunks of an HTTP body as they arrive, it yields the
// events of the event-stream format (fields "event", "data", "id", "retry"; comment lines; LF,
// CRLF and CR line ends; a leading byte-order mark skipped).
//
// Every byte is looked at a bounded number of times whatever the chunking, so a body fed one
// byte at a time costs the same as one fed whole. A UTF-8 character may be split across chunks;
// a byte sequence that is not UTF-8 fails the stream.
//
// End of body: a final line without a line end, and an event without the closing blank line,
// are completed and dispatched by `finish`. Services end their streams that way, and dropping
// the last event (usually the one that says the answer is complete) would report a finished
// answer as cut off.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SseEvent {
  // The "event" field of the event's block, or "message" when the block has none.
  std::string event;
  // The "data" lines of the block joined with "\n".
  std::string data;
  // The last event id seen so far in the stream (ids persist from one event to the next).
  std::string id;
  // The "retry" field of the block, when it held only digits.
  std::optional<std::uint64_t> retry;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The most bytes one line, and the data of one event, may hold: a stream that never sends a line
// end (or never ends its event) must not grow memory without bound.
inline constexpr std::size_t kMaxSseEventBytes = std::size_t{16} << 20;

class SseError {
 public:
  enum class Kind : std::uint8_t { InvalidUtf8, TooLarge };

  static SseError invalid_utf8(std::uint64_t offset) { return SseError(Kind::InvalidUtf8, offset, 0); }
  static SseError too_large(std::uint64_t offset, std::size_t limit) { return SseError(Kind::TooLarge, offset, limit); }

  Kind kind() const { return kind_; }
  // Byte offset in the body where the failure starts: the bad byte, or the line that went over
  // the limit.
  std::uint64_t offset() const { return offset_; }
  // "invalid UTF-8 in event stream at byte {}", or "event stream line or event exceeds the limit of
  // {} bytes at byte {}"
  std::string message() const;

 private:
  SseError(Kind kind, std::uint64_t offset, std::size_t limit) : kind_(kind), offset_(offset), limit_(limit) {}
  Kind kind_;
  std::uint64_t offset_;
  std::size_t limit_;
};

class SseParser {
 public:
  // A line longer than this grows by a leap while it is held, and its room is let go once it ends;
  // data that long becomes the event's data where it lies.
  static constexpr std::size_t kLargeLine = std::size_t{16} << 20;

  explicit SseParser(std::size_t max_event_bytes = kMaxSseEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Parses the next chunk and appends each completed event to `events`. After a failure every
  // further call reports the same failure.
  std::expected<void, SseError> feed(std::string_view chunk, std::vector<SseEvent>& events) {
    // A body fed byte by byte: a byte inside a line only extends it, with no call.
    if (chunk.size() == 1 && byte_extends_line_ && chunk[0] != '\n' && chunk[0] != '\r' &&
        line_.size() < max_event_bytes_) {
      line_.push_back(chunk[0]);
      ++offset_;
      return {};
    }
    return feed_chunk(chunk, events);
  }
  // The body has ended: completes a pending line and event (see above).
  std::expected<void, SseError> finish(std::vector<SseEvent>& events);

 private:
  std::expected<void, SseError> feed_chunk(std::string_view chunk, std::vector<SseEvent>& events);
  void consume(std::string_view bytes, std::vector<SseEvent>& events);
  // Appends to the line cut by a chunk's end.
  void hold(const char* p, std::size_t length);
  // `held`: the buffer the line lies in when it was put together from several chunks.
  // `ascii`: how many of its first bytes are known to be ASCII.
  void end_line(std::string_view line, std::vector<SseEvent>& events, std::string* held = nullptr, std::size_t ascii = 0);
  void field(std::string_view name, std::string_view value, std::string* held);
  void dispatch(std::vector<SseEvent>& events);

  bool fits(std::size_t held, std::size_t more);  // fails the stream when over the limit

  std::size_t max_event_bytes_;
  std::string line_;
  std::uint64_t line_offset_ = 0;  // body offset of the first byte of `line_`
  std::uint64_t offset_ = 0;       // body offset of the next byte fed
  bool after_cr_ = false;          // a CR ended the last line; an LF right after it belongs to it
  std::size_t bom_matched_ = 0;    // bytes of a leading byte-order mark matched so far
  bool bom_done_ = false;

  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;

  std::optional<SseError> failure_;
  // The mark is done, no CR waits for its LF and nothing failed: one more byte of a line only
  // extends it. Set again after each chunk parsed.
  bool byte_extends_line_ = false;
};

}  // namespace platform
