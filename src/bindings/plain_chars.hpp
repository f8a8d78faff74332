#pragma once
// Runs of a str's characters that stand for themselves in JSON text, found a block at a time: the
// fast reader and writer of JSON text share the scan.

#include <pybind11/pybind11.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/plain_bytes.hpp"

namespace bindings {

// The first character of a str's characters from `from` on that may need attention in JSON text (a
// quotation mark, a backslash, a control character or a surrogate), or one a little before it:
// plain characters are passed a block at a time.
template <class Source>
const Source* skip_plain_blocks(const Source* from, const Source* to) {
  if constexpr (sizeof(Source) == 1) {
    // Stops at non-ASCII characters too, which the loop after it then passes one by one.
    return reinterpret_cast<const Source*>(platform::json::skip_plain_string_bytes(
        reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(to)));
  }
#if defined(__SSE2__)
  if constexpr (sizeof(Source) == 2) {
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    const __m128i zero = _mm_setzero_si128();
    const __m128i control = _mm_set1_epi16(0x1F);
    const __m128i surrogate_bits = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    while (to - from >= 8) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      // A character up to 0x1F saturates to zero when 0x1F is taken from it.
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi16(chars, quote), _mm_cmpeq_epi16(chars, backslash)),
          _mm_or_si128(_mm_cmpeq_epi16(_mm_subs_epu16(chars, control), zero),
                       _mm_cmpeq_epi16(_mm_and_si128(chars, surrogate_bits), surrogate)));
      if (_mm_movemask_epi8(special) != 0) break;
      from += 8;
    }
  }
#endif
  static_cast<void>(to);
  return from;
}

}  // namespace bindings
