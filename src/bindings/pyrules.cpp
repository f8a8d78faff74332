/*
 * Builds approval hooks in steps that hand ownership along: a predicate moves into a rule of a
 * chain builder, build() moves the rules into a chain, and create_rule_approval_hook moves the
 * chain into a hook. The Python objects outlive what they gave away, so each records that it is
 * spent: predicates and chains by a flag, with an inert replacement left inside, the builder by a
 * null pointer. Using a spent object again logs a warning, except for a second build(), which
 * raises.
 */
#include "bindings/pyrules.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyhooks.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"
#include "platform/log.hpp"
#include "tessel_runtime/rules/chain.hpp"
#include "tessel_runtime/rules/hook.hpp"
#include "tessel_runtime/rules/predicates.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

namespace rules = tessel_runtime::rules;

constexpr const char* kRulesTarget = "korvo::pyrules";

// What a used predicate object holds: it never passes.
struct NoopPredicate final : rules::Predicate {
  bool test(std::string_view, const platform::json::Value&) const override { return false; }
};

// Backs `korvo.Predicate`.
struct PyPredicate {
  // Not null from wrap_predicate on: rule() swaps in a NoopPredicate when it takes the real one.
  std::unique_ptr<rules::Predicate> predicate;
  bool used = false;
};

// Backs `korvo.RuleChainBuilder`; empty once built.
struct PyRuleChainBuilder {
  // Null is the mark that build() has run, so rule(), fallback() and build() test it before
  // dereferencing.
  std::unique_ptr<rules::RuleChainBuilder> builder = std::make_unique<rules::RuleChainBuilder>();
};

// Backs `korvo.RuleChain`.
struct PyRuleChain {
  // Stays non-null after use; the chain it points to is replaced by an empty one.
  std::unique_ptr<rules::RuleChain> chain;
  bool used = false;
};

// `name` goes to the type check and `label` into the text of the ValueError. The match is exact
// and case-sensitive: "Allow" raises rather than falling back to some decision.
rules::RuleDecision parse_decision(py::handle word, const char* name, const char* label) {
  const std::string_view text = str_argument(word, name);
  if (text == "allow") return rules::RuleDecision::Allow;
  if (text == "deny") return rules::RuleDecision::Deny;
  throw py::value_error(std::string(label) + " must be 'allow' or 'deny', got '" + std::string(text) + "'");
}

void warn(const std::string& text) { KORVO_LOG_WARN(kRulesTarget, text); }

py::object wrap_predicate(std::unique_ptr<rules::Predicate> predicate) {
  return py::cast(PyPredicate{std::move(predicate)});
}

