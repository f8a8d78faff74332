// The shell executor's helpers: output caps that never split a character, quoting, and the
// checks of environment keys and working directories.

#include "tessel_runtime/workflow/executor/shell_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tessel_runtime::workflow::executor;
namespace json = platform::json;

// Checks the pure helpers a shell step relies on: cutting output to a byte cap, building the
// command line, and vetting the command, the environment keys and the working directory. Output
// cases come in two tables, one for plain text and one for output the environment had already cut,
// where a note with a count of lost bytes must share the cap. Caps and counts are in bytes while
// cuts fall between UTF-8 characters, so a result may be shorter than its cap. The later tests are
// independent of these and of each other.
struct TruncationCase {
  std::string name;
  std::string text;
  std::size_t max;
  TruncationStrategy strategy;
  std::string kept;
  bool truncated;
};
// Lets GoogleTest print the name of a case instead of its bytes.
void PrintTo(const TruncationCase& c, std::ostream* out) { *out << c.name; }

class Truncation : public testing::TestWithParam<TruncationCase> {};
// A head cut moves back to the start of a split character and a tail cut moves forward past it. In
// "ab€c" with a cap of 4 the cut would fall inside the €, so just "ab" is kept; a cap of 5 fits it
// whole.
TEST_P(Truncation, KeepsWholeCharactersWithinTheCap) {
  // HeadTail reserves the marker first, sized for the full byte count. For 100 letters and a cap
  // of 50 the marker takes 31 bytes with a three-digit count, which leaves 19: 9 for the head and
  // 10 for the tail, so 81 are reported. If the cap has no room beyond the marker, the result is a
  // plain head cut. Bytes the head cannot use go to the tail: with 20 € and a cap of 40, the head
  // shows one character and the tail two.
  const Truncated result = truncate_utf8(GetParam().text, GetParam().max, GetParam().strategy);
  EXPECT_EQ(result.text, GetParam().kept);
  EXPECT_EQ(result.truncated, GetParam().truncated);
  // The cap also covers the marker, not just the text kept around it.
  if (result.truncated) {
    EXPECT_LE(result.text.size(), GetParam().max);
  }
}
// "€" is three bytes: E2 82 AC.
INSTANTIATE_TEST_SUITE_P(
    ShellOutput, Truncation,
    testing::Values(
        TruncationCase{"FitsExactly", "abc", 3, TruncationStrategy::Head, "abc", false},
        TruncationCase{"EmptyUnderZeroCap", "", 0, TruncationStrategy::Head, "", false},
        TruncationCase{"ZeroCapEmptiesHead", "abc", 0, TruncationStrategy::Head, "", true},
        TruncationCase{"ZeroCapEmptiesTail", "abc", 0, TruncationStrategy::Tail, "", true},
        TruncationCase{"ZeroCapEmptiesHeadTail", "abc", 0, TruncationStrategy::HeadTail, "", true},
        TruncationCase{"HeadStopsBeforeACutCharacter", "ab€c", 4, TruncationStrategy::Head, "ab", true},
        TruncationCase{"HeadTakesAWholeCharacter", "ab€c", 5, TruncationStrategy::Head, "ab€", true},
        TruncationCase{"TailStartsAfterACutCharacter", "a€bc", 4, TruncationStrategy::Tail, "bc", true},
        TruncationCase{"TailTakesAWholeCharacter", "a€bc", 5, TruncationStrategy::Tail, "€bc", true},
        TruncationCase{"HeadTailAroundTheMarker", std::string(100, 'x'), 50, TruncationStrategy::HeadTail,
                       std::string(9, 'x') + "\n... [truncated 81 bytes] ...\n" + std::string(10, 'x'), true},
        TruncationCase{"HeadTailFallsBackToHeadAtTheMarkersLength", std::string(100, 'x'), 31,
                       TruncationStrategy::HeadTail, std::string(31, 'x'), true},
        TruncationCase{"HeadTailCutsOnlyBetweenCharacters", "€€€€€€€€€€€€€€€€€€€€", 40, TruncationStrategy::HeadTail,
                       "€\n... [truncated 51 bytes] ...\n€€", true}),
    [](const testing::TestParamInfo<TruncationCase>& info) { return info.param.name; });

