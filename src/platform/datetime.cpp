/*
 * Converts between UTC instants, calendar dates and RFC 3339 text. An instant is whole seconds
 * since 1970-01-01 plus a nanosecond part counted forward from them, so times before 1970 have
 * negative seconds but no negative fraction. Parsing runs a cursor over the text, checks the
 * resulting fields against the calendar, turns them into a day count and subtracts the offset.
 * Formatting goes the other way, splitting the seconds into day and time of day. Both directions
 * rest on division that rounds down, which keeps dates before 1970 correct.
 */
#include "platform/datetime.hpp"

#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "platform/utf8.hpp"

namespace platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity where `/` rounds toward zero: -1 over 86400 gives -1, not 0, so
// one second before the epoch falls on the day before it.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the end of the previous year, which puts a leap day last in its
  // year, where it shifts no later month.
  year -= month <= 2;
  std::int64_t era = floor_div(year, 400);
  auto year_of_era = static_cast<std::int64_t>(year - era * 400);
  // Days since 1 March: the 153/5 slope reproduces the 31 and 30 day month lengths. For 1 January
  // the month term is 10, giving 1532 / 5 = 306.
  std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days, and 719468 is the count at 1970-01-01: era 4 gives 584388, day
  // 135080 within it makes 719468, and the result is 0.
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  std::int64_t era = floor_div(days, 146097);
  std::int64_t day_of_era = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverse of the month slope, with March as 0: day 306 gives 1532 / 153 = 10, which becomes
  // January.
  std::int64_t month_index = (5 * day_of_year + 2) / 153;
  day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  year = year_of_era + era * 400 + (month <= 2);
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table unchecked.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// A cursor over the text that keeps the first failure: once a step fails, later steps do nothing
// and the failure is what the reader reports.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<DateTimeError> failure() const {
    if (!failed_) return std::nullopt;
    return error_;
  }

  // `count` decimal digits, checked against [low, high].
  unsigned field(int count, unsigned low, unsigned high) {
    // After a failure the value returned may be partial, so it means nothing until failure() has
    // been asked.
    unsigned value = 0;
    for (int i = 0; i < count && ok(); ++i) {
      if (char c = next(); c >= '0' && c <= '9') {
        value = value * 10 + static_cast<unsigned>(c - '0');
        ++position_;
      } else if (ok()) {
        fail(DateTimeError::InvalidCharacters);
      }
    }
    if (ok() && (value < low || value > high)) fail(DateTimeError::OutOfRange);
    return value;
  }

  // White space, then `wanted`: what stands before each "-" and ":" of the date and time.
  void separator(char wanted) {
    skip_whitespace();
    one_of({wanted});
  }

  // One of `accepted`; returns it (or 0 after a failure).
  char one_of(std::initializer_list<char> accepted) {
    // The 0 that next() gives after a failure could also be a real character of the text, so ok()
    // decides, not the character.
    char c = next();
    if (!ok()) return 0;
    for (char candidate : accepted) {
      if (c == candidate) {
        ++position_;
        return c;
      }
    }
    fail(DateTimeError::InvalidCharacters);
    return 0;
  }

  // Whether the next character is `wanted`; consumes it when it is.
  bool take_if(char wanted) {
    if (!ok() || position_ >= text_.size() || text_[position_] != wanted) return false;
    ++position_;
    return true;
  }

  // Nanoseconds of a fraction whose "." was taken: at least one digit, digits past nine ignored.
  std::uint32_t fraction() {
    std::uint32_t nanos = 0;
    int count = 0;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[position_] - '0');
      ++count;
      ++position_;
    }
    // No digit after the ".": next() records a premature end if the text stops here, and any other
    // character is invalid.
    if (count == 0) {
      next();
      if (ok()) fail(DateTimeError::InvalidCharacters);
    }
    // Scales to nanoseconds: ".5" reads as 5 with one digit, and eight more tens make 500000000.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  // "Z", "z", "UTC" in any case, or a sign, two digits of hours, an optional ":", two of minutes.
  std::int64_t offset_seconds() {
    // The offset is mandatory: text that ends here is a premature end, not taken as UTC.
    char c = next();
    if (!ok()) return 0;
    if (c == 'Z' || c == 'z') {
      ++position_;
      return 0;
    }
    if (c == 'U' || c == 'u') {
      ++position_;
      one_of({'T', 't'});
      one_of({'C', 'c'});
      return 0;
    }
    char sign = one_of({'+', '-'});
    unsigned hours = field(2, 0, 23);
    take_if(':');
    unsigned minutes = field(2, 0, 59);
    // "+05:30" gives 19800 and "-05:30" gives -19800: seconds ahead of UTC.
    std::int64_t seconds = hours * 3600 + minutes * 60;
    return sign == '-' ? -seconds : seconds;
  }

  void skip_whitespace() {
    while (ok() && position_ < text_.size()) {
      DecodedChar decoded = decode_utf8(text_, position_);
      // An invalid sequence is left in place for the next step to reject.
      if (!decoded.valid || !is_whitespace(decoded.code_point)) return;
      position_ += decoded.length;
    }
  }

  void expect_end() {
    if (ok() && position_ < text_.size()) fail(DateTimeError::TrailingInput);
  }

 private:
  bool ok() const { return !failed_; }
  void fail(DateTimeError error) {
    if (failed_) return;
    failed_ = true;
    error_ = error;
  }
  // The next character without taking it; a premature end when there is none.
  char next() {
    if (ok() && position_ >= text_.size()) fail(DateTimeError::PrematureEnd);
    return ok() ? text_[position_] : 0;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  bool failed_ = false;
  DateTimeError error_ = DateTimeError::InvalidCharacters;
};

}  // namespace

