#pragma once
// Condition expressions: small boolean expressions over JSON pointers into one document, the
// structured output of the step that has just finished. An edge whose condition is an expression
// is taken when the expression holds for that output.
//
// JSON form: an object whose "op" names the variant ("exists", "missing", "eq", "ne", "gt",
// "gte", "lt", "lte", "all", "any", "not"), followed by the variant's fields:
//   {"op":"gt","pointer":"/score","value":3.0}   {"op":"all","exprs":[...]}   {"op":"not","expr":{...}}
// The reader also takes the tag anywhere among the members, an integer variant index (0 to 10) as
// the tag, and the positional form ["gt","/score",3].
//
// Nesting: every operation here goes one level deeper per level of the tree, with no limit of its
// own. Trees that readers make are bounded by the JSON reader's nesting limit (at most 127 levels
// of arrays and objects in a document, 128 fail with "recursion limit exceeded"), and values from
// Python are converted under the same limit, so no tree a reader accepts can exhaust the stack.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/indirect.hpp"
#include "platform/json/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace tessel_runtime::workflow {

namespace condition_detail {
enum class Op { Exists, Missing, Eq, Ne, Gt, Gte, Lt, Lte, All, Any };

// Whether the pointer designates something.
template <Op>
struct Presence {
  std::string pointer;
  friend bool operator==(const Presence&, const Presence&) = default;
};
// The designated value against a JSON value, compared with `platform::json::same` (1 is not 1.0).
template <Op>
struct Equality {
  std::string pointer;
  platform::json::Value value;
  friend bool operator==(const Equality& left, const Equality& right) {
    return left.pointer == right.pointer && platform::json::same(left.value, right.value);
  }
};
// The designated number against a constant; a constant may be infinite or NaN when built in code
// (validation refuses such a tree; the writer writes it as null).
template <Op>
struct Comparison {
  std::string pointer;
  double value = 0;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};
}  // namespace condition_detail

struct ConditionExpr {
  using Op = condition_detail::Op;
  using Exists = condition_detail::Presence<Op::Exists>;
  using Missing = condition_detail::Presence<Op::Missing>;
  using Eq = condition_detail::Equality<Op::Eq>;
  using Ne = condition_detail::Equality<Op::Ne>;
  using Gt = condition_detail::Comparison<Op::Gt>;
  using Gte = condition_detail::Comparison<Op::Gte>;
  using Lt = condition_detail::Comparison<Op::Lt>;
  using Lte = condition_detail::Comparison<Op::Lte>;
  struct All {
    std::vector<ConditionExpr> exprs;
    friend bool operator==(const All&, const All&) = default;
  };
  struct Any {
    std::vector<ConditionExpr> exprs;
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct Not {
    platform::Indirect<ConditionExpr> expr;
    friend bool operator==(const Not&, const Not&) = default;
  };

  // In declaration order: the position is the variant index that the reader takes as a tag.
  std::variant<Exists, Missing, Eq, Ne, Gt, Gte, Lt, Lte, All, Any, Not> value;

  // Every pointer of the tree, depth first and children left to right, duplicates kept; the views
  // refer to the tree's own texts and live as long as it.
  std::vector<std::string_view> all_pointers() const;
  // True when a Gt, Gte, Lt or Lte constant anywhere in the tree is infinite or NaN.
  bool has_non_finite_value() const;

  friend bool operator==(const ConditionExpr&, const ConditionExpr&) = default;
};

// Whether `expr` holds for `document` (nullptr: the step produced no structured output). Never
// fails: an absent document, a pointer that designates nothing, a value of the wrong type and NaN
// all make the variant concerned false, and Missing true where nothing is found. Ne is not the
// negation of Eq: both are false where nothing is found, while Not over Eq is true.
bool evaluate_condition(const ConditionExpr& expr, const platform::json::Value* document);

// Reads an expression from a JSON value, or from JSON text read into a value first. Failures carry
// the reader's own texts ("unknown variant `EQ`, expected one of ...", "invalid length 1, expected
// struct variant ConditionExpr::Eq with 2 elements", ...), without a position.
std::expected<ConditionExpr, platform::json::Error> read_condition_expr(const platform::json::Value& value);
std::expected<ConditionExpr, platform::json::Error> read_condition_expr_text(std::string_view text);

inline auto json_record(platform::json::Tag<ConditionExpr>) {
  namespace json = platform::json;
  using E = ConditionExpr;
  return json::tagged<E>(
      "ConditionExpr", "op",
      json::alternative<E::Exists>("exists", "Exists", json::field("pointer", &E::Exists::pointer)),
      json::alternative<E::Missing>("missing", "Missing", json::field("pointer", &E::Missing::pointer)),
      json::alternative<E::Eq>("eq", "Eq", json::field("pointer", &E::Eq::pointer), json::field("value", &E::Eq::value)),
      json::alternative<E::Ne>("ne", "Ne", json::field("pointer", &E::Ne::pointer), json::field("value", &E::Ne::value)),
      json::alternative<E::Gt>("gt", "Gt", json::field("pointer", &E::Gt::pointer), json::field("value", &E::Gt::value)),
      json::alternative<E::Gte>("gte", "Gte", json::field("pointer", &E::Gte::pointer),
                                json::field("value", &E::Gte::value)),
      json::alternative<E::Lt>("lt", "Lt", json::field("pointer", &E::Lt::pointer), json::field("value", &E::Lt::value)),
      json::alternative<E::Lte>("lte", "Lte", json::field("pointer", &E::Lte::pointer),
                                json::field("value", &E::Lte::value)),
      json::alternative<E::All>("all", "All", json::field("exprs", &E::All::exprs)),
      json::alternative<E::Any>("any", "Any", json::field("exprs", &E::Any::exprs)),
      json::alternative<E::Not>("not", "Not", json::field("expr", &E::Not::expr)));
}

}  // namespace tessel_runtime::workflow
