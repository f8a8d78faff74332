#include "tessel_runtime/workflow/condition.hpp"

#include <cmath>
#include <concepts>
#include <optional>

#include "platform/json/json.hpp"
#include "platform/json/pointer.hpp"
#include "platform/overloaded.hpp"

namespace tessel_runtime::workflow {

namespace {

using platform::json::Value;
void add_pointers(const ConditionExpr& expr, std::vector<std::string_view>& out) {
  std::visit(
      [&](const auto& node) {
        if constexpr (requires { node.pointer; }) {
          out.push_back(node.pointer);
        } else if constexpr (requires { node.exprs; }) {
          for (const ConditionExpr& child : node.exprs) add_pointers(child, out);
        } else {
          add_pointers(*node.expr, out);
        }
      },
      expr.value);
}

// A JSON number as a double, integers rounded to the nearest; nullopt for every other type.
std::optional<double> number_of(const Value& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

// Applies `holds` to the value the pointer designates; false where there is nothing.
template <class Holds>
bool at_pointer(const Value* document, const std::string& pointer, Holds holds) {
  if (document == nullptr) return false;
  const Value* found = platform::json::resolve_pointer(*document, pointer);
  return found != nullptr && holds(*found);
}

template <class Compare>
bool compare_number(const Value* document, const std::string& pointer, double constant, Compare compare) {
  return at_pointer(document, pointer, [&](const Value& found) {
    const std::optional<double> number = number_of(found);
    return number.has_value() && compare(*number, constant);
  });
}

// One node that is not a Not; the chains of Not above it are resolved by the caller.
bool evaluate_node(const ConditionExpr& expr, const Value* document) {
  const auto holds_anywhere = [](const Value&) { return true; };
  return std::visit(
      platform::Overloaded{
          [&](const ConditionExpr::Exists& node) { return at_pointer(document, node.pointer, holds_anywhere); },
          [&](const ConditionExpr::Missing& node) { return !at_pointer(document, node.pointer, holds_anywhere); },
          [&](const ConditionExpr::Eq& node) {
            return at_pointer(document, node.pointer,
                              [&](const Value& found) { return platform::json::same(found, node.value); });
          },
          [&](const ConditionExpr::Ne& node) {
            return at_pointer(document, node.pointer,
                              [&](const Value& found) { return !platform::json::same(found, node.value); });
          },
          [&](const ConditionExpr::Gt& node) {
            return compare_number(document, node.pointer, node.value, [](double v, double c) { return v > c; });
          },
          [&](const ConditionExpr::Gte& node) {
            return compare_number(document, node.pointer, node.value, [](double v, double c) { return v >= c; });
          },
          [&](const ConditionExpr::Lt& node) {
            return compare_number(document, node.pointer, node.value, [](double v, double c) { return v < c; });
          },
          [&](const ConditionExpr::Lte& node) {
            return compare_number(document, node.pointer, node.value, [](double v, double c) { return v <= c; });
          },
          [&](const ConditionExpr::All& node) {
            for (const ConditionExpr& child : node.exprs) {
              if (!evaluate_condition(child, document)) return false;
            }
            return true;
          },
          [&](const ConditionExpr::Any& node) {
            for (const ConditionExpr& child : node.exprs) {
              if (evaluate_condition(child, document)) return true;
            }
            return false;
          },
          [](const ConditionExpr::Not&) { return false; },  // never reached: chains are walked first
      },
      expr.value);
}

}  // namespace

std::vector<std::string_view> ConditionExpr::all_pointers() const {
  std::vector<std::string_view> pointers;
  add_pointers(*this, pointers);
  return pointers;
}

bool ConditionExpr::has_non_finite_value() const {
  return std::visit(
      [](const auto& node) {
        if constexpr (requires { node.exprs; }) {
          for (const ConditionExpr& child : node.exprs) {
            if (child.has_non_finite_value()) return true;
          }
          return false;
        } else if constexpr (requires { node.expr; }) {
          return node.expr->has_non_finite_value();
        } else if constexpr (requires { { node.value } -> std::same_as<const double&>; }) {
          return !std::isfinite(node.value);
        } else {
          return false;  // Eq and Ne values are JSON values, whose numbers are finite
        }
      },
      value);
}

bool evaluate_condition(const ConditionExpr& expr, const Value* document) {
  // A chain of Not is walked in a loop and inverted once per link, so only All and Any recurse.
  const ConditionExpr* node = &expr;
  bool inverted = false;
  while (const auto* negation = std::get_if<ConditionExpr::Not>(&node->value)) {
    node = &*negation->expr;
    inverted = !inverted;
  }
  return evaluate_node(*node, document) != inverted;
}

std::expected<ConditionExpr, platform::json::Error> read_condition_expr(const Value& value) {
  // Read as an edge condition reads it, which is how every expression reaches the system: an
  // integer variant index is a tag there, and surplus array elements fail by length.
  return platform::json::from_captured_value<ConditionExpr>(value);
}

std::expected<ConditionExpr, platform::json::Error> read_condition_expr_text(std::string_view text) {
  auto value = platform::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_condition_expr(*value);
}

}  // namespace tessel_runtime::workflow
