#include "platform/sse.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/utf8.hpp"

namespace platform {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The end of the line that starts at `p` (its CR or LF, or `end` when the line goes on), and the
// first byte in the line outside ASCII (the line's end when there is none): the one pass over the
// line that finds its end also tells how much of it is ASCII, which needs no UTF-8 check.
struct LineScan {
  const char* end;
  const char* wide;
};

[[gnu::always_inline]] inline LineScan scan_line(const char* p, const char* end) {
  const char* wide = nullptr;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto breaks = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr))));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (breaks != 0) {
      const char* line_end = p + std::countr_zero(breaks);
      if (wide == nullptr && high != 0 && p + std::countr_zero(high) < line_end) wide = p + std::countr_zero(high);
      return {line_end, wide != nullptr ? wide : line_end};
    }
    if (wide == nullptr && high != 0) wide = p + std::countr_zero(high);
  }
#endif
  for (; p < end && *p != '\n' && *p != '\r'; ++p) {
    if (wide == nullptr && static_cast<unsigned char>(*p) >= 0x80) wide = p;
  }
  return {p, wide != nullptr ? wide : p};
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
      scan_line(chunk.data(), chunk.data() + chunk.size()).end == chunk.data() + chunk.size()) {
    hold(chunk.data(), chunk.size());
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
    const auto [line_end, wide] = scan_line(p, end);
    const auto length = static_cast<std::size_t>(line_end - p);
    if (!fits(line_.size(), length)) return;
    offset_ += length;
    if (line_end == end) {
      hold(p, length);
      return;
    }
    ++offset_;
    after_cr_ = *line_end == '\r';
    if (line_.empty()) {
      end_line(std::string_view(p, length), events, nullptr, static_cast<std::size_t>(wide - p));
    } else {
      hold(p, length);
      end_line(line_, events, &line_);
    }
    if (line_.capacity() > kLargeLine) {
      line_ = std::string();  // what a long line took goes back
    } else {
      line_.clear();
    }
    line_offset_ = offset_;
    p = line_end + 1;
  }
}

void SseParser::hold(const char* p, std::size_t length) {
  // Past 16 MB, room for 64 MB at once: storage that large is new memory from the system each time
  // (first mapped page by page as it is written), and growing step by step would copy the line into
  // it again at each step; what is never written costs only address space.
  constexpr std::size_t kLeap = std::size_t{64} << 20;
  const std::size_t needed = line_.size() + length;
  if (needed > line_.capacity() && needed > kLargeLine) {
    try {
      line_.reserve(std::max(needed, std::max(kLeap, 2 * line_.capacity())));
    } catch (const std::bad_alloc&) {
      // Short of address space: the usual growth.
    }
  }
  line_.append(p, length);
}

bool SseParser::fits(std::size_t held, std::size_t more) {
  if (held + more <= max_event_bytes_) return true;
  failure_ = SseError::too_large(line_offset_, max_event_bytes_);
  return false;
}

void SseParser::end_line(std::string_view line, std::vector<SseEvent>& events, std::string* held, std::size_t ascii) {
  if (const auto bad = first_invalid_utf8(line.substr(ascii)); bad != std::string_view::npos) {
    failure_ = SseError::invalid_utf8(line_offset_ + ascii + bad);
    return;
  }
  if (line.empty()) {
    dispatch(events);
  } else if (line.front() != ':') {  // a line starting with ":" is a comment
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      field(line, {}, held);
    } else {
      auto value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      field(line.substr(0, colon), value, held);
    }
  }
}

void SseParser::field(std::string_view name, std::string_view value, std::string* held) {
  if (name == "event") {
    event_.assign(value);
  } else if (name == "data") {
    if (!fits(data_.size(), value.size() + 1)) return;
    if (held != nullptr && !has_data_ && value.size() > kLargeLine) {
      // A long line held in the parser's buffer becomes the event's data where it lies: a copy
      // would be written into new memory from the system, which is first mapped page by page.
      const auto start = static_cast<std::size_t>(value.data() - held->data());
      data_.clear();
      data_.swap(*held);
      data_.erase(0, start);
      data_.push_back('\n');  // in the room the field's name left
      has_data_ = true;
      return;
    }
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
