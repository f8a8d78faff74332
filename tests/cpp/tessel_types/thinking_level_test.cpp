/*
 * Checks how a ThinkingLevel is written and read as JSON, along with its display text. Levels
 * without a payload are bare strings, and a budget is an object with one key, such as
 * {"Budget":2048}. One table takes levels through the writers and back. A second gives texts to
 * the value reader and, wrapped by entry_with, to the text reader of an Entry, and expects both to
 * agree. A third shows that other spellings of the names are refused.
 */
#include "tessel_types/thinking_level.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "support/case_names.hpp"

namespace tessel_types {
namespace {

namespace json = platform::json;
using L = ThinkingLevel;

// A level is only ever read inside an enclosing record that is read whole first, as a session
// entry is; this one stands in for such an entry.
struct LevelChange {
  ThinkingLevel to;
};
struct Entry {
  std::variant<LevelChange> value;
};
// The value of entry_type picks the alternative, whose field to lies beside it in the same object.
inline auto json_record(json::Tag<Entry>) {
  return json::tagged<Entry>("Entry", "entry_type",
                             json::alternative<LevelChange>("thinking_level_change", "LevelChange",
                                                            json::field("to", &LevelChange::to)));
}

// Pastes level_json in unchanged, so it must be complete JSON: a name needs its own quotes, while
// {"Budget":0} goes in as it is.
std::string entry_with(std::string_view level_json) {
  return R"({"entry_type":"thinking_level_change","to":)" + std::string(level_json) + "}";
}

struct FormCase {
  ThinkingLevel level;
  const char* json;     // compact JSON text, also the value form's text
  const char* display;  // the debug text of events
};

class ThinkingLevelForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(ThinkingLevelForm, WritesAndReadsBackInEveryForm) {
  const auto& c = GetParam();
  // Starts with a character in it to show that append_text adds to the buffer and keeps what was
  // there.
  std::string buffer = "x";
  json::append_text(buffer, c.level);
  EXPECT_EQ(buffer, std::string("x") + c.json);

  const json::Value value = json::to_value(c.level);
  // The value form is held to the same literal as the text form, by parsing that literal and
  // comparing the trees.
  EXPECT_TRUE(json::same(value, json::parse(c.json).value()));
  EXPECT_EQ(json::from_value<ThinkingLevel>(value), c.level);

  const auto entry = json::from_text<Entry>(entry_with(c.json));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(std::get<LevelChange>(entry->value).to, c.level);

  EXPECT_EQ(display_text(c.level), c.display);
}

// 4294967295 is 2^32 - 1, the largest budget a u32 can hold. A budget of 0 keeps its own form and
// does not turn into Off.
INSTANTIATE_TEST_SUITE_P(
    Levels, ThinkingLevelForm,
    ::testing::Values(FormCase{L{L::Off{}}, R"("Off")", "Off"}, FormCase{L{L::Minimal{}}, R"("Minimal")", "Minimal"},
                      FormCase{L{L::Low{}}, R"("Low")", "Low"}, FormCase{L{L::Medium{}}, R"("Medium")", "Medium"},
                      FormCase{L{L::High{}}, R"("High")", "High"}, FormCase{L{L::XHigh{}}, R"("XHigh")", "XHigh"},
                      FormCase{L{L::Budget{2048}}, R"({"Budget":2048})", "Budget(2048)"},
                      FormCase{L{L::Budget{0}}, R"({"Budget":0})", "Budget(0)"},
                      FormCase{L{L::Budget{4294967295}}, R"({"Budget":4294967295})", "Budget(4294967295)"}),
    korvo_testing::label_by(&FormCase::display));

TEST(ThinkingLevel, DefaultIsOff) { EXPECT_EQ(ThinkingLevel{}, L{L::Off{}}); }

struct ReadCase {
  const char* json;
  // Also picks the branch of the test: when a level is set, error is not looked at.
  std::optional<ThinkingLevel> level;  // read, or else fails with `error`
  const char* error;
};

class ThinkingLevelRead : public ::testing::TestWithParam<ReadCase> {};

// The {} is filled in by fill below, not by a formatting library.
constexpr const char* kUnknownLower =
    "unknown variant `{}`, expected one of `Off`, `Minimal`, `Low`, `Medium`, `High`, `XHigh`, `Budget`";

// Puts the given text in place of the first {}, so "off" yields "unknown variant `off`, ...".
std::string fill(std::string text, std::string_view with) {
  const auto at = text.find("{}");
  // Without this test a text lacking {} would make replace throw, as npos lies past its end.
  if (at != std::string::npos) text.replace(at, 2, with);
  return text;
}

TEST_P(ThinkingLevelRead, FromAValueAndInsideAnEntry) {
  const auto& c = GetParam();
  const auto from_value = json::from_value<ThinkingLevel>(json::parse(c.json).value());
  const auto in_entry = json::from_text<Entry>(entry_with(c.json));
  if (c.level) {
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, *c.level);
    ASSERT_TRUE(in_entry) << in_entry.error().message();
    EXPECT_EQ(std::get<LevelChange>(in_entry->value).to, *c.level);
    return;
  }
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message(), c.error);
  ASSERT_FALSE(in_entry);
  // An error read from text also carries a position, so the bare description is compared, and the
  // next line checks just that a position exists.
  EXPECT_EQ(in_entry.error().description(), c.error);
  EXPECT_TRUE(in_entry.error().position());
}

