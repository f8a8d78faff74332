// The JSON text reader and the writers of values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "support/case_names.hpp"

namespace {

namespace json = platform::json;

// The text in a heap block of exactly its size, so that the address-sanitizer build catches a read
// one past its end (a std::string's terminating NUL would hide it).
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view text) : bytes_(text.begin(), text.end()) {}
  // The view points into the bytes held here, so the copy has to be a named object that outlives
  // the parsing.
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<char> bytes_;
};

struct ReadCase {
  std::string text;
  std::string result;  // the value written back compactly, or the failure
};
// Keeps test output short for the cases with long runs of brackets.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.text.substr(0, 40); }

class ValueReading : public testing::TestWithParam<ReadCase> {};
TEST_P(ValueReading, GivesTheValueOrTheFailure) {
  const ExactCopy text(GetParam().text);
  auto value = json::parse(text.view());
  // Both outcomes become one string, so a case that should fail but reads shows the value it gave.
  EXPECT_EQ(value ? json::to_text(*value) : value.error().message(), GetParam().result);
}
INSTANTIATE_TEST_SUITE_P(
    Reader, ValueReading,
    testing::Values(
        ReadCase{R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        ReadCase{" \t\r\n[1, -2, 1.5, 1e2, -0, 18446744073709551616, true, null] \n", "[1,-2,1.5,100.0,0,1.8446744073709552e19,true,null]"},
        ReadCase{R"("a\u0001\u00e9\ud83d\ude00\/\"")", "\"a\\u0001é😀/\\\"\""},
        ReadCase{std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']')},
        ReadCase{std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
        ReadCase{"1 2", "trailing characters at line 1 column 3"},
        ReadCase{"{}\n x", "trailing characters at line 2 column 2"},
        ReadCase{"", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ReadCase{"[1,]", "trailing comma at line 1 column 4"},
        ReadCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ReadCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        ReadCase{R"({1:2})", "key must be a string at line 1 column 2"},
        ReadCase{"[nul]", "expected ident at line 1 column 5"},
        ReadCase{"NaN", "expected value at line 1 column 1"},
        ReadCase{"01", "invalid number at line 1 column 2"},
        ReadCase{"1e400", "number out of range at line 1 column 5"},
        ReadCase{"1e-400", "0.0"},
        // Exponents at the edge of 64 bits (the first found by fuzzing the reader).
        ReadCase{"1e9223372036854775807", "number out of range at line 1 column 21"},
        ReadCase{"0.001e-9223372036854775807", "0.0"},
        ReadCase{"33e9223372036854775806", "number out of range at line 1 column 22"},  // found by fuzzing
        ReadCase{"-1e99999999999999999999999", "number out of range at line 1 column 26"},
        ReadCase{"[1e-99999999999999999999999]", "[0.0]"},
        ReadCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ReadCase{R"("\x")", "invalid escape at line 1 column 3"},
        ReadCase{R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        ReadCase{R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        ReadCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        ReadCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        ReadCase{"\"abc", "EOF while parsing a string at line 1 column 4"}),
    korvo_testing::label_by(&ReadCase::text));

TEST(Reader, BytesReadAsTextAndRefuseBrokenUtf8) {
  const std::vector<std::uint8_t> good{'[', '"', 0xc3, 0xa9, '"', ']'};
  EXPECT_EQ(json::from_bytes<std::vector<std::string>>(good), std::vector<std::string>{"\u00e9"});
  // The lead byte 0xc3 needs a continuation byte but is followed by the closing quote. The failure
  // names column 3, where the broken sequence starts.
  const std::vector<std::uint8_t> cut{'[', '"', 0xc3, '"', ']'};
  EXPECT_EQ(json::from_bytes<std::vector<std::string>>(cut).error().message(),
            "invalid unicode code point at line 1 column 3");
}

// A document cut anywhere fails, and a number alone reads only when whole; either way the reader
// stays within the bytes it was given.
TEST(Reader, DocumentCutAnywhereIsReadWithinItsBytes) {
  const std::string document =
      R"({"a":[1,-2.5e-3,true,false,null],"b":"x\u00e9\ud83d\ude00\n","c":{},"d":[],"e":-0,"f":12})";
  ASSERT_TRUE(json::parse(document));
  // The loop starts with the empty text and stops one byte short of the whole. Each prefix lacks
  // the closing brace of the outer object, so none of them may read.
  for (std::size_t size = 0; size < document.size(); ++size) {
    const ExactCopy prefix(std::string_view(document).substr(0, size));
    auto value = json::parse(prefix.view());
    EXPECT_FALSE(value) << prefix.view();
  }
  // A number has no closing mark, so a cut one can be a good number itself. These stop where a
  // digit must follow; 12 is the one that is complete.
  for (const std::string_view number : {"-", "1.", "1e", "1e+", "-0.5E-", "12"}) {
    const ExactCopy text(number);
    EXPECT_EQ(json::parse(text.view()).has_value(), number == "12") << number;
  }
}

TEST(Writer, EscapesOnlyWhatItMust) {
  EXPECT_EQ(json::to_text(json::Value("a\u0001é\n\"\\\b\f\r\t\x1f")), "\"a\\u0001é\\n\\\"\\\\\\b\\f\\r\\t\\u001f\"");
}

TEST(Writer, InvalidUtf8BecomesReplacementCharactersThatReadBack) {
  struct Utf8Case {
    std::string bytes;
    std::string written;
  };
  // A sequence that starts well but is cut short gives one replacement character, so e2 82 becomes
  // one. Bytes that can never belong together give one each: ed a0 80 becomes three and c0 af two.
  // The literal "a\xff" "b" is split because the b would otherwise be read as part of the hex
  // escape.
  for (const Utf8Case& c : std::vector<Utf8Case>{{"a\xff" "b", "\"a\uFFFD" "b\""},
                                                 {"\xe2\x82", "\"\uFFFD\""},
                                                 {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
                                                 {"\xc0\xaf\xc3\xa9", "\"\uFFFD\uFFFD\u00e9\""},
                                                 {"\xf0\x9f\x98\x80\xf0\x9f", "\"\U0001F600\uFFFD\""}}) {
    const std::string text = json::to_text(json::Value(c.bytes));
    EXPECT_EQ(text, c.written) << c.bytes;
    EXPECT_TRUE(json::parse(text)) << c.bytes;
    json::Value object = json::Value::object();
    // Keys take the same path as strings, so a broken key must come out with the same
    // replacements.
    object[c.bytes] = 1;
    EXPECT_EQ(json::to_text(object), "{" + c.written + ":1}") << c.bytes;
  }
}

// Long text is escaped a piece of 4 KB at a time: a sequence across the end of a piece is kept
// whole, whatever its kind and wherever it falls.
TEST(Writer, LongTextKeepsEverySequenceAcrossItsPieces) {
  struct PieceCase {
    std::string bytes;
    std::string written;
  };
  const std::vector<PieceCase> cases{{"\xc3\xa9", "\xc3\xa9"},         {"\xe2\x82\xac", "\xe2\x82\xac"},
                                     {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, {"\xff", "\uFFFD"},
                                     {"\xe2\x82", "\uFFFD"},             {"\n", "\\n"},
                                     {"\x01", "\\u0001"},                {"\"\\", "\\\"\\\\"}};
  for (const PieceCase& c : cases) {
    // The positions run from before byte 4096 to after it, so a longer sequence also falls across
    // it: three bytes at 4094 end at 4096. The letters that follow make the cut sequence e2 82
    // break off within the text and not at its end.
    for (std::size_t at = 4088; at <= 4100; ++at) {
      const std::string text = std::string(at, 'x') + c.bytes + "yyyyy";
      EXPECT_EQ(json::to_text(json::Value(text)), "\"" + std::string(at, 'x') + c.written + "yyyyy\"") << at;
    }
  }
  std::string bytes;
  std::string written = "\"";
  // One round adds 40 bytes, so the loop makes 500 rounds. As 4096 is not a multiple of 40, the
  // multiples of 4096 fall at different places of the pattern: 16, 32, 8 and 24 bytes in.
  while (bytes.size() < 20000) {
    for (const PieceCase& c : cases) {
      bytes += c.bytes + "abc";
      written += c.written + "abc";
    }
  }
  EXPECT_EQ(json::to_text(json::Value(bytes)), written + "\"");
}

// Plain bytes are passed in blocks of sixteen and eight, and the last few of a string in one
// word read back from its end: a byte that needs attention is found at every place of a block,
// in strings too short for a block, and as an object key.
TEST(Writer, EscapesAtEveryPlaceOfABlock) {
  struct PlaceCase {
    std::string bytes;
    std::string written;
  };
  // The byte 7f is written as it stands, since only characters below 0x20, quotes and backslashes
  // must be escaped. The NUL is built by count, because a literal "\0" would end at once and give
  // an empty string.
  const std::vector<PlaceCase> cases{{"\"", "\\\""},       {"\\", "\\\\"},          {"\x1f", "\\u001f"},
                                     {"\x7f", "\x7f"},       {"\xc3\xa9", "\xc3\xa9"},   {"\xe2\x82\xac", "\xe2\x82\xac"},
                                     {"\xff", "\uFFFD"},     {"\xe2\x82", "\uFFFD"},     {std::string(1, '\0'), "\\u0000"}};
  for (const PlaceCase& c : cases) {
    // Up to 40 bytes before and 24 after reach past two blocks of sixteen on one side and a block
    // of sixteen and one of eight on the other.
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after = 0; after <= 24; ++after) {
        const std::string text = std::string(before, 'x') + c.bytes + std::string(after, 'y');
        const std::string written = "\"" + std::string(before, 'x') + c.written + std::string(after, 'y') + "\"";
        // ASSERT stops at the first mismatch; with 9225 combinations an EXPECT could flood the
        // output.
        ASSERT_EQ(json::to_text(json::Value(text)), written) << before << " " << after;
        json::Value object = json::Value::object();
        object[text] = nullptr;
        ASSERT_EQ(json::to_text(object), "{" + written + ":null}") << before << " " << after;
      }
    }
  }
}

// The text goes after what the buffer holds, however often the buffer has to grow on the way.
TEST(Writer, AppendsAfterTheBufferAcrossItsGrowth) {
  json::Value values = json::Value::array();
  std::string each;
  for (int i = 0; i < 3000; ++i) {
    const json::Value value{{"n", i}, {"text", std::string(static_cast<std::size_t>(i % 97), 'a') + "\n\u00e9"}};
    // The expected text is put together from elements written one at a time, and must equal the
    // array written in one go. The comma goes before each element but the first.
    each += (i == 0 ? "" : ",") + json::to_text(value);
    values.push_back(value);
  }
  // A small buffer grows twofold; one of a megabyte and more, fourfold.
  for (const std::string& prefix : {std::string("prefix "), std::string((std::size_t{1} << 20) + 3, 'p')}) {
    std::string buffer = prefix;
    // Asks for the spare room to be given up, so that the append has to grow the buffer instead of
    // fitting into what is left.
    buffer.shrink_to_fit();
    json::append_text(buffer, values);
    EXPECT_EQ(buffer, prefix + "[" + each + "]");
    // A second append must leave the first result in place and add no separator of its own.
    json::append_text(buffer, 1.5);
    EXPECT_EQ(buffer, prefix + "[" + each + "]1.5");
  }
}

TEST(Writer, FloatsInTheirShortestFormThatReadsBack) {
  struct FloatCase {
    double value;
    std::string text;
  };
  // Whole numbers keep their .0 so that they read back as floats and not as integers. JSON has no
  // form for NaN or infinity, so both become null.
  for (const FloatCase& c : std::vector<FloatCase>{{1.0, "1.0"},
                                                   {-0.0, "-0.0"},
                                                   {0.1, "0.1"},
                                                   {1.5e-7, "1.5e-7"},
                                                   {1e16, "1e16"},
                                                   {123456789012345.0, "123456789012345.0"},
                                                   {0.0001, "0.0001"},
                                                   {std::numeric_limits<double>::quiet_NaN(), "null"},
                                                   {-std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(json::to_text(c.value), c.text);
    // The cases written as null hold no number to read back. For -0.0 the comparison cannot see
    // the sign, since -0.0 equals 0.0, so the text above is what checks it.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(json::parse(c.text)->get<double>(), c.value);
    }
  }
  // A float is written by its own precision. Turned into a value it is widened to double, and the
  // shortest text for that double shows the digits the float really holds, as the next line
  // expects.
  EXPECT_EQ(json::to_text(0.7f), "0.7");
  EXPECT_EQ(json::to_text(json::to_value(0.7f)), "0.699999988079071");
  EXPECT_EQ(json::to_text(std::numeric_limits<float>::infinity()), "null");
}

TEST(Writer, ValueKeysInByteOrderAndNumberKindsKept) {
  json::Value object = json::Value::object();
  for (const char* key : {"b", "a", "Z", "é"}) object[key] = 1;
  // Order goes by bytes and not by alphabet: Z is 0x5a, a is 0x61, and é starts with 0xc3.
  EXPECT_EQ(json::to_text(object), R"({"Z":1,"a":1,"b":1,"é":1})");
  auto read = json::parse("[1,1.0,-1]");
  ASSERT_TRUE(read);
  // The reader picks the kind by the form of the number: no sign gives unsigned, a decimal point
  // gives float, a minus gives signed.
  EXPECT_TRUE((*read)[0].is_number_unsigned());
  EXPECT_TRUE((*read)[1].is_number_float());
  EXPECT_TRUE((*read)[2].is_number_integer());
  EXPECT_FALSE(json::same((*read)[0], (*read)[1]));
  EXPECT_EQ(json::to_pretty_text(*read), "[\n  1,\n  1.0,\n  -1\n]");
  EXPECT_EQ(json::to_pretty_text(json::Value::object()), "{}");
}

// Integers are one kind whether held signed or unsigned (a number built in code from a signed
// integer against the same number read from text); integers and floats never meet, and floats
// compare bit for bit.
TEST(Sameness, IntegersByValueWhateverTheirSignednessFloatsApart) {
  constexpr auto kMaxUnsigned = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMinSigned = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    json::Value left;
    json::Value right;
    bool same;
  };
  // Two pairs share their 64 bits and still differ: -1 with the greatest unsigned number, and the
  // least signed number with 1 shifted by 63. A comparison after a plain cast would take them for
  // equal. In the other direction 0.0 and -0.0 are equal to == but differ in their bits, so they
  // are not the same.
  const Case cases[] = {
      {"signed 0, unsigned 0", json::Value(0), json::Value(0u), true},
      {"signed 0, 0 read", json::Value(std::int64_t{0}), *json::parse("0"), true},
      {"signed 200, unsigned 200", json::Value(200), json::Value(std::uint64_t{200}), true},
      {"signed -1, -1 read", json::Value(-1), *json::parse("-1"), true},
      {"least signed, read", json::Value(kMinSigned), *json::parse("-9223372036854775808"), true},
      {"greatest signed, unsigned", json::Value(std::numeric_limits<std::int64_t>::max()),
       *json::parse("9223372036854775807"), true},
      {"signed -1, greatest unsigned", json::Value(-1), json::Value(kMaxUnsigned), false},
      {"least signed, its magnitude unsigned", json::Value(kMinSigned), json::Value(std::uint64_t{1} << 63), false},
      {"signed 1, unsigned 2", json::Value(1), json::Value(2u), false},
      {"signed 3, 3.0", json::Value(3), json::Value(3.0), false},
      {"unsigned 3, 3.0 read", json::Value(3u), *json::parse("3.0"), false},
      {"signed 0, -0.0", json::Value(0), json::Value(-0.0), false},
      {"0.0, -0.0", json::Value(0.0), json::Value(-0.0), false},
      {"signed 0, false", json::Value(0), json::Value(false), false},
      {"signed 0, null", json::Value(0), json::Value(nullptr), false},
      {"nested signed, read", json::Value{{"exit_code", 0}, {"all", {1, -2}}},
       *json::parse(R"({"all":[1,-2],"exit_code":0})"), true},
      {"nested signed, read float", json::Value{{"exit_code", 0}}, *json::parse(R"({"exit_code":0.0})"), false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(json::same(each.left, each.right), each.same);
    // The answer must not depend on the order of the arguments, so mixed pairs are tried with
    // either kind on the left.
    EXPECT_EQ(json::same(each.right, each.left), each.same);
  }
}

// A value built in code, written and read back, is the same value.
TEST(Sameness, AValueBuiltInCodeIsTheSameWrittenAndReadBack) {
  json::Value built = json::Value::object();
  // A plain int is held as signed, while the 0 read back from text is unsigned. The test rests on
  // json::same bridging that difference.
  built["exit_code"] = 0;
  built["status"] = std::int64_t{200};
  built["below"] = -5;
  built["least"] = std::numeric_limits<std::int64_t>::min();
  built["greatest"] = std::numeric_limits<std::uint64_t>::max();
  built["count"] = 3u;
  built["ratio"] = 3.0;
  // Must be written as -0.0; the shorter -0 would read back as the integer 0 and no longer be the
  // same.
  built["negative zero"] = -0.0;
  built["list"] = {0, 1, -1};
  // Both layouts have to read back to the same value, so the spaces and line breaks of the pretty
  // form carry no meaning.
  for (const auto& text : {json::to_text(built), json::to_pretty_text(built)}) {
    SCOPED_TRACE(text);
    auto read = json::parse(text);
    ASSERT_TRUE(read);
    EXPECT_TRUE(json::same(built, *read));
    EXPECT_EQ(json::to_text(*read), json::to_text(built));
  }
}

}  // namespace
