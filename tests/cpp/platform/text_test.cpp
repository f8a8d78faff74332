// UTF-8 helpers, white space trimming, line splitting and debug forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/debug_form.hpp"
#include "platform/lines.hpp"
#include "platform/utf8.hpp"
#include "support/case_names.hpp"

namespace platform {
namespace {

// A case whose two fields are equal also claims that its input is valid UTF-8, since the first
// test derives the expected validity from that comparison.
struct Lossy {
  std::string bytes;
  std::string text;
};

class Utf8Lossy : public ::testing::TestWithParam<Lossy> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidPartOnce) {
  EXPECT_EQ(utf8_lossy(GetParam().bytes), GetParam().text);
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().text);
}

// Each start of the text that ends between two characters is what the bytes its source length
// counts decode to.
TEST_P(Utf8Lossy, CountsTheBytesBehindEachStartOfTheText) {
  const std::string_view bytes = GetParam().bytes;
  const std::string_view text = GetParam().text;
  for (std::size_t end = 0; end <= text.size(); ++end) {
    // A byte of the form 10xxxxxx lies inside a character, and cutting there would compare half a
    // character. For a, U+FFFD, z the text has five bytes and the ends tried are 0, 1, 4 and 5;
    // end 4 stands for the two source bytes 61 ff.
    if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    EXPECT_EQ(utf8_lossy(bytes.substr(0, utf8_lossy_source_length(bytes, end))), text.substr(0, end)) << end;
  }
  EXPECT_EQ(utf8_lossy_source_length(bytes, text.size() + 1), bytes.size());
}

