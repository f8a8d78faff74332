#pragma once
// UTF-8 text helpers: validation, decoding with replacement of invalid sequences, and trimming of
// white space as Unicode defines it.
//
//   std::string shown = platform::utf8_lossy(bytes_from_a_pipe);   // invalid bytes -> U+FFFD
//   std::string_view name = platform::trim_whitespace("\u3000 read \n");  // "read"

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedChar {
  char32_t code_point;  // valid only when `valid`
  std::size_t length;   // bytes consumed: the sequence, or the longest invalid prefix (at least 1)
  bool valid;
};

// Decodes the character that starts at byte `position` (< text.size()). An invalid sequence
// consumes its longest prefix that could still have begun a valid one, so each maximal invalid
// part becomes one replacement character.
DecodedChar decode_utf8(std::string_view text, std::size_t position);

void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view bytes);

// Index of the first byte that does not start a well-formed UTF-8 sequence (the lead of a sequence
// cut short or broken), or npos when all of `bytes` is well formed.
std::size_t first_invalid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// How many bytes of `bytes` make the first `text_length` bytes of `utf8_lossy(bytes)` (a length
// that ends between two of its characters; at or past its end, all of `bytes`).
std::size_t utf8_lossy_source_length(std::string_view bytes, std::size_t text_length);

// The longest start of `text` of at most `max_bytes` bytes that splits no character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Unicode's White_Space property.
bool is_whitespace(char32_t code_point);

// Without leading and trailing white space (Unicode). Invalid bytes count as non-space.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_whitespace_start(std::string_view text);
std::string_view trim_whitespace_end(std::string_view text);

}  // namespace platform
