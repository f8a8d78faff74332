#pragma once
// UUIDs (RFC 9562): random version 4, time-ordered version 7, the lower-case hyphenated text
// form and a parser for the four usual text forms.
//
//   platform::Uuid id = platform::Uuid::v7();      // strictly greater than every earlier v7 id
//   std::string text = id.to_string();             // "0190f5d2-6c3b-7a4e-9f1c-2b3d4e5f6a7b"
//   auto back = platform::Uuid::parse(text);       // std::expected<Uuid, std::string>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};  // big-endian, as the text form reads

  // A random UUID of version 4.
  static Uuid v4();

  // A UUID of version 7 from the system clock (milliseconds), a 42-bit counter and random bits.
  // Ids made in one process are strictly increasing in the order they are made, also within one
  // millisecond and across a clock that steps back. Safe to call from any thread.
  static Uuid v7();

  // Reads 32 hexadecimal digits, the 36-character hyphenated form, that form in braces, or behind
  // "urn:uuid:"; digits in either case; nothing around. The error is the parser's text, for
  // example "invalid length: found 0" or "invalid character: found `g` at 9".
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // 36 characters: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-".
  std::string to_string() const;

  // The version nibble (4, 7, ...; 0 for the nil UUID).
  int version() const { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// Fills `out` with cryptographically secure random bytes.
void secure_random_bytes(std::uint8_t* out, std::size_t count);

}  // namespace platform