// A macro rather than a constant, because the cases join it to neighbouring literals.
#define FFFD "\xef\xbf\xbd"
// A cut-off character is replaced once, as f0 9f 98 is the start of a valid one. After e0 a second
// byte of 80 cannot be valid, so e0 is a fault alone and each 80 after it is another, which makes
// three. The text with a NUL passes its length, 6, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Bytes, Utf8Lossy,
                         ::testing::Values(Lossy{"plain", "plain"}, Lossy{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                                           Lossy{"a\xffz", "a" FFFD "z"},
                                           Lossy{"\xf0\x9f\x98", FFFD},            // truncated at the end
                                           Lossy{"\xf0\x9f\x98z", FFFD "z"},       // truncated before ASCII
                                           Lossy{"\xe0\x80\x80", FFFD FFFD FFFD},  // overlong: no prefix is valid
                                           Lossy{"\xed\xa0\x80", FFFD FFFD FFFD},  // surrogate
                                           Lossy{"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
                                           Lossy{"\xc0\xaf", FFFD FFFD}, Lossy{"\xe2\x82", FFFD},
                                           Lossy{std::string("nul\0ok", 6), std::string("nul\0ok", 6)}),
                         korvo_testing::label_by(&Lossy::bytes));

// Character by character: what the fast search must agree with.
std::size_t first_invalid_slowly(std::string_view bytes) {
  // The loop header has no step: each turn moves on by the length of the character just decoded,
  // so i stands on a character start and is the answer when decoding fails there.
  for (std::size_t i = 0; i < bytes.size();) {
    const DecodedChar decoded = decode_utf8(bytes, i);
    if (!decoded.valid) return i;
    i += decoded.length;
  }
  return std::string_view::npos;
}

// Each kind of fault at every offset around the sixteen-byte ASCII blocks and the 64-byte runs of
// the search, after ASCII or after wide characters (so that a run may end inside a character),
// then random mixtures of valid and invalid pieces.
TEST(FirstInvalidUtf8, FindsTheFaultWhereverItLies) {
  // Each fault counts from its first byte: for e2 82 z the answer is e2, not the z that breaks it
  // off. The position expected below is therefore the length of what comes before.
  const std::vector<std::string> faults = {"\xff", "\x80", "\xc0\xaf", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                           "\xe2\x82z", "\xf0\x9f\x98"};
  for (const std::string filler : {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    for (std::size_t count = 0; count < 140; ++count) {
      std::string before;
      // A single b in each fifth place shifts the alignment: five turns with the four-byte filler
      // give 17 bytes, not 20.
      for (std::size_t i = 0; i < count; ++i) before += i % 5 == 4 ? std::string("b") : filler;
      EXPECT_EQ(first_invalid_utf8(before), std::string_view::npos) << count;
      for (const std::string& fault : faults) {
        // None of these tails begins with a continuation byte, which could complete f0 9f 98 and
        // remove the fault.
        for (const std::string after : {"", "tail of ascii text, long enough", "\xc3\xa9"}) {
          const std::string bytes = before + fault + after;
          ASSERT_EQ(first_invalid_utf8(bytes), before.size()) << count << " " << fault.size();
        }
      }
    }
  }
  // Every pair of bytes after a lead, at places around the 32-byte blocks of the fast check.
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (const int third : {0x20, 0x80, 0x9F, 0xBF, 0xC3}) {
        // A four-byte character starting at 29, 30 or 31 crosses offset 32 at a different byte
        // each time; one starting at 62 crosses offset 64.
        for (const std::size_t at : {std::size_t{29}, std::size_t{30}, std::size_t{31}, std::size_t{62}}) {
          // The first tail can supply the fourth byte of a character, the second cannot.
          for (const char* after : {"\x80\x80 and some text after it", " and some text after it"}) {
            const std::string bytes = std::string(at, 'x') + static_cast<char>(lead) + static_cast<char>(second) +
                                      static_cast<char>(third) + after;
            ASSERT_EQ(first_invalid_utf8(bytes), first_invalid_slowly(bytes)) << lead << " " << second << " " << third;
          }
        }
      }
    }
  }
  // The order matters to the pick below: indexes 0 to 6 are valid alone, 7 to 10 are not. Two
  // broken pieces can still join into a valid character, as c3 and bf do, so the expected position
  // has to come from the slow search.
  const std::vector<std::string> pieces = {"a", "0123456789abcdef", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf", "\xff", "\xc3", "\xe0\xa0", "\xbf"};
  std::uint64_t seed = 7;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int count = static_cast<int>((seed >> 33) % 60);
    for (int i = 0; i < count; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Mostly valid pieces, so that faults come late as often as early.
      const std::size_t pick = (seed >> 33) % 100 < 97 ? (seed >> 40) % 7 : 7 + (seed >> 40) % 4;
      bytes += pieces[pick];
    }
    // Needed because the count may be 0: the first seed, 7, gives no pieces, so without this step
    // the seed would never change and each round would test the empty string.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    ASSERT_EQ(first_invalid_utf8(bytes), first_invalid_slowly(bytes)) << round;
  }
}

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceFromBothEnds) {
  EXPECT_EQ(trim_whitespace(" \t\n read \r\n"), "read");
  EXPECT_EQ(trim_whitespace("\xe3\x80\x80\xc2\xa0name\xe2\x80\xa8\xc2\x85"), "name");  // U+3000 U+00A0 .. U+2028 U+0085
  EXPECT_EQ(trim_whitespace("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x") << "zero-width space is not white space";
  EXPECT_EQ(trim_whitespace(" \xe2\x80\x83 "), "");
  EXPECT_EQ(trim_whitespace_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_whitespace_end("  a b  "), "  a b");
  EXPECT_EQ(trim_whitespace_end("x\x80 "), "x\x80") << "a stray continuation byte stops the trim";
}

struct Split {
  std::string text;
  std::size_t max_lines;
  std::vector<std::string_view> lines;
};

class SplitLines : public ::testing::TestWithParam<Split> {};

TEST_P(SplitLines, DropsLineEndsButKeepsACarriageReturnWithoutALineFeed) {
  EXPECT_EQ(split_lines(GetParam().text, GetParam().max_lines), GetParam().lines);
}

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// A line feed closes a line and does not open another, so a lone one gives one empty line and the
// empty text none. Of two carriage returns before a line feed just the last goes with it. With a
// limit of 2 the third line is dropped, not joined to the second.
INSTANTIATE_TEST_SUITE_P(Texts, SplitLines,
                         ::testing::Values(Split{"", kAll, {}}, Split{"\n", kAll, {""}},
                                           Split{"a\r\nb\n", kAll, {"a", "b"}},
                                           Split{"a\n\nb\r", kAll, {"a", "", "b\r"}},
                                           Split{"a\r\r\n", kAll, {"a\r"}},
                                           Split{"a\nb\nc", 2, {"a", "b"}}, Split{"a", 0, {}}),
                         korvo_testing::label_by(&Split::text));

TEST(DebugForm, QuotedTextEscapes) {
  EXPECT_EQ(debug_quoted("say \"hi\"\\"), R"("say \"hi\"\\")");
  EXPECT_EQ(debug_quoted(std::string("\t\r\n\0", 4)), R"("\t\r\n\0")");
  EXPECT_EQ(debug_quoted("\x01\x7f\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf"), R"("\u{1}\u{7f}\u{a0}\u{200b}\u{feff}")");
  EXPECT_EQ(debug_quoted("caf\xc3\xa9 \xf0\x9f\x98\x80 '"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80 '\"");
  EXPECT_EQ(debug_quoted("\xff"), "\"" FFFD "\"");
}

TEST(DebugForm, RecordsTuplesOptionsAndLists) {
  EXPECT_EQ(DebugStruct("Usage").field("input", "3").field("name", debug_quoted("x")).finish(),
            R"(Usage { input: 3, name: "x" })");
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(DebugTuple("Budget").field("1024").finish(), "Budget(1024)");
  EXPECT_EQ(DebugTuple("").field("1").field("2").finish(), "(1, 2)");
  // A nameless tuple of one takes a trailing comma; a named one, as Budget above, goes without it.
  EXPECT_EQ(DebugTuple("").field("1").finish(), "(1,)");
  EXPECT_EQ(DebugTuple("Off").finish(), "Off");
  std::optional<std::string> some = "a\"b";
  EXPECT_EQ(debug_option(some, debug_quoted), R"(Some("a\"b"))");
  EXPECT_EQ(debug_option(std::optional<int>(), [](int v) { return std::to_string(v); }), "None");
  EXPECT_EQ(debug_list({"1", debug_quoted("two")}), R"([1, "two"])");
  EXPECT_EQ(debug_list({}), "[]");
}

}  // namespace
}  // namespace platform
