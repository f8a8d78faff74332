// JSON pointers: escapes, array indices and what designates nothing.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"
#include "platform/json/pointer.hpp"

namespace {

namespace json = platform::json;

struct PointerCase {
  std::string name;
  std::string pointer;
  std::string found;  // the designated value as compact text, or "nothing"
};

class Pointers : public testing::TestWithParam<PointerCase> {};

TEST_P(Pointers, DesignateTheValueOrNothing) {
  // Parsed for the first case and shared by the later ones in the process; const, so no case can
  // change what another finds.
  static const json::Value document =
      *json::parse(R"({"a/b":1,"a~b":2,"~1":3,"":4,"list":[10,20],"n":null,"s":"text","deep":{"x":[{"y":true}]}})");
  const json::Value* found = json::resolve_pointer(document, GetParam().pointer);
  // A null pointer means that nothing is designated, which differs from a JSON null that was
  // found: /n gives "null", /n/x gives "nothing".
  EXPECT_EQ(found == nullptr ? std::string("nothing") : json::to_text(*found), GetParam().found);
}

// In /~01 the ~0 becomes ~ and the 1 stays, which gives the key ~1; undoing ~1 after ~0 would turn
// it into a slash. The index 18446744073709551616 is 2 to the 64th: wrapped to 64 bits it would be
// 0 and wrongly find 10. The whole document comes back with its keys sorted, not in the order of
// the text.
INSTANTIATE_TEST_SUITE_P(
    Rfc6901, Pointers,
    testing::Values(PointerCase{"SlashEscape", "/a~1b", "1"}, PointerCase{"TildeEscape", "/a~0b", "2"},
                    PointerCase{"TildeBeforeOneIsNotASlash", "/~01", "3"}, PointerCase{"EmptyToken", "/", "4"},
                    PointerCase{"WholeDocument", "", "{\"\":4,\"a/b\":1,\"a~b\":2,\"deep\":{\"x\":[{\"y\":true}]},"
                                                    "\"list\":[10,20],\"n\":null,\"s\":\"text\",\"~1\":3}"},
                    PointerCase{"NoLeadingSlash", "a", "nothing"}, PointerCase{"Index", "/list/1", "20"},
                    PointerCase{"IndexZero", "/list/0", "10"}, PointerCase{"LeadingZero", "/list/01", "nothing"},
                    PointerCase{"Sign", "/list/+1", "nothing"}, PointerCase{"Dash", "/list/-", "nothing"},
                    PointerCase{"PastTheEnd", "/list/2", "nothing"},
                    PointerCase{"IndexBeyond64Bits", "/list/18446744073709551616", "nothing"},
                    PointerCase{"Null", "/n", "null"}, PointerCase{"IntoAString", "/s/0", "nothing"},
                    PointerCase{"IntoNull", "/n/x", "nothing"}, PointerCase{"Nested", "/deep/x/0/y", "true"},
                    PointerCase{"TrailingSlashIsAnEmptyKey", "/deep/", "nothing"},
                    PointerCase{"KeyIsExact", "/List/0", "nothing"}),
    [](const testing::TestParamInfo<PointerCase>& info) { return info.param.name; });

// Each escape is undone in place once: a token of millions of escapes resolves at the cost of
// reading it (undone by shifting the rest of the token, this one would take many minutes).
TEST(Pointers, UndoTheEscapesOfAHugeTokenInOnePass) {
  constexpr std::size_t kRepeats = 1'600'000;
  std::string key;
  std::string pointer = "/";
  // Each round adds three characters to the key and the five that stand for them to the pointer,
  // two escapes among them: 3.2 million escapes in one token of 8 million characters.
  for (std::size_t i = 0; i < kRepeats; ++i) {
    key += "a/~";
    pointer += "a~1~0";
  }
  json::Value document = json::Value::object();
  document[key] = 7;
  const json::Value* found = json::resolve_pointer(document, pointer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 7);
  // One more escaped slash makes a key that the document lacks, so the end of the long token
  // counts in the comparison too.
  EXPECT_EQ(json::resolve_pointer(document, pointer + "~1"), nullptr);
}

TEST(Pointers, PointIntoTheDocumentWithoutCopying) {
  const json::Value document = *json::parse(R"({"list":[{"k":"v"}]})");
  // Compares addresses, not values: an equal copy would fail. The pointer returned leads into the
  // document, so it must not be used after the document has gone.
  EXPECT_EQ(json::resolve_pointer(document, "/list/0"), &document["list"][0]);
  EXPECT_EQ(json::resolve_pointer(document, ""), &document);
}

}  // namespace