// Seconds as a duration of whole nanoseconds, with the conversion's own texts.
std::chrono::nanoseconds window_duration(double seconds) {
  // NaN compares false here and is caught by the finite check below; -0.0 passes and gives zero.
  if (seconds < 0) throw py::value_error("cannot convert float seconds to Duration: value is negative");
  const double nanos = seconds * 1e9;
  // The int64 maximum rounds up to 2^63 as a double, hence >=: 2^63 itself would overflow the cast
  // below. For example, 1e10 seconds gives 1e19 nanoseconds, above the limit of about 9.22e18, and
  // is refused.
  if (!std::isfinite(nanos) || nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    throw py::value_error("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  // The cast drops any fraction of a nanosecond: 1.5 seconds gives 1500000000, 1e-10 seconds gives
  // 0.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace

py::object make_predicate_class(py::module_& module) {
  return opaque_class<PyPredicate>(
      module, "Predicate",
      "A test over a tool call, made by a create_*_predicate function; it serves in one rule "
      "only.",
      "they are made by the create_*_predicate functions");
}

py::object make_rule_chain_class(py::module_& module) {
  return opaque_class<PyRuleChain>(
      module, "RuleChain",
      "Ordered approval rules with a fallback, made by RuleChainBuilder.build(); turn it into a hook with "
      "create_rule_approval_hook (once).",
      "they are made by RuleChainBuilder.build()");
}

using RulesBuilder = SelfOf<"korvo.RuleChainBuilder">;

py::object make_rule_chain_builder_class(py::module_& module) {
  return opaque_class<PyRuleChainBuilder>(
      module, "RuleChainBuilder",
      "Made by create_rule_chain(): rule(...) and fallback(...) in any order, then "
      "build().",
      "they are made by create_rule_chain()", [](py::class_<PyRuleChainBuilder>& cls) {
      cls.def(
             "rule",
             [](RulesBuilder self, Str tool_name, Typed<"korvo.Predicate"> predicate, Str on_match) -> RulesBuilder {
               // A reference into the Python object, so the change is kept there and returning
               // self lets calls be chained on the same builder.
               PyRuleChainBuilder& builder = self.cast<PyRuleChainBuilder&>();
               std::string name(str_argument(tool_name, "tool_name"));
               // Tested before the cast, so that a wrong type gives the bindings' own argument
               // error and not pybind11's cast error.
               if (!py::isinstance<PyPredicate>(predicate)) throw argument_type_error(predicate, "predicate", "Predicate");
               PyPredicate& source = predicate.cast<PyPredicate&>();
               // Parsed before the predicate is taken: a bad on_match raises and leaves the
               // predicate usable for another rule.
               const rules::RuleDecision decision = parse_decision(on_match, "on_match", "on_match");
               // From here the predicate is spent, also when the builder turns out to be built
               // already. If one predicate is given to two rules, the first gets the real test and
               // the second the NoopPredicate left behind by the first.
               std::unique_ptr<rules::Predicate> moved = std::exchange(source.predicate, std::make_unique<NoopPredicate>());
               // A rule that can never match is an access check left undone: say so.
               if (source.used) {
                 warn("rule for tool '" + name + "' uses a predicate that an earlier rule already took; it never matches");
               }
               source.used = true;
               if (!builder.builder) {
                 warn("rule for tool '" + name + "' given after build() is ignored");
                 return self;
               }
               *builder.builder = std::move(*builder.builder).rule(rules::Rule{std::move(name), std::move(moved), decision});
               return self;
             },
             "Append a rule: for `tool_name` (\"*\" for every tool), when `predicate` passes, decide `on_match` "
             "(\"allow\" or \"deny\"). The first matching rule decides.",
             py::arg("tool_name"), py::arg("predicate"), py::arg("on_match"))
          .def(
              "fallback",
              [](RulesBuilder self, Str decision) -> RulesBuilder {
                PyRuleChainBuilder& builder = self.cast<PyRuleChainBuilder&>();
                // Checked before the builder's state, so a bad word raises ValueError even after
                // build(), while a good one then only logs a warning.
                const rules::RuleDecision parsed = parse_decision(decision, "decision", "decision");
                if (!builder.builder) {
                  warn("fallback given after build() is ignored");
                  return self;
                }
                *builder.builder = std::move(*builder.builder).fallback(parsed);
                return self;
              },
              "Set the decision when no rule matches (\"deny\" by default).", py::arg("decision"))
          .def(
              "build",
              [](PyRuleChainBuilder& self) {
                if (!self.builder) raise_runtime_error("build() already consumed this builder");
                // Moves the rules out of the builder; the reset below then shows later calls, by a
                // null pointer, that nothing is left to add to.
                auto chain = std::make_unique<rules::RuleChain>(std::move(*self.builder).build());
                self.builder.reset();
                return PyRuleChain{std::move(chain)};
              },
              "The RuleChain of the rules given so far, for create_rule_approval_hook; consumes the builder (a "
              "second build() raises RuntimeError).");
      });
}

py::object make_create_rule_chain(py::module_& module) {
  return make_function(
      module, "create_rule_chain", [] { return PyRuleChainBuilder{}; },
      "create_rule_chain()\n--\n\nStart a rule chain: no rules, fallback \"deny\".");
}

py::object make_create_rule_approval_hook(py::module_& module) {
  return make_function(
      module, "create_rule_approval_hook",
      [](py::handle chain) {
        if (!py::isinstance<PyRuleChain>(chain)) throw argument_type_error(chain, "chain", "RuleChain");
        PyRuleChain& source = chain.cast<PyRuleChain&>();
        // Tested before the flag is set, so the first use stays silent and each later one warns.
        if (source.used) warn("a rule chain already made into a hook is empty: this hook denies every call");
        source.used = true;
        // An empty chain takes the place of the real one, so source.chain can be dereferenced
        // again by a later call, whose hook then holds that empty chain.
        auto hook = std::make_shared<rules::RuleBasedApprovalHook>(std::exchange(*source.chain, rules::RuleChain()));
        // Converted to the before-tool-call interface first, so that HookKind takes it as a hook
        // of that kind.
        return py::cast(PyHookWrapper{HookKind(std::shared_ptr<tessel_types::BeforeToolCallHook>(std::move(hook)))});
      },
      "create_rule_approval_hook(chain)\n--\n\n"
      "A before-tool-call Hook that allows or denies each call by the chain; a denied call gives the model "
      "\"rule denied\". The chain moves into the hook.",
      py::arg("chain"));
}

py::object make_create_contains_predicate(py::module_& module) {
  return make_function(
      module, "create_contains_predicate",
      [](py::handle allowed) {
        return wrap_predicate(std::make_unique<rules::Contains>(str_sequence_argument(allowed, "allowed")));
      },
      "create_contains_predicate(allowed)\n--\n\nPasses when the tool's name is one of `allowed` (a list of str).",
      py::arg("allowed"));
}

py::object make_create_regex_field_predicate(py::module_& module) {
  return make_function(
      module, "create_regex_field_predicate",
      [](py::handle arg_path, py::handle pattern) {
        std::string path(str_argument(arg_path, "arg_path"));
        const std::string_view text = str_argument(pattern, "pattern");
        auto predicate = rules::RegexField::create(std::move(path), text);
        // A bad pattern arrives as an error value and raises when the predicate is created, so it
        // never gets as far as a rule.
        if (!predicate) throw py::value_error("invalid regex: " + predicate.error());
        // create() gives the predicate by value; it moves to the heap because wrap_predicate owns
        // it through a pointer to the base class.
        return wrap_predicate(std::make_unique<rules::RegexField>(std::move(*predicate)));
      },
      "create_regex_field_predicate(arg_path, pattern)\n--\n\n"
      "Passes when the string argument at `arg_path` (dot-separated keys) contains a match of `pattern`.",
      py::arg("arg_path"), py::arg("pattern"));
}

py::object make_create_number_range_predicate(py::module_& module) {
  return make_function(
      module, "create_number_range_predicate",
      [](py::handle arg_path, py::handle min, py::handle max) {
        std::string path(str_argument(arg_path, "arg_path"));
        // The bounds are read after the path, so a bad arg_path is reported first, then min, then
        // max.
        const double low = float_argument(min, "min");
        const double high = float_argument(max, "max");
        return wrap_predicate(std::make_unique<rules::NumberRangeField>(std::move(path), low, high));
      },
      "create_number_range_predicate(arg_path, min, max)\n--\n\n"
      "Passes when the number at `arg_path` lies in [min, max].",
      py::arg("arg_path"), py::arg("min"), py::arg("max"));
}

py::object make_create_rate_limit_predicate(py::module_& module) {
  return make_function(
      module, "create_rate_limit_predicate",
      [](py::handle max, py::handle window_seconds) {
        // Read against the size_t limit first; the narrower 32-bit limit gets its own ValueError
        // below.
        const std::uint64_t count = unsigned_argument(max, "max", std::numeric_limits<std::size_t>::max());
        const double seconds = float_argument(window_seconds, "window_seconds");
        // 4294967295 passes and 4294967296 raises. The test comes after window_seconds is read, so
        // a wrong type there is reported before a max that is too large.
        if (count > std::numeric_limits<std::uint32_t>::max()) {
          throw py::value_error("max must fit in u32, got " + std::to_string(count));
        }
        // Range-checked in nanoseconds, then converted below to the unit of the limiter's clock; a
        // coarser unit would cut the remainder.
        const auto window = window_duration(seconds);
        return wrap_predicate(std::make_unique<rules::RateLimit>(
            static_cast<std::uint32_t>(count),
            std::chrono::duration_cast<rules::RateLimit::Clock::duration>(window)));
      },
      "create_rate_limit_predicate(max, window_seconds)\n--\n\n"
      "Passes for at most `max` calls of each tool within the sliding window.",
      py::arg("max"), py::arg("window_seconds"));
}

}  // namespace bindings
