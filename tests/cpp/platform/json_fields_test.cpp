// Field options that only some records need, and records of one member written as that member.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace sample_external {

namespace json = platform::json;

struct Go {
  std::string step;
};
struct Again {};
struct Stop {
  std::string reason;
};
struct Decision {
  std::variant<Go, Again, Stop> value;
};
inline auto json_record(json::Tag<Go>) { return json::transparent(&Go::step); }
inline auto json_record(json::Tag<Decision>) {
  return json::externally_tagged<Decision>("Decision", json::newtype<Go>("go", "Go"),
                                  json::unit<Again>("again", "Again"),
                                  json::alternative<Stop>("stop", "Stop", json::field("reason", &Stop::reason)));
}

struct Piece {
  std::optional<std::string> reasoning_content;
  std::vector<int> calls;
  std::vector<int> parts;
};
bool read_doubled(json::Input& in, std::vector<int>& parts) {
  if (!json::Codec<std::vector<int>>::read(in, parts)) return false;
  for (int& part : parts) part *= 2;
  return true;
}
inline auto json_record(json::Tag<Piece>) {
  return json::record<Piece>(
      "Piece", json::field("reasoning_content", &Piece::reasoning_content).fallback("reasoning"),
      json::field("calls", &Piece::calls).or_default().required_in_array().omit_when_empty(),
      json::field("parts", &Piece::parts).or_default().read_with(&read_doubled));
}

std::string failure(std::string_view text) {
  auto read = json::from_text<Decision>(text);
  return read ? "read" : read.error().message();
}

TEST(Transparent, IsTheValueOfANewtypeVariant) {
  for (const auto& [decision, text] : std::vector<std::pair<Decision, std::string>>{
           {Decision{Go{"b"}}, R"({"go":"b"})"},
           {Decision{Again{}}, R"("again")"},
           {Decision{Stop{"done"}}, R"({"stop":{"reason":"done"}})"}}) {
    EXPECT_EQ(json::to_text(decision), text);
    auto back = json::from_text<Decision>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(json::to_text(*back), text);
  }
  EXPECT_TRUE(std::holds_alternative<Again>(json::from_text<Decision>(R"({"again":null})")->value));
  EXPECT_EQ(std::get<Stop>(json::from_text<Decision>(R"({"stop":["why"]})")->value).reason, "why");
}

TEST(Transparent, FailsAsItsMemberWould) {
  EXPECT_EQ(failure(R"({"go":1})"), "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(failure(R"("go")"), "invalid type: unit variant, expected newtype variant at line 1 column 4");
}

TEST(FieldOptions, FallbackKeyYieldsToTheFieldsOwnKey) {
  EXPECT_EQ(json::from_text<Piece>(R"({"reasoning":"r"})")->reasoning_content, "r");
  EXPECT_EQ(json::from_text<Piece>(R"({"reasoning":{"x":1},"reasoning_content":"c"})")->reasoning_content, "c");
  EXPECT_FALSE(json::from_text<Piece>(R"({"reasoning_content":null,"reasoning":"r"})")->reasoning_content);
  EXPECT_EQ(json::from_text<Piece>(R"({"reasoning":"a","reasoning":"b"})").error().message(),
            "duplicate field `reasoning` at line 1 column 28");
  EXPECT_EQ(json::from_text<Piece>(R"({"reasoning":1})").error().message(),
            "invalid type: integer `1`, expected a string at line 1 column 14");
}

TEST(FieldOptions, EmptyListsLeftOutRequiredArrayPositionsAndOwnReaders) {
  EXPECT_EQ(json::to_text(Piece{"r", {}, {1}}), R"({"reasoning_content":"r","parts":[1]})");
  EXPECT_EQ(json::to_text(Piece{std::nullopt, {3}, {}}), R"({"calls":[3],"parts":[]})");
  EXPECT_TRUE(json::from_text<Piece>("{}")->calls.empty());
  EXPECT_EQ(json::from_text<Piece>(R"(["r"])").error().message(),
            "invalid length 1, expected struct Piece with 3 elements at line 1 column 5");
  EXPECT_EQ(json::from_text<Piece>(R"(["r",[],[1,2]])")->parts, (std::vector<int>{2, 4}));
}

}  // namespace sample_external