// An output the environment cut: the kept bytes, its own note after them, and the count of bytes
// it dropped.
struct CutOutputCase {
  std::string name;
  std::string kept;
  // Added to the kept bytes that are not shown, in 64 bits: one case uses 2^64 - 256, which a
  // narrower type or a double would not carry exactly.
  std::uint64_t dropped;
  // Covers the note as well as the text. A note with a two-digit count is 47 bytes long, so a cap
  // of 53 leaves 6 for the text.
  std::size_t max;
  TruncationStrategy strategy;
  std::string shown;
  // The bytes written behind `kept`, where invalid UTF-8 in them was replaced.
  std::optional<std::string> written = std::nullopt;
};
void PrintTo(const CutOutputCase& c, std::ostream* out) { *out << c.name; }

// Three bytes of text for each byte written.
std::string replaced(std::size_t count) {
  std::string text;
  // U+FFFD takes three bytes in UTF-8, so replaced(10) is 30 bytes of text standing for 10 bytes
  // written. The cases pair it with bytes of FF, which cannot occur in valid UTF-8.
  for (std::size_t i = 0; i < count; ++i) text += "\uFFFD";
  return text;
}

class CutOutput : public testing::TestWithParam<CutOutputCase> {};
// The count in the note starts after the last byte shown. With ten bytes kept and 90 dropped, a
// head of six gives 4 + 90 = 94, while a tail ends at the last kept byte and gives 90; what a tail
// skips at the front is not counted.
TEST_P(CutOutput, CountsEveryByteBeyondTheLastOneShown) {
  const CutOutputCase& c = GetParam();
  // The text passed in ends with the environment's own note. The first number of the cut tells
  // where the kept bytes end, so that this note is replaced and does not show up in the result.
  const Truncated result =
      truncate_output(c.kept + "\n[the environment's note]", tessel_types::OutputCut{c.kept.size(), c.dropped}, c.written,
                      c.max, c.strategy);
  EXPECT_EQ(result.text, c.shown);
  // Holds even where all the kept bytes are shown, because the environment had dropped some
  // before.
  EXPECT_TRUE(result.truncated);
  EXPECT_LE(result.text.size(), c.max);
}
// The length of the note depends on its count, and the count on how much is shown. At a head cap
// of 48, showing nothing would count 100 and fill the cap, but showing one byte counts 99, and the
// digit saved makes room for that byte. A HeadTail cut carries two counts: with 40 bytes kept and
// a cap of 84, the note takes 47 and the marker 30, leaving 3 for the head and 4 for the tail, so
// the marker says 33 and the note 60.
INSTANTIATE_TEST_SUITE_P(
    ShellOutput, CutOutput,
    testing::Values(
        CutOutputCase{"HeadCountsTheKeptBytesNotShownToo", "abcdefghij", 90, 53, TruncationStrategy::Head,
                      "abcdef\n[output truncated: 94 more bytes were dropped]"},
        CutOutputCase{"TailCountsWhatTheEnvironmentDropped", "abcdefghij", 90, 53, TruncationStrategy::Tail,
                      "efghij\n[output truncated: 90 more bytes were dropped]"},
        CutOutputCase{"HeadTailMarkerCountsTheMiddle", "0123456789012345678901234567890123456789", 60, 84,
                      TruncationStrategy::HeadTail,
                      "012\n... [truncated 33 bytes] ...\n6789\n[output truncated: 60 more bytes were dropped]"},
        CutOutputCase{"ACapAboveTheKeptBytesShowsThemAll", "abcdefghij", 90, 1000, TruncationStrategy::Head,
                      "abcdefghij\n[output truncated: 90 more bytes were dropped]"},
        // The note is there whenever it fits: "head" with nothing shown counts all 100 bytes (48
        // bytes of note), "tail" the 90 the environment dropped (47).
        CutOutputCase{"HeadOneByteShortOfTheNoteCutsWithoutIt", "abcdefghij", 90, 47, TruncationStrategy::Head,
                      "abcdefghij"},
        // Its count one digit shorter once a byte is shown, the note leaves room for that byte.
        CutOutputCase{"HeadAtTheNoteShowsIt", "abcdefghij", 90, 48, TruncationStrategy::Head,
                      "a\n[output truncated: 99 more bytes were dropped]"},
        CutOutputCase{"HeadShowsWhatTheNarrowerCountLeavesRoomFor", "abcdefghij", 90, 49, TruncationStrategy::Head,
                      "ab\n[output truncated: 98 more bytes were dropped]"},
        CutOutputCase{"TailOneByteShortOfTheNoteCutsWithoutIt", "abcdefghij", 90, 46, TruncationStrategy::Tail,
                      "abcdefghij"},
        CutOutputCase{"TailExactlyTheNoteShowsItAlone", "abcdefghij", 90, 47, TruncationStrategy::Tail,
                      "\n[output truncated: 90 more bytes were dropped]"},
        CutOutputCase{"TailOneByteMoreShowsOneByte", "abcdefghij", 90, 48, TruncationStrategy::Tail,
                      "j\n[output truncated: 90 more bytes were dropped]"},
        CutOutputCase{"HeadTailWithoutRoomForItsMarkerCountsAsHead", "abcdefghij", 90, 50,
                      TruncationStrategy::HeadTail, "abc\n[output truncated: 97 more bytes were dropped]"},
        CutOutputCase{"NoRoomForTheNoteAndLessThanKept", "abcdefghij", 90, 4, TruncationStrategy::Tail, "ghij"},
        CutOutputCase{"ZeroCapEmpties", "abcdefghij", 90, 0, TruncationStrategy::HeadTail, ""},
        CutOutputCase{"CountsInSixtyFourBits", "abcdefghij", 0xFFFFFFFFFFFFFF00ULL, 100, TruncationStrategy::Tail,
                      "abcdefghij\n[output truncated: 18446744073709551360 more bytes were dropped]"},
        CutOutputCase{"HeadStopsBeforeACutCharacter", "€€€€", 1, 52, TruncationStrategy::Head,
                      "€€\n[output truncated: 7 more bytes were dropped]"},
        // Ten invalid bytes shown as thirty: the note counts the ten.
        CutOutputCase{"HeadCountsTheBytesWrittenNotTheirReplacements", replaced(10), 90, 54, TruncationStrategy::Head,
                      replaced(2) + "\n[output truncated: 98 more bytes were dropped]", std::string(10, '\xFF')},
        CutOutputCase{"HeadTailMarkerCountsTheBytesWritten", replaced(40), 60, 90, TruncationStrategy::HeadTail,
                      replaced(2) + "\n... [truncated 36 bytes] ...\n" + replaced(2) +
                          "\n[output truncated: 60 more bytes were dropped]",
                      std::string(40, '\xFF')}),
    [](const testing::TestParamInfo<CutOutputCase>& info) { return info.param.name; });