// A level without a payload may also be an object whose single key is its name, with null or {} as
// the value; true or a filled map is refused. A budget must be a whole number that fits a u32, so
// 4294967296, one past the largest, fails as a value, while 1.5 and "2048" fail as types. An
// object with no key or with two fails before its names matter.
INSTANTIATE_TEST_SUITE_P(
    Texts, ThinkingLevelRead,
    ::testing::Values(
        ReadCase{R"({"High":null})", L{L::High{}}, ""}, ReadCase{R"({"High":{}})", L{L::High{}}, ""},
        ReadCase{R"({"Off":null})", L{L::Off{}}, ""},
        ReadCase{R"({"High":true})", std::nullopt, "invalid type: boolean `true`, expected unit"},
        ReadCase{R"({"High":{"a":1}})", std::nullopt, "invalid type: map, expected unit"},
        ReadCase{R"({"Budget":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        ReadCase{R"({"Budget":-1})", std::nullopt, "invalid value: integer `-1`, expected u32"},
        ReadCase{R"({"Budget":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
        ReadCase{R"({"Budget":null})", std::nullopt, "invalid type: null, expected u32"},
        ReadCase{R"({"Budget":"2048"})", std::nullopt, "invalid type: string \"2048\", expected u32"},
        ReadCase{R"("Budget")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        ReadCase{R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        ReadCase{R"({"High":null,"Low":null})", std::nullopt, "invalid value: map, expected map with a single key"},
        ReadCase{"4", std::nullopt, "invalid type: integer `4`, expected string or map"},
        ReadCase{"null", std::nullopt, "invalid type: null, expected string or map"},
        ReadCase{R"(["High"])", std::nullopt, "invalid type: sequence, expected string or map"}),
    korvo_testing::label_by(&ReadCase::json));

// Python's lower-case texts are not this record's forms.
class ThinkingLevelPythonText : public ::testing::TestWithParam<const char*> {};

TEST_P(ThinkingLevelPythonText, IsAnUnknownVariant) {
  const auto read = json::from_value<ThinkingLevel>(json::Value(GetParam()));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), fill(kUnknownLower, GetParam()));
  // The same text as the single key of an object must give the same error, so the name is judged
  // in both forms.
  const auto as_key = json::from_value<ThinkingLevel>(json::Value{{GetParam(), nullptr}});
  ASSERT_FALSE(as_key);
  EXPECT_EQ(as_key.error().message(), fill(kUnknownLower, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Texts, ThinkingLevelPythonText,
                         ::testing::Values("off", "high", "xhigh", "budget:2048", "HIGH", ""),
                         korvo_testing::label_by([](const char* text) { return text; }));

}  // namespace
}  // namespace tessel_types
