#include "platform/sse.hpp"

#include <charconv>
#include <cstring>

#include "platform/utf8.hpp"

namespace platform {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Index of the first byte that does not start a well-formed UTF-8 sequence, or npos. Runs of
// ASCII, nearly all of a stream, are passed eight bytes at a time.
std::size_t first_invalid_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < text.size();) {
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto decoded = decode_utf8(text, i);
    if (!decoded.valid) return i;
    i += decoded.length;
  }
  return std::string_view::npos;
}

// The end of the line that starts at `p`: its CR or LF, or `end` when the line goes on.
[[gnu::always_inline]] inline const char* line_end_in(const char* p, const char* end) {
  // A few bytes (a body fed in tiny pieces) are quicker to look at one by one.
  if (end - p < 16) {
    while (p < end && *p != '\n' && *p != '\r') ++p;
    return p;
  }
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* stop = lf != nullptr ? lf : end;
  const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
  return cr != nullptr ? cr : stop;
}

}  // namespace

std::string SseError::message() const {
  switch (kind_) {
    case Kind::InvalidUtf8:
      return "invalid UTF-8 in event stream at byte " + std::to_string(offset_);
    case Kind::TooLarge:
      return "event stream line or event exceeds the limit of " + std::to_string(limit_) + " bytes at byte " +
             std::to_string(offset_);
  }
  return {};
}

std::expected<void, SseError> SseParser::feed_chunk(std::string_view chunk, std::vector<SseEvent>& events) {
  if (failure_) return std::unexpected(*failure_);
  // A body fed in tiny pieces: a piece inside a line only extends it.
  if (chunk.size() < 8 && bom_done_ && !after_cr_ && line_.size() + chunk.size() <= max_event_bytes_ &&
      line_end_in(chunk.data(), chunk.data() + chunk.size()) == chunk.data() + chunk.size()) {
    line_.append(chunk);
    offset_ += chunk.size();
    return {};
  }
  // The mark is matched byte by byte since a chunk may end inside it; bytes that turn out not to
  // be the mark are parsed as ordinary input.
  while (!bom_done_ && !chunk.empty()) {
    if (chunk.front() == kByteOrderMark[bom_matched_]) {
      chunk.remove_prefix(1);
      if (++bom_matched_ == kByteOrderMark.size()) {
        bom_done_ = true;
        offset_ = line_offset_ = kByteOrderMark.size();
      }
    } else {
      bom_done_ = true;
      consume(kByteOrderMark.substr(0, bom_matched_), events);
    }
  }
  consume(chunk, events);
  byte_extends_line_ = bom_done_ && !after_cr_ && !failure_;
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::expected<void, SseError> SseParser::finish(std::vector<SseEvent>& events) {
  if (failure_) return std::unexpected(*failure_);
  if (!bom_done_) {
    bom_done_ = true;
    consume(kByteOrderMark.substr(0, bom_matched_), events);
  }
  byte_extends_line_ = false;
  if (!failure_ && !line_.empty()) end_line(line_, events);
  if (failure_) return std::unexpected(*failure_);
  if (has_data_) dispatch(events);
  return {};
}

// Whole lines inside the chunk are parsed where they lie; only a line cut by the chunk's end is
// copied, to be completed by the next chunk.
void SseParser::consume(std::string_view bytes, std::vector<SseEvent>& events) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end && !failure_) {
    if (after_cr_) {
      after_cr_ = false;
      if (*p == '\n') {
        ++p;
        line_offset_ = ++offset_;
        continue;
      }
    }
    const char* line_end = line_end_in(p, end);
    const auto length = static_cast<std::size_t>(line_end - p);
    if (!fits(line_.size(), length)) return;
    offset_ += length;
    if (line_end == end) {
      line_.append(p, length);
      return;
    }
    ++offset_;
    after_cr_ = *line_end == '\r';
    if (line_.empty()) {
      end_line(std::string_view(p, length), events);
    } else {
      line_.append(p, length);
      end_line(line_, events);
    }
    line_.clear();
    line_offset_ = offset_;
    p = line_end + 1;
  }
}

bool SseParser::fits(std::size_t held, std::size_t more) {
  if (held + more <= max_event_bytes_) return true;
  failure_ = SseError::too_large(line_offset_, max_event_bytes_);
  return false;
}

void SseParser::end_line(std::string_view line, std::vector<SseEvent>& events) {
  if (const auto bad = first_invalid_utf8(line); bad != std::string_view::npos) {
    failure_ = SseError::invalid_utf8(line_offset_ + bad);
    return;
  }
  if (line.empty()) {
    dispatch(events);
  } else if (line.front() != ':') {  // a line starting with ":" is a comment
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      field(line, {});
    } else {
      auto value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      field(line.substr(0, colon), value);
    }
  }
}

void SseParser::field(std::string_view name, std::string_view value) {
  if (name == "event") {
    event_.assign(value);
  } else if (name == "data") {
    if (!fits(data_.size(), value.size() + 1)) return;
    data_.reserve(data_.size() + value.size() + 1);  // one allocation for the usual single line
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (name == "retry") {
    std::uint64_t millis = 0;
    const auto* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, millis);
    // from_chars takes no sign, so only a run of digits that fits passes.
    if (!value.empty() && error == std::errc{} && stop == end) retry_ = millis;
  }
}

void SseParser::dispatch(std::vector<SseEvent>& events) {
  if (has_data_) {
    data_.pop_back();  // the "\n" after the last data line
    events.push_back(SseEvent{event_.empty() ? std::string("message") : std::move(event_), std::move(data_), last_id_,
                              retry_});
  }
  event_.clear();
  data_.clear();
  has_data_ = false;
  retry_.reset();
}

}  // namespace platform
