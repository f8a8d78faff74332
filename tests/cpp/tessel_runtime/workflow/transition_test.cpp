// The transition's JSON form: what models read in the step history and what workflow.json keeps.

#include "tessel_runtime/workflow/transition.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tessel_runtime/records.hpp"

namespace {

namespace json = platform::json;
using tessel_runtime::workflow::Transition;

// Fixes the type for the cases below. Text that can be read gives "read " and the value written
// again; text that can't gives the reader's message.
std::string outcome(std::string_view text) { return tessel_runtime::testing_support::outcome<Transition>(text); }

TEST(TransitionForm, EachVariantWritesAndReadsBack) {
  struct Case {
    Transition transition;
    std::string text;
  };
  // Retry carries nothing and is a bare string, while the others are objects with the variant's
  // name as their single key. Empty strings are written, not dropped. In the last case the C++
  // literal holds a real line feed and tab, and the raw string holds their JSON escapes; letters
  // beyond ASCII are written as they are.
  for (const Case& c : std::vector<Case>{
           {Transition::To{"b"}, R"({"to":"b"})"},
           {Transition::To{""}, R"({"to":""})"},
           {Transition::Retry{}, R"("retry")"},
           {Transition::Fail{"x"}, R"({"fail":{"reason":"x"}})"},
           {Transition::Abort{"done"}, R"({"abort":{"reason":"done"}})"},
           {Transition::Pause{""}, R"({"pause":{"reason":""}})"},
           {Transition::Fail{"say \"no\"\\ \n\tnaïve 日本"}, R"({"fail":{"reason":"say \"no\"\\ \n\tnaïve 日本"}})"},
       }) {
    tessel_runtime::testing_support::expect_round_trip(c.transition, c.text);
  }
}