std::string_view message(DateTimeError error) {
  switch (error) {
    case DateTimeError::InvalidCharacters: return "input contains invalid characters";
    case DateTimeError::PrematureEnd: return "premature end of input";
    case DateTimeError::TrailingInput: return "trailing input";
    case DateTimeError::OutOfRange: return "input is out of range";
    case DateTimeError::Impossible: return "no possible date and time matching input";
    case DateTimeError::NotEnough: return "input is not enough for unique date and time";
    case DateTimeError::TimestampOutOfRange: return "timestamp out of range";
  }
  return "input contains invalid characters";
}

UtcDateTime UtcDateTime::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

UtcDateTime UtcDateTime::from_unix(std::int64_t seconds, std::int64_t nanosecond) {
  // Moves whole seconds out of the nanoseconds, leaving 0 to 999999999: (5, -1) becomes 4 seconds
  // and 999999999 nanoseconds.
  std::int64_t carry = floor_div(nanosecond, kNanosPerSecond);
  return UtcDateTime(seconds + carry, static_cast<std::uint32_t>(nanosecond - carry * kNanosPerSecond));
}

std::optional<UtcDateTime> UtcDateTime::from_civil(const CivilDateTime& civil) {
  // The month is checked before days_in_month uses it as an index. Second 60 is refused, so leap
  // seconds have no representation.
  if (civil.month < 1 || civil.month > 12 || civil.day < 1 || civil.day > days_in_month(civil.year, civil.month) ||
      civil.hour > 23 || civil.minute > 59 || civil.second > 59 || civil.nanosecond >= kNanosPerSecond) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(civil.year, civil.month, civil.day);
  return UtcDateTime(days * kSecondsPerDay + civil.hour * 3600 + civil.minute * 60 + civil.second, civil.nanosecond);
}

std::optional<std::int64_t> UtcDateTime::unix_nanos() const {
  std::int64_t whole;
  // 9223372036 is the largest count of whole seconds that fits, which falls in the year 2262.
  if (__builtin_mul_overflow(seconds_, kNanosPerSecond, &whole)) return std::nullopt;
  std::int64_t total;
  if (__builtin_add_overflow(whole, static_cast<std::int64_t>(nanos_), &total)) return std::nullopt;
  return total;
}

