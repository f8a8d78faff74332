/*
 * Checks entry ids: how they are generated, parsed, ordered and written as text, debug text and
 * JSON. Parsing accepts several spellings, but output has a single lower-case hyphenated form, so
 * ids can be compared and sorted through their text. The failure tests fix the exact parser
 * messages, which the JSON reader passes on with a position added.
 */
#include "tessel_types/identity.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/case_names.hpp"

namespace tessel_types {
namespace {

constexpr const char* kText = "0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d";

// Ids made within the same millisecond must still increase, so the timestamp alone cannot decide
// the order.
TEST(EntryIdTest, IdsMadeInATightLoopSortInCreationOrder) {
  std::vector<EntryId> ids;
  std::vector<std::string> texts;
  for (int i = 0; i < 10000; ++i) {
    ids.push_back(EntryId::generate());
    texts.push_back(ids.back().to_string());
  }
  EXPECT_EQ(ids.front().uuid().version(), 7);
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  // is_sorted accepts equal neighbours, so this check is what makes the order strict.
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
  EXPECT_TRUE(std::ranges::is_sorted(texts));
  std::unordered_set<EntryId> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
}

TEST(EntryIdTest, AnyAcceptedFormAndVersionReadsBackAsTheLowerCaseHyphenatedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kText, kText},
      {"0190F5C2-8D4E-7A21-9B3C-5E6F7A8B9C0D", kText},
      {"0190f5c28d4e7a219b3c5e6f7a8b9c0d", kText},
      {"{0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d}", kText},
      {"urn:uuid:0190F5C2-8d4e-7a21-9b3c-5e6f7a8b9c0d", kText},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"9f1c2b7e-3d4a-4c5b-8e6f-0a1b2c3d4e5f", "9f1c2b7e-3d4a-4c5b-8e6f-0a1b2c3d4e5f"},
  };
  for (const auto& [form, text] : cases) {
    auto id = EntryId::from_str(form);
    // The streamed part runs only on failure, so error() is not called on a parsed id.
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error();
    EXPECT_EQ(id->to_string(), text) << form;
    EXPECT_EQ(EntryId::from_str(id->to_string()), id);
  }
}

struct ParseFailure {
  std::string text;
  std::string message;
};

class EntryIdParseFailureTest : public testing::TestWithParam<ParseFailure> {};

TEST_P(EntryIdParseFailureTest, ReportsTheParserText) {
  auto id = EntryId::from_str(GetParam().text);
  ASSERT_FALSE(id.has_value()) << GetParam().text;
  EXPECT_EQ(id.error(), GetParam().message);
}

// The rows fix details of the messages. Positions and group numbers count from 0: in
// "0190f5c2-8g4e..." the g is at 10, and "8d4e7" is group 1. In a braced text of full length the
// position counts from after the brace, giving 0, but in the short "{g12345678}" it counts the
// brace, giving 1. "EntryId(" fails at n, since E is a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, EntryIdParseFailureTest,
    testing::Values(ParseFailure{"", "invalid length: found 0"},
                    ParseFailure{std::string(46, 'a'), "invalid length: found 46"},
                    ParseFailure{std::string(33, 'a'), "invalid length: found 33"},
                    ParseFailure{std::string(36, 'a'), "invalid group count: expected 5, found 1"},
                    ParseFailure{"0190f5c2-8g4e-7a21-9b3c-5e6f7a8b9c0d", "invalid character: found `g` at 10"},
                    ParseFailure{"{g190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d}", "invalid character: found `g` at 0"},
                    ParseFailure{"{g12345678}", "invalid character: found `g` at 1"},
                    ParseFailure{"0190f5c2-8d4e7-a21-9b3c-5e6f7a8b9c0d",
                                 "invalid group length in group 1: expected 4, found 5"},
                    ParseFailure{"EntryId(0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d)",
                                 "invalid character: found `n` at 1"}),
    korvo_testing::label_by(&ParseFailure::message));

TEST(EntryIdTest, DebugFormWrapsTheTextForm) {
  EXPECT_EQ(EntryId::from_str(kText)->debug_string(), std::string("EntryId(") + kText + ")");
}

TEST(EntryIdTest, OrderFollowsTheTextForms) {
  const std::vector<std::string> sorted = {
      "00000000-0000-0000-0000-000000000000", "0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d",
      "0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0e", "0190f5c3-0000-7000-8000-000000000000",
      "ff000000-0000-0000-0000-000000000000",
  };
  // Compares each pair both ways and each id with itself, so equal ids must not be less than each
  // other. The id starting with ff must sort last, which needs bytes compared as unsigned.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(*EntryId::from_str(sorted[i]) < *EntryId::from_str(sorted[j]), i < j) << sorted[i] << " " << sorted[j];
    }
  }
}

TEST(EntryIdTest, JsonFormIsTheTextForm) {
  namespace json = platform::json;
  const EntryId id = EntryId::generate();
  EXPECT_EQ(json::to_text(id), "\"" + id.to_string() + "\"");
  EXPECT_EQ(json::from_text<EntryId>(json::to_text(id)), id);
  EXPECT_EQ(json::from_value<EntryId>(json::to_value(id)), id);
  // JSON input may use any spelling the parser accepts, and it is normalized on reading.
  EXPECT_EQ(json::from_text<EntryId>(R"("{0190F5C2-8D4E-7A21-9B3C-5E6F7A8B9C0D}")")->to_string(), kText);

  // Reading from a value has no source position, so the message ends there; reading from text adds
  // line and column. The quoted "0190f5c2" is 10 characters long, and its error is placed at
  // column 10, the closing quote.
  EXPECT_EQ(json::from_value<EntryId>(json::Value(5)).error().message(),
            "invalid type: integer `5`, expected a UUID string");
  EXPECT_EQ(json::from_text<EntryId>("5").error().message(),
            "invalid type: integer `5`, expected a UUID string at line 1 column 1");
  EXPECT_EQ(json::from_text<EntryId>(R"("0190f5c2")").error().message(),
            "invalid length: found 8 at line 1 column 10");
}

}  // namespace
}  // namespace tessel_types
