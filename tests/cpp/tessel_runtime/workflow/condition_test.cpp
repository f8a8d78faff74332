// Condition expressions: their reader's texts, their written form, their evaluation against a
// step's structured output, and the two queries validation relies on.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tessel_runtime/workflow/condition.hpp"

namespace tessel_runtime::workflow {
namespace {

namespace json = platform::json;
using E = ConditionExpr;

// A failed read is recorded as a non-fatal failure naming the text and the reader's message, and
// the caller then carries on with a default expression. The message operands are evaluated only
// when the check fails, so error() is not called on a good read.
E parsed(std::string_view text) {
  auto read = read_condition_expr_text(text);
  EXPECT_TRUE(read) << text << ": " << read.error().message();
  return read ? *read : E{};
}

// The name becomes the suffix of the generated test, so it must be unique within the suite and
// made of letters, digits or underscores.
struct ReadCase {
  std::string name;
  std::string text;
  std::string outcome;  // the written form of what was read, or the failure text
};

// GoogleTest finds this by argument-dependent lookup and shows the expression text when it prints
// the parameter, instead of a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.text; }

class Reading : public testing::TestWithParam<ReadCase> {};

TEST_P(Reading, GivesTheTreeOrTheReadersText) {
  auto read = read_condition_expr_text(GetParam().text);
  // Success and failure share one string comparison, so a text that is wrongly accepted shows the
  // tree it produced beside the error that was expected.
  EXPECT_EQ(read ? json::to_text(*read) : read.error().message(), GetParam().outcome);
}

// Variants count from 0 in the order the error text lists them: index 2 is `eq`, and 11 is one
// past `not` at 10. In the array form the reported lengths leave out the tag, so ["eq","/a"] has
// length 1 and ["exists","/a",1] has length 2. `gt` turns 3 into the double 3.0, while `eq` keeps
// the integer 3. Fields a variant does not use, such as `note` and `value` on `exists`, are
// dropped from the written form.
INSTANTIATE_TEST_SUITE_P(
    ConditionExpr, Reading,
    testing::Values(
        ReadCase{"TagAfterItsFields", R"({"pointer":"/a","note":"x","op":"exists","value":5})",
                 R"({"op":"exists","pointer":"/a"})"},
        ReadCase{"VariantIndexAsTag", R"({"op":2,"pointer":"/a","value":1})", R"({"op":"eq","pointer":"/a","value":1})"},
        ReadCase{"PositionalForm", R"(["gt","/score",3])", R"({"op":"gt","pointer":"/score","value":3.0})"},
        ReadCase{"EqKeepsAnInteger", R"({"op":"eq","pointer":"/a","value":3})", R"({"op":"eq","pointer":"/a","value":3})"},
        ReadCase{"EqTakesNull", R"({"op":"ne","pointer":"/a","value":null})", R"({"op":"ne","pointer":"/a","value":null})"},
        ReadCase{"NestedTrees", R"({"op":"not","expr":{"op":"any","exprs":[["missing",""],{"op":"all","exprs":[]}]}})",
                 R"({"op":"not","expr":{"op":"any","exprs":[{"op":"missing","pointer":""},{"op":"all","exprs":[]}]}})"},
        ReadCase{"TagInAnotherCase", R"({"op":"EQ","pointer":"/a","value":1})",
                 "unknown variant `EQ`, expected one of `exists`, `missing`, `eq`, `ne`, `gt`, `gte`, `lt`, `lte`, "
                 "`all`, `any`, `not`"},
        ReadCase{"IndexPastTheLast", R"({"op":11,"pointer":"/a"})",
                 "invalid value: integer `11`, expected variant index 0 <= i < 11"},
        ReadCase{"NegativeIndex", R"({"op":-1})", "invalid type: integer `-1`, expected variant identifier"},
        ReadCase{"ShortArray", R"(["eq","/a"])", "invalid length 1, expected struct variant ConditionExpr::Eq with 2 elements"},
        ReadCase{"LongArray", R"(["exists","/a",1])", "invalid length 2, expected 1 element in sequence"},
        ReadCase{"EmptyArray", "[]", "missing field `op`"},
        ReadCase{"NoTag", R"({"pointer":"/a"})", "missing field `op`"},
        ReadCase{"NoPointer", R"({"op":"eq","value":1})", "missing field `pointer`"},
        ReadCase{"NoValue", R"({"op":"eq","pointer":"/a"})", "missing field `value`"},
        ReadCase{"GtOfAString", R"({"op":"gt","pointer":"/a","value":"3"})", "invalid type: string \"3\", expected f64"},
        ReadCase{"GtOfNull", R"({"op":"gt","pointer":"/a","value":null})", "invalid type: null, expected f64"},
        ReadCase{"PointerNotAString", R"({"op":"exists","pointer":1})", "invalid type: integer `1`, expected a string"},
        ReadCase{"ExprsNotAList", R"({"op":"all","exprs":{}})", "invalid type: map, expected a sequence"},
        ReadCase{"BadChild", R"({"op":"any","exprs":[{"op":"exists","pointer":"/a"},{"op":"nope"}]})",
                 "unknown variant `nope`, expected one of `exists`, `missing`, `eq`, `ne`, `gt`, `gte`, `lt`, `lte`, "
                 "`all`, `any`, `not`"},
        ReadCase{"NotAnObject", "5", "invalid type: integer `5`, expected internally tagged enum ConditionExpr"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ConditionWriting, ComparisonConstantsAreDoublesAndNonFiniteOnesNull) {
  EXPECT_EQ(json::to_text(E{E::Gt{"/score", 3}}), R"({"op":"gt","pointer":"/score","value":3.0})");
  // JSON has no infinity, so the constant is written as null and its value is lost.
  EXPECT_EQ(json::to_text(E{E::Lte{"/x", std::numeric_limits<double>::infinity()}}),
            R"({"op":"lte","pointer":"/x","value":null})");
  EXPECT_EQ(json::to_text(E{E::Lt{"/x", 0.1}}), R"({"op":"lt","pointer":"/x","value":0.1})");
  // NaN is written as null too, and a comparison refuses null where it expects a number, so such
  // an expression can be written but not read back.
  EXPECT_FALSE(read_condition_expr_text(json::to_text(E{E::Gte{"/x", std::nan("")}})));
}

// An absent document differs from a document that holds null: the first leaves nothing for even
// the empty pointer to find.
struct EvalCase {
  std::string name;
  std::string expr;
  std::optional<std::string> document;  // none: the step gave no structured output
  bool holds;
};

void PrintTo(const EvalCase& c, std::ostream* out) { *out << c.expr << " on " << c.document.value_or("no document"); }

class Evaluation : public testing::TestWithParam<EvalCase> {};

TEST_P(Evaluation, HoldsOrNot) {
  const E expr = parsed(GetParam().expr);
  std::optional<json::Value> document;
  // Parsing happens here rather than in the table, so each document given there must be valid JSON
  // text.
  if (GetParam().document) document = *json::parse(*GetParam().document);
  // A null pointer tells the evaluator that there is no document. Otherwise it points into the
  // local optional, which outlives the call.
  EXPECT_EQ(evaluate_condition(expr, document ? &*document : nullptr), GetParam().holds);
}

// `eq` and `ne` compare kind as well as value, so 1 differs from 1.0, while the ordering operators
// compare numbers across kinds: integer 1 is above 0.5. Ordering against a string or boolean is
// false. When the pointer finds nothing, `ne` is false just like `eq`, yet `not` around `eq` is
// true, so the two are not interchangeable. A member holding null still exists. With no children,
// `all` holds and `any` does not.
INSTANTIATE_TEST_SUITE_P(
    ConditionExpr, Evaluation,
    testing::Values(
        EvalCase{"IntegerIsNotADouble", R"(["eq","/n",1])", R"({"n":1.0})", false},
        EvalCase{"IntegerEqualsInteger", R"(["eq","/n",1])", R"({"n":1})", true},
        EvalCase{"ObjectsEqualWhateverTheirKeyOrder", R"(["eq","/o",{"b":[1,"x"],"a":null}])",
                 R"({"o":{"a":null,"b":[1,"x"]}})", true},
        EvalCase{"EqNullMatchesOnlyNull", R"(["eq","/n",null])", R"({"n":null})", true},
        EvalCase{"EqNullAgainstMissing", R"(["eq","/n",null])", R"({})", false},
        EvalCase{"GtIntegerAgainstDouble", R"(["gt","/n",0.5])", R"({"n":1})", true},
        EvalCase{"GtNegativeInteger", R"(["gt","/n",-3])", R"({"n":-2})", true},
        EvalCase{"GtOfDigitsInAString", R"(["gt","/n",5])", R"({"n":"10"})", false},
        EvalCase{"GteAtTheConstant", R"(["gte","/n",2])", R"({"n":2})", true},
        EvalCase{"LtOnAMissingMember", R"(["lt","/n",5])", R"({})", false},
        EvalCase{"LteOfABoolean", R"(["lte","/n",5])", R"({"n":true})", false},
        EvalCase{"MissingOnAMissingMember", R"(["missing","/n"])", R"({})", true},
        EvalCase{"NeOnAMissingMember", R"(["ne","/n",1])", R"({})", false},
        EvalCase{"NotEqOnAMissingMember", R"(["not",["eq","/n",1]])", R"({})", true},
        EvalCase{"NeOfAnotherKind", R"(["ne","/n",1])", R"({"n":1.0})", true},
        EvalCase{"DoubleNegation", R"(["not",["not",["exists","/n"]]])", R"({"n":0})", true},
        EvalCase{"ExistsWithoutDocument", R"(["exists","/n"])", std::nullopt, false},
        EvalCase{"MissingWithoutDocument", R"(["missing","/n"])", std::nullopt, true},
        EvalCase{"ComparisonWithoutDocument", R"(["gte","/n",0])", std::nullopt, false},
        EvalCase{"AnyWithoutDocument", R"(["any",[["eq","/n",1],["exists",""]]])", std::nullopt, false},
        EvalCase{"NotExistsWithoutDocument", R"(["not",["exists",""]])", std::nullopt, true},
        EvalCase{"ExistsOnNull", R"(["exists","/n"])", R"({"n":null})", true},
        EvalCase{"MissingOnNull", R"(["missing","/n"])", R"({"n":null})", false},
        EvalCase{"EmptyPointerIsTheDocument", R"(["exists",""])", "7", true},
        EvalCase{"PointerWithoutSlash", R"(["exists","n"])", R"({"n":1})", false},
        EvalCase{"EmptyAll", R"(["all",[]])", std::nullopt, true},
        EvalCase{"EmptyAny", R"(["any",[]])", R"({"n":1})", false},
        EvalCase{"AllNeedsEveryChild", R"(["all",[["exists","/a"],["gt","/b",1]]])", R"({"a":0,"b":1})", false},
        EvalCase{"AnyNeedsOneChild", R"(["any",[["exists","/x"],["lt","/b",2]]])", R"({"b":1})", true},
        EvalCase{"IntoAnArray", R"(["eq","/list/1",20])", R"({"list":[10,20]})", true}),
    [](const testing::TestParamInfo<EvalCase>& info) { return info.param.name; });

TEST(ConditionQueries, AllPointersViewTheTreesTextsInOrder) {
  // The tree puts one pointer under a `not`, includes an `any` with no children, and uses "/a"
  // twice, to show that nested pointers are found, an empty list adds nothing and repeats are
  // kept.
  const E tree = parsed(R"(["all",[["exists","/a"],["not",["gt","/b",1]],["any",[]],["eq","/a",0]]])");
  // The views refer to strings owned by `tree`, so it must stay alive and unchanged while they are
  // used.
  const std::vector<std::string_view> pointers = tree.all_pointers();
  ASSERT_EQ(pointers, (std::vector<std::string_view>{"/a", "/b", "/a"}));
  const auto& first = std::get<E::Exists>(std::get<E::All>(tree.value).exprs[0].value);
  // Comparing addresses is what tells a view from a copy, as equal text would pass for both.
  EXPECT_EQ(pointers[0].data(), first.pointer.data()) << "views, not copies";
}

TEST(ConditionQueries, NonFiniteConstantsAnywhereBelow) {
  const double inf = std::numeric_limits<double>::infinity();
  // The tree is read with a finite 0 because JSON text cannot carry an infinity; the constant is
  // replaced in memory below.
  const E deep = parsed(R"(["all",[["exists","/a"],["any",[["not",["lte","/x",0]]]]]])");
  EXPECT_FALSE(deep.has_non_finite_value());
  E with_infinity = deep;
  // The path down is `all`, its second child `any`, that one's first child `not`, then `lte`. Each
  // std::get throws if the tree has another shape, so a change to the text above must be matched
  // here.
  auto& any = std::get<E::Any>(std::get<E::All>(with_infinity.value).exprs[1].value);
  std::get<E::Lte>(std::get<E::Not>(any.exprs[0].value).expr->value).value = inf;
  EXPECT_TRUE(with_infinity.has_non_finite_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro argument in
  // two.
  EXPECT_TRUE((E{E::Gt{"/x", std::nan("")}}.has_non_finite_value()));
  // Very large and very small magnitudes are still finite, including one inside an array compared
  // by `ne`.
  EXPECT_FALSE(parsed(R"(["all",[["eq","/a",1.5e300],["ne","/b",[1e-300]],["lt","/c",1e308]]])").has_non_finite_value());
  EXPECT_FALSE(E{E::Any{}}.has_non_finite_value());
}

TEST(ConditionCopies, AreDeep) {
  const E original = parsed(R"(["not",["all",[["eq","/a",{"k":[1]}]]]])");
  E copy = original;
  // The edit goes through the `not` node, whose child is reached through a pointer; a copy that
  // shared that child would change the original as well.
  auto& eq = std::get<E::Eq>(std::get<E::All>(std::get<E::Not>(copy.value).expr->value).exprs[0].value);
  eq.value["k"].push_back(2);
  // The original still has [1] after 2 was appended to the copy, and the inequality below shows
  // that comparison also looks into nested children.
  EXPECT_EQ(json::to_text(original), R"({"op":"not","expr":{"op":"all","exprs":[{"op":"eq","pointer":"/a","value":{"k":[1]}}]}})");
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace tessel_runtime::workflow
