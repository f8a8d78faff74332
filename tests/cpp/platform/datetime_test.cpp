/*
 * Checks UtcDateTime in both directions: the RFC 3339 text it writes, and the texts its reader
 * takes or refuses and with which error. Tables of rows feed the two parameterised suites, and
 * plain tests cover offsets, limits, civil fields and the nanosecond count. Many cases share the
 * instant kSample, so the texts differ only in the part under test. Where a written text can be
 * read again, the same instant has to come back.
 */
#include "platform/datetime.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

namespace platform {
namespace {

UtcDateTime at(std::int64_t seconds, std::int64_t nanos) { return UtcDateTime::from_unix(seconds, nanos); }

// Made up of 20513 days of 86400 seconds plus 29730 seconds, which is 8 hours, 15 minutes and 30
// seconds.
constexpr std::int64_t kSample = 1772352930;  // 2026-03-01T08:15:30Z

// One row: the nanoseconds added to kSample, and the only text that may be written for them.
struct Written {
  std::int64_t nanos;
  const char* text;
};

class Rfc3339Writing : public ::testing::TestWithParam<Written> {};

TEST_P(Rfc3339Writing, UsesTheFewestExactFractionDigitsAndReadsBack) {
  UtcDateTime value = at(kSample, GetParam().nanos);
  EXPECT_EQ(value.to_rfc3339(), GetParam().text);
  EXPECT_EQ(UtcDateTime::parse_rfc3339(GetParam().text), value);
}

// Fractions come in groups of three digits, and the shortest exact one is used: 250'000 ns fits in
// six digits as .000250, while 1'500 ns needs all nine. A whole second has no fraction and no
// point.
INSTANTIATE_TEST_SUITE_P(Fractions, Rfc3339Writing,
                         ::testing::Values(Written{0, "2026-03-01T08:15:30Z"},
                                           Written{250'000'000, "2026-03-01T08:15:30.250Z"},
                                           Written{5'000'000, "2026-03-01T08:15:30.005Z"},
                                           Written{250'000, "2026-03-01T08:15:30.000250Z"},
                                           Written{2'000, "2026-03-01T08:15:30.000002Z"},
                                           Written{1'500, "2026-03-01T08:15:30.000001500Z"},
                                           Written{250, "2026-03-01T08:15:30.000000250Z"},
                                           Written{999'999'999, "2026-03-01T08:15:30.999999999Z"}),
                         korvo_testing::label_by(&Written::nanos));

TEST(Rfc3339, OffsetStylesAndYearsBeyondFourDigits) {
  EXPECT_EQ(at(kSample, 1'000'000).to_rfc3339(OffsetStyle::PlusZero), "2026-03-01T08:15:30.001+00:00");
  EXPECT_EQ(UtcDateTime().to_rfc3339(), "1970-01-01T00:00:00Z");
  // Counts before 1970 are negative: one second back is the last second of 1969.
  EXPECT_EQ(at(-1, 0).to_rfc3339(), "1969-12-31T23:59:59Z");
  // Instants made by other means than reading keep their sign past four digits.
  EXPECT_EQ(UtcDateTime::from_civil({-1, 12, 31, 23, 0, 0, 0})->to_rfc3339(), "-0001-12-31T23:00:00Z");
  // Years above 9999 are written with a plus sign.
  EXPECT_EQ(UtcDateTime::from_civil({10000, 1, 1, 0, 30, 0, 0})->to_rfc3339(), "+10000-01-01T00:30:00Z");
  // The first and last instants the reader takes, each read back from what is written.
  for (const char* text : {"0000-01-01T01:00:00+01:00", "9999-12-31T22:59:59.999999999-01:00"}) {
    // In UTC these are 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z, so the limits
    // apply to the instant after the offset is taken off.
    const auto read = UtcDateTime::parse_rfc3339(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(UtcDateTime::parse_rfc3339(read->to_rfc3339()), read) << text;
  }
}

TEST(Rfc3339, ReaderTakesEveryAcceptedFormOfOneInstant) {
  UtcDateTime expected = at(kSample, 0);
  for (const char* text : {"2026-03-01T08:15:30Z", "2026-03-01 08:15:30z", "2026-03-01t08:15:30UTC",
                           "2026-03-01T08:15:30utc", "2026-03-01T08:15:30+0000", "2026-03-01T08:15:30-00:00",
                           "2026-03-01T10:15:30+02:00", "2026-03-01T05:45:30-0230", "2026 -03 -01T08 :15 :30 Z  ",
                           "2026-03-01T08:15:30.000Z", "2026-03-01T08:15:30\t+00:00\n"}) {
    // The offset is subtracted from the local time: 10:15:30+02:00 and 05:45:30-0230 both give
    // 08:15:30. The other forms vary the separator, the letter case, the name of the zone and the
    // spaces, none of which may shift the instant.
    auto parsed = UtcDateTime::parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text << ": " << message(parsed.error());
    EXPECT_EQ(*parsed, expected) << text;
  }
  EXPECT_EQ(UtcDateTime::parse_rfc3339("2026-03-01T14:30:00+02:30")->to_rfc3339(), "2026-03-01T12:00:00Z");
  EXPECT_EQ(UtcDateTime::parse_rfc3339("2026-03-01T08:15:30.1234567891234Z"), at(kSample, 123'456'789))
      << "digits after the ninth are ignored";
  EXPECT_EQ(UtcDateTime::parse_rfc3339("2024-02-29T00:00:00Z")->to_rfc3339(), "2024-02-29T00:00:00Z");
}

struct Refused {
  const char* text;
  DateTimeError error;
};

class Rfc3339Refusal : public ::testing::TestWithParam<Refused> {};

TEST_P(Rfc3339Refusal, GivesTheReadersText) {
  auto parsed = UtcDateTime::parse_rfc3339(GetParam().text);
  ASSERT_FALSE(parsed) << GetParam().text;
  // Compares the texts, which reads better in a failure than the enumerators. It is as strict,
  // since ErrorTexts below gives each error a different text.
  EXPECT_EQ(message(parsed.error()), message(GetParam().error)) << GetParam().text;
}

// Text that stops early is PrematureEnd, a wrong character InvalidCharacters, a complete text with
// more behind it TrailingInput, and a field that cannot exist OutOfRange. The last two rows have
// valid fields, but in UTC they fall at 23:00 on the last day of year -1 and at 00:30 on the first
// day of year 10000.
INSTANTIATE_TEST_SUITE_P(
    Texts, Rfc3339Refusal,
    ::testing::Values(Refused{"", DateTimeError::PrematureEnd}, Refused{"2026-03-01", DateTimeError::PrematureEnd},
                      Refused{"2026-03-01T08:15:30", DateTimeError::PrematureEnd},
                      Refused{"2026-03-01T08:15:30.", DateTimeError::PrematureEnd},
                      Refused{"2026-03-01T08:15:30+02", DateTimeError::PrematureEnd},
                      Refused{"2026-3-01T08:15:30Z", DateTimeError::InvalidCharacters},
                      Refused{"2026-03-01X08:15:30Z", DateTimeError::InvalidCharacters},
                      Refused{"2026-03-01T08:15:30.Z", DateTimeError::InvalidCharacters},
                      Refused{"2026-03-01T08:15:30 GMT", DateTimeError::InvalidCharacters},
                      Refused{"2026-03-01T08:15:30Zjunk", DateTimeError::TrailingInput},
                      Refused{"2026-03-01T08:15:30Z 1", DateTimeError::TrailingInput},
                      Refused{"2026-13-01T08:15:30Z", DateTimeError::OutOfRange},
                      Refused{"2026-02-29T08:15:30Z", DateTimeError::OutOfRange},
                      Refused{"2026-04-31T08:15:30Z", DateTimeError::OutOfRange},
                      Refused{"2026-03-01T24:00:00Z", DateTimeError::OutOfRange},
                      Refused{"2026-03-01T08:60:00Z", DateTimeError::OutOfRange},
                      Refused{"2026-03-01T08:15:30+24:00", DateTimeError::OutOfRange},
                      Refused{"0000-01-01T00:00:00+01:00", DateTimeError::TimestampOutOfRange},
                      Refused{"9999-12-31T23:30:00-01:00", DateTimeError::TimestampOutOfRange}),
    korvo_testing::label_by(&Refused::text));

// Covers Impossible and NotEnough too, which no refused text above leads to.
TEST(Rfc3339, ErrorTexts) {
  EXPECT_EQ(message(DateTimeError::InvalidCharacters), "input contains invalid characters");
  EXPECT_EQ(message(DateTimeError::PrematureEnd), "premature end of input");
  EXPECT_EQ(message(DateTimeError::TrailingInput), "trailing input");
  EXPECT_EQ(message(DateTimeError::OutOfRange), "input is out of range");
  EXPECT_EQ(message(DateTimeError::Impossible), "no possible date and time matching input");
  EXPECT_EQ(message(DateTimeError::NotEnough), "input is not enough for unique date and time");
  EXPECT_EQ(message(DateTimeError::TimestampOutOfRange), "timestamp out of range");
}

TEST(UtcDateTime, NanosecondCountAndCivilFields) {
  // One nanosecond before the epoch is second -1 plus 999'999'999, as the fraction counts forward
  // from the whole second.
  EXPECT_EQ(UtcDateTime::from_unix_nanos(-1).to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(at(kSample, 7).unix_nanos(), kSample * 1'000'000'000 + 7);
  // The instant can be read, but its count is refused instead of wrapping: a signed 64-bit number
  // of nanoseconds from 1970 ends in the year 2262.
  EXPECT_EQ(UtcDateTime::parse_rfc3339("3000-01-01T00:00:00Z")->unix_nanos(), std::nullopt);
  CivilDateTime civil = at(kSample, 42).civil();
  EXPECT_EQ(civil.year, 2026);
  EXPECT_EQ(civil.month, 3u);
  EXPECT_EQ(civil.day, 1u);
  EXPECT_EQ(civil.hour, 8u);
  EXPECT_EQ(civil.nanosecond, 42u);
  EXPECT_LT(at(kSample, 0), at(kSample, 1));
  // 2026 is not a leap year, so these fields name no day and the result is empty.
  EXPECT_FALSE(UtcDateTime::from_civil({2026, 2, 29, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace platform