CivilDateTime UtcDateTime::civil() const {
  // Rounding down keeps the time of day within 0 to 86399: -1 second is day -1, second 86399, so
  // 1969-12-31T23:59:59.
  std::int64_t days = floor_div(seconds_, kSecondsPerDay);
  std::int64_t second_of_day = seconds_ - days * kSecondsPerDay;
  CivilDateTime civil{};
  civil_from_days(days, civil.year, civil.month, civil.day);
  civil.hour = static_cast<unsigned>(second_of_day / 3600);
  civil.minute = static_cast<unsigned>(second_of_day / 60 % 60);
  civil.second = static_cast<unsigned>(second_of_day % 60);
  civil.nanosecond = nanos_;
  return civil;
}

std::string UtcDateTime::to_rfc3339(OffsetStyle offset) const {
  CivilDateTime c = civil();
  // 64-bit seconds reach years of at most twelve digits, so the sign, year, date, time and
  // fraction take at most 38 characters.
  char buffer[64];
  // Years past four digits keep their sign, so the text stays unambiguous.
  const char* year_format = c.year < 0 ? "-%04lld" : c.year > 9999 ? "+%lld" : "%04lld";
  // The sign comes from the format and the year is passed without it, so that the padding counts
  // digits alone: -5 prints as "-0005".
  int length = std::snprintf(buffer, sizeof buffer, year_format, static_cast<long long>(c.year < 0 ? -c.year : c.year));
  length += std::snprintf(buffer + length, sizeof buffer - length, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day, c.hour,
                          c.minute, c.second);
  // Picks the shortest of no fraction, 3, 6 or 9 digits that loses nothing: 500000000 prints
  // ".500", 1000 prints ".000001" and 1500 prints ".000001500".
  if (c.nanosecond % 1'000'000 == 0) {
    if (c.nanosecond != 0) std::snprintf(buffer + length, sizeof buffer - length, ".%03u", c.nanosecond / 1'000'000);
  } else if (c.nanosecond % 1'000 == 0) {
    std::snprintf(buffer + length, sizeof buffer - length, ".%06u", c.nanosecond / 1'000);
  } else {
    std::snprintf(buffer + length, sizeof buffer - length, ".%09u", c.nanosecond);
  }
  std::string text(buffer);
  text += offset == OffsetStyle::Z ? "Z" : "+00:00";
  return text;
}

std::expected<UtcDateTime, DateTimeError> UtcDateTime::parse_rfc3339(std::string_view text) {
  Reader reader(text);
  CivilDateTime c{};
  c.year = reader.field(4, 0, 9999);
  reader.separator('-');
  c.month = reader.field(2, 1, 12);
  reader.separator('-');
  // Only the general range is checked here; 30 February gets through and is refused by from_civil
  // below.
  c.day = reader.field(2, 1, 31);
  reader.one_of({'T', 't', ' '});
  c.hour = reader.field(2, 0, 23);
  reader.separator(':');
  c.minute = reader.field(2, 0, 59);
  reader.separator(':');
  c.second = reader.field(2, 0, 59);
  if (reader.take_if('.')) c.nanosecond = reader.fraction();
  reader.skip_whitespace();
  std::int64_t offset = reader.offset_seconds();
  reader.skip_whitespace();
  reader.expect_end();
  // One check covers all the steps above, and must come before `c` or `offset` is used.
  if (auto failure = reader.failure()) return std::unexpected(*failure);
  std::optional<UtcDateTime> local = from_civil(c);
  if (!local) return std::unexpected(DateTimeError::OutOfRange);
  // Local time is ahead of UTC by the offset, so it is subtracted: 2024-01-01T00:30:00+01:00 is
  // 2023-12-31T23:30:00Z.
  const UtcDateTime instant(local->seconds_ - offset, local->nanos_);
  // Everything read must write as text that reads back.
  if (const std::int64_t year = instant.civil().year; year < 0 || year > 9999) {
    // The offset alone can cause this: 0000-01-01T00:00:00+00:01 falls in year -1.
    return std::unexpected(DateTimeError::TimestampOutOfRange);
  }
  return instant;
}

}  // namespace platform
