#pragma once
// UTC date-times with nanosecond resolution and their RFC 3339 text.
//
// The instant is kept as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds, not as one
// 64-bit nanosecond count: that count only reaches the years 1677 to 2262, while the reader
// accepts every four-digit year.
//
//   auto now = platform::UtcDateTime::now();
//   std::string text = now.to_rfc3339();                 // "2026-03-01T08:15:30.250Z"
//   auto read = platform::UtcDateTime::parse_rfc3339("2026-03-01 10:15:30+02:00");
//   if (!read) std::string_view why = platform::message(read.error());

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Why a date-time text was refused; message() gives the reader's text.
enum class DateTimeError : std::uint8_t {
  InvalidCharacters,  // "input contains invalid characters"
  PrematureEnd,       // "premature end of input"
  TrailingInput,      // "trailing input"
  OutOfRange,         // "input is out of range"
  Impossible,         // "no possible date and time matching input"
  NotEnough,          // "input is not enough for unique date and time"
  // "timestamp out of range": the offset moves the instant out of the years 0000 to 9999, whose
  // text the reader would then refuse to read back.
  TimestampOutOfRange,
};

std::string_view message(DateTimeError error);

// How the UTC offset is written: "Z", or "+00:00" where a text form asks for it.
enum class OffsetStyle : std::uint8_t { Z, PlusZero };

struct CivilDateTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanosecond;
};

class UtcDateTime {
 public:
  UtcDateTime() = default;  // 1970-01-01T00:00:00Z

  static UtcDateTime now();
  // `nanosecond` is taken modulo one second into the seconds.
  static UtcDateTime from_unix(std::int64_t seconds, std::int64_t nanosecond = 0);
  static UtcDateTime from_unix_nanos(std::int64_t nanos) { return from_unix(0, nanos); }
  // Nothing when a field is out of its range or the date does not exist.
  static std::optional<UtcDateTime> from_civil(const CivilDateTime& civil);

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  // Nanoseconds since the epoch; nothing outside the years a 64-bit count reaches.
  std::optional<std::int64_t> unix_nanos() const;
  CivilDateTime civil() const;

  // Date "-" joined, "T", time ":" joined, a fraction of 3, 6 or 9 digits only when the
  // sub-second part is not zero (the fewest that are exact), then the offset.
  std::string to_rfc3339(OffsetStyle offset = OffsetStyle::Z) const;

  // Reads the date, "T", "t" or one space, the time, an optional fraction of any length (digits
  // past the ninth are ignored), and an offset: "Z", "z", "UTC" in any case, or a sign with hours
  // and minutes, with or without ":". White space may stand before each "-" and ":" of the date
  // and time, between the seconds and the offset, and at the end. The offset is applied; an
  // instant it moves out of the years 0000 to 9999 is refused.
  static std::expected<UtcDateTime, DateTimeError> parse_rfc3339(std::string_view text);

  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;

 private:
  UtcDateTime(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;  // 0 .. 999'999'999
};

}  // namespace platform
