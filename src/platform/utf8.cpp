#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform {

DecodedChar decode_utf8(std::string_view text, std::size_t position) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(position);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  unsigned char second_low = 0x80, second_high = 0xBF;  // the second byte's range depends on the lead
  char32_t code_point;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;  // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (position + i >= text.size()) return {0, i, false};
    unsigned char next = byte(position + i);
    unsigned char low = i == 1 ? second_low : 0x80;
    unsigned char high = i == 1 ? second_high : 0xBF;
    if (next < low || next > high) return {0, i, false};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, length, true};
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

namespace {

// Character by character, with runs of ASCII passed eight bytes at a time.
std::size_t first_invalid_scalar(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, most text, eight bytes at a time.
    if (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedChar decoded = decode_utf8(bytes, i);
    if (!decoded.valid) return i;
    i += decoded.length;
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// Whether bytes are well formed, 32 at a time: each byte's pair with the byte before it is looked
// up (by its high and low halves) in tables of the faults that pair can show, and where a
// continuation byte must follow a lead two or three places back is checked apart. A fraction of a
// cycle per byte against several for the character by character reading, which tells the fault's
// place when there is one.
namespace wide {
constexpr std::uint8_t kTooShort = 1 << 0;       // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;        // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;      // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;       // F4 90..BF, or F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;      // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;      // C0 or C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;   // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;      // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;       // two continuations: right only after a lead of 3 or 4
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;

// Each table twice, once for each 16-byte lane.
alignas(32) constexpr std::uint8_t kFirstHigh[32] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts,
    kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts,
    kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(32) constexpr std::uint8_t kFirstLow[32] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kLarge, kLarge,
    kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge,
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kLarge, kLarge,
    kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge};
constexpr std::uint8_t kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
constexpr std::uint8_t kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
constexpr std::uint8_t kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
alignas(32) constexpr std::uint8_t kSecondHigh[32] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kCont8, kCont9, kContAB,
    kContAB, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kCont8, kCont9, kContAB,
    kContAB, kTooShort, kTooShort, kTooShort, kTooShort};
// A block whose last bytes are above these ends inside a character.
alignas(32) constexpr std::uint8_t kIncompleteAbove[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const std::uint8_t* table) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(table));
}

// Adds to `error` the faults of `block`, given the block before it (`previous`) and whether that
// one ended inside a character.
[[gnu::target("avx2"), gnu::always_inline]] inline void check(__m256i& error, __m256i& previous,
                                                              __m256i& previous_incomplete, __m256i block) {
  if (_mm256_movemask_epi8(block) == 0) {
    // ASCII: right unless the block before ended inside a character.
    error = _mm256_or_si256(error, previous_incomplete);
  } else {
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    // The block's bytes one, two and three places back, the last bytes of the block before first.
    const __m256i joined = _mm256_permute2x128_si256(previous, block, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(block, joined, 15);
    const __m256i prev2 = _mm256_alignr_epi8(block, joined, 14);
    const __m256i prev3 = _mm256_alignr_epi8(block, joined, 13);
    const __m256i faults = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(load(kFirstHigh), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
                         _mm256_shuffle_epi8(load(kFirstLow), _mm256_and_si256(prev1, low_nibble))),
        _mm256_shuffle_epi8(load(kSecondHigh), _mm256_and_si256(_mm256_srli_epi16(block, 4), low_nibble)));
    // A lead of three bytes two places back, or of four three places back: this is a continuation.
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, faults));
  }
  previous_incomplete = _mm256_subs_epu8(block, load(kIncompleteAbove));
  previous = block;
}
}  // namespace wide

[[gnu::target("avx2")]] bool valid_utf8_avx2(const unsigned char* p, std::size_t size) {
  __m256i error = _mm256_setzero_si256();
  __m256i previous = _mm256_setzero_si256();
  __m256i previous_incomplete = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    wide::check(error, previous, previous_incomplete, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    if ((i & 1023) == 992 && !_mm256_testz_si256(error, error)) return false;
  }
  // The rest, padded with ASCII, then a block of ASCII that shows a character cut short at the end.
  alignas(32) unsigned char tail[32] = {};
  std::memcpy(tail, p + i, size - i);
  wide::check(error, previous, previous_incomplete, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  wide::check(error, previous, previous_incomplete, _mm256_setzero_si256());
  return _mm256_testz_si256(error, error) != 0;
}

// Looked up as the program loads, not by the first text checked: a child forked while another
// thread looked it up would wait for ever at its own first check.
// The processor's features are read first: the library's own constructor that reads them may run
// after this one.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

bool have_avx2() { return kHaveAvx2; }
#endif

}  // namespace

std::size_t first_invalid_utf8(std::string_view bytes) {
#if defined(__x86_64__)
  // Most text is well formed: the fast check says so; a fault's place is found the slow way.
  if (bytes.size() >= 64 && have_avx2() &&
      valid_utf8_avx2(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
    return std::string_view::npos;
  }
#endif
  return first_invalid_scalar(bytes);
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    DecodedChar decoded = decode_utf8(bytes, i);
    if (decoded.valid) {
      text.append(bytes.substr(i, decoded.length));
    } else {
      append_utf8(text, kReplacementCharacter);
    }
    i += decoded.length;
  }
  return text;
}

std::size_t utf8_lossy_source_length(std::string_view bytes, std::size_t text_length) {
  constexpr std::size_t kReplacementLength = 3;  // U+FFFD in UTF-8
  std::size_t made = 0;
  std::size_t i = 0;
  while (i < bytes.size() && made < text_length) {
    DecodedChar decoded = decode_utf8(bytes, i);
    made += decoded.valid ? decoded.length : kReplacementLength;
    i += decoded.length;
  }
  return i;
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_whitespace_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    DecodedChar decoded = decode_utf8(text, start);
    if (!decoded.valid || !is_whitespace(decoded.code_point)) break;
    start += decoded.length;
  }
  return text.substr(start);
}

std::string_view trim_whitespace_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    DecodedChar decoded = decode_utf8(text, start);
    if (!decoded.valid || start + decoded.length != end || !is_whitespace(decoded.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Back off over continuation bytes to the start of the character that crosses the limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view trim_whitespace(std::string_view text) { return trim_whitespace_end(trim_whitespace_start(text)); }

}  // namespace platform