// A plain test can share the name, as the table's suite is registered with its prefix, as
// ShellOutput/CutOutput.
TEST(CutOutput, WithoutACutItIsTheStrategyAlone) {
  // No cut means no note, even though the text is shortened: the last three bytes stand alone.
  const Truncated result = truncate_output("abcdef", std::nullopt, std::nullopt, 3, TruncationStrategy::Tail);
  EXPECT_EQ(result.text, "def");
  EXPECT_TRUE(result.truncated);
}

// Twenty invalid bytes shown as sixty: the marker counts the bytes written between head and tail.
TEST(CutOutput, WithoutACutTheMarkerCountsTheBytesWritten) {
  // The marker takes 30 of the 40 bytes, the head one replacement character and the tail two.
  // Three of the twenty written bytes are thus shown, and 17 are reported.
  const Truncated result =
      truncate_output(replaced(20), std::nullopt, std::string(20, '\xFF'), 40, TruncationStrategy::HeadTail);
  EXPECT_EQ(result.text, replaced(1) + "\n... [truncated 17 bytes] ...\n" + replaced(2));
  EXPECT_TRUE(result.truncated);
}

// Inside single quotes the shell expands nothing. A single quote in an argument closes the
// quoting, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. An empty argument
// must become '' or it would vanish from the command line.
TEST(ShellCommandLine, QuotesEveryArgumentSoNothingExpands) {
  EXPECT_EQ(build_shell_command("echo", {"it's", "a b", "", "$HOME"}), R"(echo 'it'\''s' 'a b' '' '$HOME')");
  // The command itself is not quoted, and without arguments no space follows it.
  EXPECT_EQ(build_shell_command("ls", {}), "ls");
  EXPECT_EQ(quote_shell_arg("`id`;|&\"\\"), "'`id`;|&\"\\'");
}

// The command goes into the line unquoted, so characters that would split it or start something
// else must be caught beforehand.
TEST(ShellCommandLine, RefusesWhiteSpaceAndShellCharactersInTheCommand) {
  // White space includes the Unicode kinds U+3000, U+00A0 and U+2028. The last entry needs its
  // explicit length, because a view made from the literal alone would end at the NUL and hold just
  // "a".
  for (std::string_view unsafe : std::vector<std::string_view>{"ls -l", "ls\t", "a\u3000b", "a\u00a0b", "a\u2028b", "a;b", "a|b", "a&b", "$x", "a`b`",
                                  "a'b", "a\"b", "a<b", "a>b", std::string_view("a\0b", 3)}) {
    EXPECT_TRUE(has_unsafe_command_characters(unsafe)) << unsafe;
  }
  // The é shows that a character outside ASCII is not refused as such; those refused above are
  // white space.
  for (std::string_view safe : std::vector<std::string_view>{"ls", "/usr/bin/env", "./run.sh", "a*b(c)\\", "é"}) {
    EXPECT_FALSE(has_unsafe_command_characters(safe)) << safe;
  }
}

