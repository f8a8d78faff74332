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
// A Go is written as its one member: Go{"b"} inside a Decision gives {"go":"b"}, not
// {"go":{"step":"b"}}.
inline auto json_record(json::Tag<Go>) { return json::transparent(&Go::step); }
// The tag is the single key around the value, or a bare string for the alternative without data.
// The three kinds differ in what follows the key: newtype hands over to the record of Go, unit has
// nothing to hold, and alternative lists its own fields.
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
// Takes the place of the list's usual reader for one field. It leaves the parsing to the usual
// codec and gives up when that fails, before any element is changed. The doubling shows in the
// result that this reader ran.
bool read_doubled(json::Input& in, std::vector<int>& parts) {
  if (!json::Codec<std::vector<int>>::read(in, parts)) return false;
  for (int& part : parts) part *= 2;
  return true;
}
// Reading and writing are not symmetric here: an empty `calls` is left out while an empty `parts`
// is written as [], and `parts` is doubled on reading only, so [1,2] is read as {2,4} but {1} is
// written as [1].
inline auto json_record(json::Tag<Piece>) {
  return json::record<Piece>(
      "Piece", json::field("reasoning_content", &Piece::reasoning_content).fallback("reasoning"),
      json::field("calls", &Piece::calls).or_default().required_in_array().omit_when_empty(),
      json::field("parts", &Piece::parts).or_default().read_with(&read_doubled));
}

// A text that reads gives "read", so a case that should fail but does not shows up as a plain
// mismatch, and error() is asked only of a result that has one.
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
    // Decision has no equality operator, so the round trip is compared through the text written
    // again.
    EXPECT_EQ(json::to_text(*back), text);
  }
  // Reading accepts more forms than writing makes: a unit alternative as a key with null, and a
  // record as an array of its fields in order.
  EXPECT_TRUE(std::holds_alternative<Again>(json::from_text<Decision>(R"({"again":null})")->value));
  EXPECT_EQ(std::get<Stop>(json::from_text<Decision>(R"({"stop":["why"]})")->value).reason, "why");
}

TEST(Transparent, FailsAsItsMemberWould) {
  // The message asks for a string, the type of the member, and names no struct around it. Column 7
  // is the 1 itself.
  EXPECT_EQ(failure(R"({"go":1})"), "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(failure(R"("go")"), "invalid type: unit variant, expected newtype variant at line 1 column 4");
}

TEST(FieldOptions, FallbackKeyYieldsToTheFieldsOwnKey) {
  EXPECT_EQ(json::from_text<Piece>(R"({"reasoning":"r"})")->reasoning_content, "r");
  // The object under the fallback key would be refused as a string, yet it does no harm once the
  // field's own key is there. The own key wins although it comes second.
  EXPECT_EQ(json::from_text<Piece>(R"({"reasoning":{"x":1},"reasoning_content":"c"})")->reasoning_content, "c");
  // A null under the own key counts as present: it empties the field and the fallback's "r" is not
  // used.
  EXPECT_FALSE(json::from_text<Piece>(R"({"reasoning_content":null,"reasoning":"r"})")->reasoning_content);
  // Two fallback keys are still a duplicate, reported under the key as written. Column 28 is the
  // closing quote of the second one.
  EXPECT_EQ(json::from_text<Piece>(R"({"reasoning":"a","reasoning":"b"})").error().message(),
            "duplicate field `reasoning` at line 1 column 28");
  EXPECT_EQ(json::from_text<Piece>(R"({"reasoning":1})").error().message(),
            "invalid type: integer `1`, expected a string at line 1 column 14");
}

TEST(FieldOptions, EmptyListsLeftOutRequiredArrayPositionsAndOwnReaders) {
  EXPECT_EQ(json::to_text(Piece{"r", {}, {1}}), R"({"reasoning_content":"r","parts":[1]})");
  EXPECT_EQ(json::to_text(Piece{std::nullopt, {3}, {}}), R"({"calls":[3],"parts":[]})");
  EXPECT_TRUE(json::from_text<Piece>("{}")->calls.empty());
  // An object may leave `calls` out, as the line before shows, but an array may not: or_default()
  // covers the missing key, and required_in_array() still demands the position. One element was
  // given, hence length 1.
  EXPECT_EQ(json::from_text<Piece>(R"(["r"])").error().message(),
            "invalid length 1, expected struct Piece with 3 elements at line 1 column 5");
  EXPECT_EQ(json::from_text<Piece>(R"(["r",[],[1,2]])")->parts, (std::vector<int>{2, 4}));
}

}  // namespace sample_external