// Each accepted form is written back in the writer's own form, so what was spelled differently or
// carried extra keys is normalised after one read and write.
TEST(TransitionForm, ReadsTheFormsTheWriterNeverProduces) {
  EXPECT_EQ(outcome(R"({"retry":null})"), R"(read "retry")");
  EXPECT_EQ(outcome(" { \"retry\" : null } "), R"(read "retry")");
  EXPECT_EQ(outcome(R"({"fail":{"reason":"x","k":1}})"), R"(read {"fail":{"reason":"x"}})");
  // The skipped member has a "reason" of its own with a number in it. It must be passed over
  // whole, neither taken for the variant's reason nor refused for its type.
  EXPECT_EQ(outcome(R"({"fail":{"k":{"reason":1},"reason":"x"}})"), R"(read {"fail":{"reason":"x"}})");
  EXPECT_EQ(outcome(R"({"pause":["why"]})"), R"(read {"pause":{"reason":"why"}})");
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores only.
struct RefusedCase {
  std::string name;
  std::string text;
  std::string failure;
};
// GoogleTest finds this by argument lookup and shows the input text when it prints a parameter,
// instead of a dump of the struct's bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.text; }

class TransitionRefused : public testing::TestWithParam<RefusedCase> {};
TEST_P(TransitionRefused, WithTheReadersTextAndPosition) { EXPECT_EQ(outcome(GetParam().text), GetParam().failure); }
// Columns count from 1 and show how far the reader got. An unknown key fails at its closing quote,
// before its value is looked at. In {"retry":{}} the map is refused at 9, the colon before it,
// while the number in {"retry":1} is refused at 10, its own place. A second variant fails at the
// end of the first one's value, where only a closing brace may follow. Text that is cut off
// reports its last character, and the message names what was still open: a value, an object, a
// list or a string.
INSTANTIATE_TEST_SUITE_P(
    TransitionForm, TransitionRefused,
    testing::Values(
        RefusedCase{"CapitalRetry", R"("Retry")",
                    "unknown variant `Retry`, expected one of `to`, `retry`, `fail`, `abort`, `pause` at line 1 column 7"},
        RefusedCase{"UnknownKey", R"({"stop":{}})",
                    "unknown variant `stop`, expected one of `to`, `retry`, `fail`, `abort`, `pause` at line 1 column 7"},
        RefusedCase{"BareTo", R"("to")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
        RefusedCase{"BareFail", R"("fail")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
        RefusedCase{"BarePause", R"("pause")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
        RefusedCase{"ToNumber", R"({"to":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        RefusedCase{"ToNull", R"({"to":null})", "invalid type: null, expected a string at line 1 column 10"},
        RefusedCase{"RetryValue", R"({"retry":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
        RefusedCase{"RetryObject", R"({"retry":{}})", "invalid type: map, expected unit at line 1 column 9"},
        RefusedCase{"FailNumber", R"({"fail":5})",
                    "invalid type: integer `5`, expected struct variant Transition::Fail at line 1 column 9"},
        RefusedCase{"AbortString", R"({"abort":"x"})",
                    "invalid type: string \"x\", expected struct variant Transition::Abort at line 1 column 12"},
        RefusedCase{"NoReason", R"({"fail":{}})", "missing field `reason` at line 1 column 10"},
        RefusedCase{"ReasonTwice", R"({"fail":{"reason":"a","reason":"a"}})",
                    "duplicate field `reason` at line 1 column 30"},
        RefusedCase{"ReasonNumber", R"({"fail":{"reason":1}})",
                    "invalid type: integer `1`, expected a string at line 1 column 19"},
        RefusedCase{"EmptyArray", R"({"fail":[]})",
                    "invalid length 0, expected struct variant Transition::Fail with 1 element at line 1 column 10"},
        RefusedCase{"EmptyPauseArray", R"({"pause":[]})",
                    "invalid length 0, expected struct variant Transition::Pause with 1 element at line 1 column 11"},
        RefusedCase{"LongArray", R"({"fail":["a","b"]})", "trailing characters at line 1 column 14"},
        RefusedCase{"SecondVariant", R"({"to":"a","fail":{"reason":"r"}})", "expected value at line 1 column 9"},
        RefusedCase{"SecondRetry", R"({"retry":null,"retry":null})", "expected value at line 1 column 13"},
        RefusedCase{"EmptyObject", R"({})", "expected value at line 1 column 2"},
        RefusedCase{"Number", R"(5)", "expected value at line 1 column 1"},
        RefusedCase{"Null", R"(null)", "expected value at line 1 column 1"},
        RefusedCase{"Array", R"(["retry"])", "expected value at line 1 column 1"},
        RefusedCase{"KeyNotString", R"({5:null})", "key must be a string at line 1 column 2"},
        RefusedCase{"NoColon", R"({"to" "a"})", "expected `:` at line 1 column 7"},
        RefusedCase{"CutInValue", R"({"to":)", "EOF while parsing a value at line 1 column 6"},
        RefusedCase{"CutInObject", R"({"fail":{"reason":"x")", "EOF while parsing an object at line 1 column 21"},
        RefusedCase{"CutInList", R"({"fail":["x")", "EOF while parsing a list at line 1 column 12"},
        RefusedCase{"CutInString", R"({"to":"ab)", "EOF while parsing a string at line 1 column 9"},
        RefusedCase{"SecondDocument", R"("retry" "retry")", "trailing characters at line 1 column 9"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(TransitionForm, ByteReaderRefusesBrokenUtf8) {
  // The byte 0xff occurs nowhere in valid UTF-8. It is the ninth byte, after the brace, the quoted
  // key, the colon, the opening quote and the a, which is the column reported.
  const std::string text = "{\"to\":\"a\xff\"}";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(json::from_bytes<Transition>(bytes).error().message(), "invalid unicode code point at line 1 column 9");
  // The two-byte é shows that the byte reader accepts well-formed text beyond ASCII.
  const std::string good = R"({"to":"é"})";
  EXPECT_EQ(*json::from_bytes<Transition>(std::vector<std::uint8_t>(good.begin(), good.end())),
            Transition(Transition::To{"é"}));
}

TEST(TransitionForm, DeepNestingStopsAtTheRecursionLimit) {
  // The brackets sit under a key the reader would skip, so this shows that skipped values count
  // towards the nesting limit too.
  const std::string deep = R"({"fail":{"reason":"x","k":)" + std::string(200, '[') + std::string(200, ']') + "}}";
  // Only the start of the message is compared, which leaves the column where the reader stopped
  // open.
  EXPECT_TRUE(outcome(deep).starts_with("recursion limit exceeded at line 1")) << outcome(deep);
}

}  // namespace
