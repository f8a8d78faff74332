// How deeply JSON nests, and that the limit the checks use is the reader's own.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"
#include "platform/json/nesting.hpp"

namespace {

namespace json = platform::json;

// Arrays alone, each inside the one before: 3 gives [[[]]]. It needs at least one level to be a
// JSON text.
std::string nested_text(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Nesting, TheChecksLimitIsWhatTheReaderReads) {
  EXPECT_TRUE(json::parse(nested_text(json::kMaxNesting)));
  EXPECT_EQ(json::parse(nested_text(json::kMaxNesting + 1)).error().description(), "recursion limit exceeded");
  // Exactly as deep as the limit, so the check must say no at the limit and yes one below it. An
  // error of one level in either direction fails one of the two.
  const json::Value deepest = *json::parse(nested_text(json::kMaxNesting));
  EXPECT_FALSE(json::nests_deeper_than(deepest, json::kMaxNesting));
  EXPECT_TRUE(json::nests_deeper_than(deepest, json::kMaxNesting - 1));
  EXPECT_EQ(json::to_measured_text(deepest).nesting, static_cast<std::uint32_t>(json::kMaxNesting));
}

struct TextCase {
  std::string text;
  std::uint32_t nesting;
};

class MeasuredText : public testing::TestWithParam<TextCase> {};

// The nesting is measured as the text is written, brackets inside strings aside.
TEST_P(MeasuredText, CountsTheLevelsWritten) {
  const json::Value value = json::parse(GetParam().text).value();
  const json::MeasuredText measured = json::to_measured_text(value);
  EXPECT_EQ(measured.text, json::to_text(value));
  EXPECT_EQ(measured.nesting, GetParam().nesting);
}

// The count is the deepest level, not the number of brackets: [[],[],[[]]] has four arrays but
// three levels. In {"a":[1,{"b":[]}],"c":{}} the path object, array, object, array gives 4. The
// strings with quotes and backslashes check that an escaped quote does not end a string, and that
// a quote after an escaped backslash does.
INSTANTIATE_TEST_SUITE_P(
    Texts, MeasuredText,
    testing::Values(TextCase{"1", 0}, TextCase{R"("[[{")", 0}, TextCase{"[]", 1}, TextCase{R"({"a":[1,{"b":[]}],"c":{}})", 4},
                    TextCase{R"(["\"[[[", "\\", [["]\\\"]"]]])", 3}, TextCase{R"([[],[],[[]]])", 3}));

// An empty array is itself one level: deeper than 0, not deeper than 1.
TEST(Nesting, ScalarsHoldNoLevels) {
  EXPECT_FALSE(json::nests_deeper_than(json::Value("text"), 0));
  EXPECT_TRUE(json::nests_deeper_than(json::Value::array(), 0));
  EXPECT_FALSE(json::nests_deeper_than(json::Value::array(), 1));
}

}  // namespace