namespace sample_tree {

namespace json = platform::json;

// A tree whose nodes own their children: a list of them, or a single one on the heap.
struct Node {
  struct Leaf {
    std::string name;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  struct Group {
    std::vector<Node> children;
    friend bool operator==(const Group&, const Group&) = default;
  };
  struct Wrap {
    // Node is not yet complete here, so it cannot be a direct member. The vector in Group may name
    // it already, since std::vector allows an incomplete element type that is completed before its
    // members are used.
    platform::Indirect<Node> inner;
    friend bool operator==(const Wrap&, const Wrap&) = default;
  };
  std::variant<Leaf, Group, Wrap> value;
  friend bool operator==(const Node&, const Node&) = default;
};
inline auto json_record(json::Tag<Node>) {
  // The tag sits under "op" in the same object as the fields of the alternative, so each level of
  // a tree costs one object, plus one array for the children of a group.
  return json::tagged<Node>("Node", "op", json::alternative<Node::Leaf>("leaf", "Leaf", json::field("name", &Node::Leaf::name)),
                            json::alternative<Node::Group>("group", "Group", json::field("children", &Node::Group::children)),
                            json::alternative<Node::Wrap>("wrap", "Wrap", json::field("inner", &Node::Wrap::inner)));
}

struct Strict {
  std::string id;
  std::vector<std::string> tags;
};
// Refusing unknown keys is what lets Either tell its two forms apart: {"id":"a","kind":"k"} has
// all that Strict requires and would otherwise be read as Strict, losing the kind.
inline auto json_record(json::Tag<Strict>) {
  return json::record<Strict>("Strict", json::field("id", &Strict::id), json::field("tags", &Strict::tags).or_default())
      .refuse_unknown_keys();
}
struct Loose {
  std::string id;
  std::string kind;
};
inline auto json_record(json::Tag<Loose>) {
  return json::record<Loose>("Loose", json::field("id", &Loose::id), json::field("kind", &Loose::kind));
}
// The strict form is tried first; a key it does not name sends the value on to the loose form.
struct Either {
  std::variant<Strict, Loose> value;
};
inline auto json_record(json::Tag<Either>) { return json::untagged<Either>("Either"); }

TEST(RecursiveRecords, ReadWriteAndCopyWholeTrees) {
  const std::string text =
      R"({"op":"group","children":[{"op":"wrap","inner":{"op":"wrap","inner":{"op":"leaf","name":"a"}}},{"op":"group","children":[]}]})";
  auto tree = json::from_text<Node>(text);
  ASSERT_TRUE(tree) << tree.error().message();
  // Holds only for a text in the writer's own form: no spaces, the tag first, then the fields in
  // the order of the record.
  EXPECT_EQ(json::to_text(*tree), text);

  Node copy = *tree;
  // Goes down group, wrap, wrap to the leaf "a", through both heap-held nodes, so a copy that
  // shared either of them would change the original's text too.
  auto& inner = std::get<Node::Wrap>(std::get<Node::Group>(copy.value).children[0].value).inner;
  std::get<Node::Leaf>(std::get<Node::Wrap>(inner->value).inner->value).name = "changed";
  EXPECT_EQ(json::to_text(*tree), text) << "a copy shares no node with its original";
  EXPECT_FALSE(copy == *tree);

  // Column 35 is the brace that closes the outer wrap; the leaf that lacks its name ends at column
  // 34.
  EXPECT_EQ(json::from_text<Node>(R"({"op":"wrap","inner":{"op":"leaf"}})").error().message(),
            "missing field `name` at line 1 column 35");
}

TEST(RecursiveRecords, StopAtTheReadersNestingLimit) {
  // The text holds one object more than `wraps`, the leaf being the innermost. So kMaxDepth - 2
  // wraps make kMaxDepth - 1 objects, which still read, and one wrap more makes kMaxDepth objects,
  // which do not.
  auto nested = [](int wraps) {
    std::string text;
    for (int i = 0; i < wraps; ++i) text += R"({"op":"wrap","inner":)";
    text += R"({"op":"leaf","name":"x"})";
    return text + std::string(static_cast<std::size_t>(wraps), '}');
  };
  EXPECT_TRUE(json::from_text<Node>(nested(json::kMaxDepth - 2)));
  EXPECT_EQ(json::from_text<Node>(nested(json::kMaxDepth - 1)).error().description(), "recursion limit exceeded");
}

TEST(RefusedUnknownKeys, FailTheRecordAndLetTheNextAlternativeTry) {
  EXPECT_EQ(json::from_text<Strict>(R"({"id":"a","tags":["t"]})")->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(json::from_text<Strict>(R"({"id":"a","kind":"x"})").error().message(),
            "unknown field `kind`, expected `id` or `tags` at line 1 column 16");
  // Read from a parsed value there is no position to report, so the message ends without line and
  // column. The key is refused for its name, even with null as its value.
  EXPECT_EQ(json::from_value<Strict>(*json::parse(R"({"extra":null,"id":"a"})")).error().message(),
            "unknown field `extra`, expected `id` or `tags`");
  EXPECT_TRUE(std::holds_alternative<Strict>(json::from_text<Either>(R"({"id":"a"})")->value));
  EXPECT_EQ(std::get<Loose>(json::from_text<Either>(R"({"id":"a","kind":"k"})")->value).kind, "k");
  // Strict refuses the key `other` and Loose misses its `kind`. The message names the untagged
  // type and neither of these causes.
  EXPECT_EQ(json::from_text<Either>(R"({"id":"a","other":1})").error().description(),
            "data did not match any variant of untagged enum Either");
}

}  // namespace sample_tree

namespace sample_tree {

TEST(CapturedValues, ReadAsAnUntaggedAlternativeReadsThem) {
  const json::Value value = *json::parse(R"({"op":0,"name":"a"})");
  // The plain reader wants the tag as a string. The captured reader also takes it as the position
  // of the alternative, so 0 selects the first one, the leaf.
  EXPECT_EQ(json::from_value<Node>(value).error().message(), "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(std::get<Node::Leaf>(json::from_captured_value<Node>(value)->value).name, "a");
  // The first element is the tag and the rest are the fields: two are left for a leaf that has
  // one, hence length 2 and not 3.
  EXPECT_EQ(json::from_captured_value<Node>(*json::parse(R"(["leaf","a","b"])")).error().message(),
            "invalid length 2, expected 1 element in sequence");
}

}  // namespace sample_tree
