#pragma once
// The fast path shared by the JSON reader and writer over the bytes of a string.

#include <cstdint>
#include <cstring>

namespace platform::json {

// The first byte from `p` on that may need attention in a JSON string (a quotation mark,
// backslash, control character or non-ASCII byte), or a byte a little before it: plain bytes are
// passed eight at a time. `end` when all are plain.
inline const char* skip_plain_string_bytes(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (word - kOnes * 0x20) | word;
    if ((special & kHighs) != 0) break;
    p += 8;
  }
  return p;
}

}  // namespace platform::json