TEST(ShellEnvironment, KeysThatChangeTheProgramOrTheShellAreRefused) {
  // The first four are not valid variable names: empty, starting with a digit, or holding a dash
  // or a space. The others are names refused as a whole, and "LD_" shows that its prefix is enough
  // without anything after it.
  for (std::string_view key : std::vector<std::string_view>{"", "1X", "X-Y", "A B", "PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS", "PS4", "GCONV_PATH", "LD_PRELOAD", "LD_"}) {
    const json::Value env = json::Value::object({{std::string(key), "v"}});
    auto entries = parse_env_entries(&env);
    ASSERT_FALSE(entries) << key;
    EXPECT_EQ(entries.error().to_string(), "shell env key '" + std::string(key) + "' is not allowed");
  }
  // Keys are matched by case, so "path" passes where PATH does not, and LDX lacks the underscore
  // of the refused prefix. An empty value is accepted.
  const json::Value accepted = json::Value::object({{"path", "p"}, {"_x1", "1"}, {"LDX", "2"}, {"A", ""}});
  auto entries = parse_env_entries(&accepted);
  ASSERT_TRUE(entries) << entries.error().to_string();
  // Entries come in byte order of their keys, not as written: capitals, then the underscore, then
  // small letters.
  EXPECT_EQ(*entries, (std::vector<std::pair<std::string, std::string>>{{"A", ""}, {"LDX", "2"}, {"_x1", "1"}, {"path", "p"}}));
}

// The check works on the parts of the path as written. Any ".." is refused, even in "a/../b",
// which would stay below the base, and so is a leading ".", while a "." further in is accepted.
TEST(ShellWorkingDirectory, OnlyRelativePathsBelowTheWorkingDirectory) {
  const std::filesystem::path base = "/work/dir";
  struct Case {
    std::string cwd;
    std::string outcome;
  };
  // An accepted path is joined to the base without being normalised, so "sub/./dir" and "a//b/"
  // keep their spelling. An empty string counts as no directory given, not as an error.
  for (const Case& c : std::vector<Case>{
           {"", "none"},
           {"sub", "/work/dir/sub"},
           {"sub/./dir", "/work/dir/sub/./dir"},
           {"a//b/", "/work/dir/a//b/"},
           {".", "shell cwd must be a relative path without parent traversal"},
           {"./sub", "shell cwd must be a relative path without parent traversal"},
           {"..", "shell cwd must be a relative path without parent traversal"},
           {"a/../b", "shell cwd must be a relative path without parent traversal"},
           {"a/..", "shell cwd must be a relative path without parent traversal"},
           {"/tmp", "shell cwd must be a relative path without parent traversal"},
       }) {
    const json::Value value = c.cwd;
    auto parsed = parse_shell_cwd(&value, base);
    // There are two layers to unpack: the outer one holds an error or a success, and a success may
    // hold no directory.
    const std::string outcome = !parsed ? parsed.error().to_string() : *parsed ? parsed->value().path.string() : "none";
    EXPECT_EQ(outcome, c.outcome) << c.cwd;
  }
  // A missing cwd is a success without a directory, the same as an empty string.
  EXPECT_FALSE(*parse_shell_cwd(nullptr, base));
  // A path holding NUL is not resolved (the system would read it only up to the NUL): it stays as
  // joined for the environment to refuse.
  const std::string with_nul("/tmp\0x", 6);
  const json::Value sub = "sub";
  auto kept = parse_shell_cwd(&sub, with_nul);
  ASSERT_TRUE(kept && *kept);
  // Compares the native string, whose length includes the NUL, so a path cut off at that byte
  // would fail here.
  EXPECT_EQ(kept->value().path.native(), with_nul + "/sub");
  // A negative descriptor means that no directory was opened for this path.
  EXPECT_LT(kept->value().directory.get(), 0);
  const json::Value number = 3;
  EXPECT_EQ(parse_shell_cwd(&number, base).error().to_string(), "shell config 'cwd' must be a string");
}

}  // namespace
