#pragma once
// The fast path shared by the JSON reader and writer over the bytes of a string: the bytes that
// may need attention are quotation marks, backslashes, control characters and non-ASCII bytes.
// And the one-letter escapes, shared by every reader of JSON strings.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {

#if defined(__SSE2__)
// One bit per byte of the sixteen, set where the byte may need attention.
inline unsigned special_byte_mask(__m128i bytes) {
  // A byte up to 0x1F is unchanged by an unsigned minimum with 0x1F; the mask also takes the
  // top bit of every byte, which marks the non-ASCII ones.
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                   _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes), bytes));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

inline constexpr std::uint64_t kEveryByteHigh = 0x8080808080808080ULL;

// The top bit of each of the eight bytes of `word` (in memory order from the lowest) that may
// need attention. Borrows only run upwards, so the lowest bit set always marks a true one; bytes
// above it may be marked falsely.
inline std::uint64_t special_bytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (word - kOnes * 0x20) | word) &
         kEveryByteHigh;
}

// The first byte from `p` on that may need attention in a JSON string, or a byte a little before
// it: plain bytes are passed sixteen or eight at a time. `end` when all are plain.
inline const char* skip_plain_string_bytes(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (special_byte_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) != 0) break;
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (special_bytes(word) != 0) break;
    p += 8;
  }
  return p;
}

// What a backslash and `letter` stand for in a JSON string, for the eight one-letter escapes; -1
// for any other letter ('u' included: four hexadecimal digits follow it).
inline int short_escape_value(char32_t letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

}  // namespace platform::json
