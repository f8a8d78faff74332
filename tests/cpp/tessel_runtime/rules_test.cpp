/*
 * Pins how a tool call is allowed or denied by a chain of rules. A chain goes through its rules in
 * order, and the first one that names the tool and whose predicate holds gives the decision;
 * otherwise the fallback does. The chain tests use a predicate that counts its calls, which makes
 * visible who was asked, and the approval hook turns the decision into the answer for the call.
 * The remaining tests ask the predicates directly about names, number ranges, patterns and rates.
 * The rate limit remembers earlier calls, so the order of calls in its tests matters, and its time
 * comes from a clock the test moves by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "tessel_runtime/rules/chain.hpp"
#include "tessel_runtime/rules/hook.hpp"
#include "tessel_runtime/rules/predicates.hpp"

namespace tessel_runtime::rules {
namespace {

using platform::json::Value;
using namespace std::chrono_literals;

// Counts its calls and answers as told.
struct Recording final : Predicate {
  explicit Recording(bool answer, std::shared_ptr<std::atomic<int>> counter) : answer(answer), calls(std::move(counter)) {}
  // The method is const but still counts, because the counter lies behind a pointer.
  bool test(std::string_view, const Value&) const override {
    ++*calls;
    return answer;
  }
  bool answer;
  // Shared with the test: the predicate itself moves into a rule and then into the chain, so the
  // test could not reach a plain member afterwards.
  std::shared_ptr<std::atomic<int>> calls;
};

Rule rule(std::string tool, bool holds, RuleDecision decision, std::shared_ptr<std::atomic<int>> calls = nullptr) {
  // The predicate increments without checking for null, so a rule whose calls nobody counts still
  // needs a counter.
  if (!calls) calls = std::make_shared<std::atomic<int>>(0);
  return Rule{std::move(tool), std::make_unique<Recording>(holds, std::move(calls)), decision};
}

// The fallback is Deny unless set, both for a chain from the builder and for a default one, so a
// chain somebody forgot to fill lets no call through.
TEST(RuleChain, WithoutRulesEveryCallGetsTheFallback) {
  EXPECT_EQ(RuleChainBuilder().build().decide("read", Value::object()), RuleDecision::Deny);
  EXPECT_EQ(RuleChain().decide("read", Value::object()), RuleDecision::Deny);
  EXPECT_EQ(RuleChainBuilder().fallback(RuleDecision::Allow).build().decide("read", nullptr), RuleDecision::Allow);
}

// Each rule gets its own counter, so the order of asking can be checked as well as the decision.
// The "*" rule stands for any tool.
TEST(RuleChain, TheFirstRuleThatNamesTheToolAndHoldsDecides) {
  auto read_calls = std::make_shared<std::atomic<int>>(0);
  auto later_calls = std::make_shared<std::atomic<int>>(0);
  const RuleChain denying = RuleChainBuilder()
                                .rule(rule("read", true, RuleDecision::Deny, read_calls))
                                .rule(rule("*", true, RuleDecision::Allow, later_calls))
                                .build();
  EXPECT_EQ(denying.decide("read", nullptr), RuleDecision::Deny);
  EXPECT_EQ(*later_calls, 0) << "rules after the deciding one are not asked";
  // The first rule is passed over by name alone, which is why read_calls stays at the 1 left by
  // the call before.
  EXPECT_EQ(denying.decide("write", nullptr), RuleDecision::Allow);
  EXPECT_EQ(*read_calls, 1) << "a rule that does not name the tool is not asked";
  EXPECT_EQ(denying.decide("Read", nullptr), RuleDecision::Allow) << "names compare with letter case";

  // A rule that names the tool but whose predicate fails does not decide. Its Deny is ignored and
  // the next rule is asked.
  const RuleChain passing = RuleChainBuilder()
                                .rule(rule("read", false, RuleDecision::Deny))
                                .rule(rule("*", true, RuleDecision::Allow))
                                .build();
  EXPECT_EQ(passing.decide("read", nullptr), RuleDecision::Allow);
}

// The single rule covers read, so bash reaches the default fallback and is denied.
TEST(RuleBasedApprovalHook, AllowsOrDeniesWithTheTextTheModelReads) {
  RuleBasedApprovalHook hook(RuleChainBuilder().rule({"read", std::make_unique<Contains>(std::vector<std::string>{"read"}),
                                                      RuleDecision::Allow}).build());
  const tessel_types::AssistantMessage message;
  const Value args = Value::object();
  const auto allowed = hook.on_call({"id-1", "read", args, 0, message});
  EXPECT_TRUE(std::holds_alternative<tessel_types::BeforeToolCallDecision::Allow>(allowed.value));
  const auto denied = hook.on_call({"id-2", "bash", args, 0, message});
  // get_if gives null for another alternative, so the assertion has to stop the test before deny
  // is used.
  const auto* deny = std::get_if<tessel_types::BeforeToolCallDecision::Deny>(&denied.value);
  ASSERT_NE(deny, nullptr);
  EXPECT_EQ(deny->result, (tessel_types::ToolResult{{tessel_types::ContentBlock::Text{"rule denied"}}, nullptr, false}));
}

// Matching is by whole name with letter case, and an empty list passes nothing.
TEST(Contains, PassesExactlyTheListedNames) {
  const Contains contains({"read", "write"});
  EXPECT_TRUE(contains.test("read", nullptr));
  EXPECT_FALSE(contains.test("READ", nullptr));
  EXPECT_FALSE(contains.test("bash", nullptr));
  EXPECT_FALSE(Contains({}).test("read", nullptr));
}

struct FieldCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  Value args;
  bool in_range;  // NumberRangeField("limits.max", 0, 10)
};

class NumberRangeTable : public testing::TestWithParam<FieldCase> {};

// The dots split the path: "limits.max" takes the object under "limits" and then its "max". Both
// bounds belong to the range.
TEST_P(NumberRangeTable, LooksUpThePathAndComparesInclusively) {
  EXPECT_EQ(NumberRangeField("limits.max", 0, 10).test("any", GetParam().args), GetParam().in_range);
}

// -0.0 compares equal to 0 and so meets the lower bound. The string "5" is not converted to a
// number, and an array on the way is not searched, so both fail like a missing field.
INSTANTIATE_TEST_SUITE_P(
    NumberRangeField, NumberRangeTable,
    testing::Values(FieldCase{"UpperBound", Value::parse(R"({"limits":{"max":10}})"), true},
                    FieldCase{"LowerBound", Value::parse(R"({"limits":{"max":0}})"), true},
                    FieldCase{"SignedInside", Value::parse(R"({"limits":{"max":-0.0}})"), true},
                    FieldCase{"FloatAbove", Value::parse(R"({"limits":{"max":10.5}})"), false},
                    FieldCase{"Negative", Value::parse(R"({"limits":{"max":-1}})"), false},
                    FieldCase{"NumericString", Value::parse(R"({"limits":{"max":"5"}})"), false},
                    FieldCase{"MissingObject", Value::parse(R"({"other":1})"), false},
                    FieldCase{"ArrayOnTheWay", Value::parse(R"({"limits":[{"max":5}]})"), false},
                    FieldCase{"NotAnObject", Value::parse("5"), false}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.label); });

// Empty pieces are real keys. The empty path is one empty piece and finds the key "", and "a..b"
// is "a", "", "b", so it does not match an object that has "b" directly under "a".
TEST(NumberRangeField, WalksEveryPieceOfThePathIncludingEmptyOnes) {
  EXPECT_TRUE(NumberRangeField("", 0, 10).test("t", Value::parse(R"({"":3})")));
  EXPECT_TRUE(NumberRangeField("a..b", 0, 10).test("t", Value::parse(R"({"a":{"":{"b":3}}})")));
  EXPECT_FALSE(NumberRangeField("a..b", 0, 10).test("t", Value::parse(R"({"a":{"b":3}})")));
  EXPECT_FALSE(NumberRangeField("x", 10, 0).test("t", Value::parse(R"({"x":5})"))) << "min above max never passes";
}

// A pattern may match anywhere in the field unless it brings its own anchors. A number is not
// turned into text first, so 12 fails like a missing field.
TEST(RegexField, SearchesUnanchoredAndKeepsThePatternsAnchors) {
  const auto contains_ab = RegexField::create("cmd", "ab");
  ASSERT_TRUE(contains_ab.has_value());
  EXPECT_TRUE(contains_ab->test("t", Value::parse(R"({"cmd":"xxabyy"})")));
  EXPECT_FALSE(contains_ab->test("t", Value::parse(R"({"cmd":12})")));
  EXPECT_FALSE(contains_ab->test("t", Value::parse(R"({"other":"ab"})")));
  const auto anchored = RegexField::create("cmd", "^ab$");
  ASSERT_TRUE(anchored.has_value());
  EXPECT_FALSE(anchored->test("t", Value::parse(R"({"cmd":"xxabyy"})")));
  EXPECT_TRUE(anchored->test("t", Value::parse(R"({"cmd":"ab"})")));
}

// A bad pattern is reported when the predicate is created, so it can't end up as a rule that
// silently fails to match.
TEST(RegexField, ReportsAPatternThatDoesNotCompile) {
  const auto broken = RegexField::create("cmd", "(ab");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("missing )"), std::string::npos) << broken.error();
}

// A clock that moves only when the test says so.
struct ManualClock {
  // Shared by the clock and the functions it hands out, so an advance is seen by a limit that
  // already holds its source.
  std::shared_ptr<RateLimit::Clock::time_point> now = std::make_shared<RateLimit::Clock::time_point>();
  RateLimit::ClockSource source() const {
    // Captures a copy of the pointer and not this, so the function stays valid even if the clock
    // object is gone.
    return [now = now] { return *now; };
  }
  void advance(RateLimit::Clock::duration by) const { *now += by; }
};

TEST(RateLimit, CountsPassingCallsPerToolWithinASlidingWindow) {
  const ManualClock clock;
  // Two calls per second. Calls at 0 and 400 ms fill the window. At 1000 ms the first has left it,
  // which frees one place, and the next call is refused again. At 1400 ms the one from 400 ms has
  // left too. Had the refused calls been recorded, they would still take up places then.
  const RateLimit limit(2, 1s, clock.source());
  EXPECT_TRUE(limit.test("read", nullptr));
  clock.advance(400ms);
  EXPECT_TRUE(limit.test("read", nullptr));
  EXPECT_FALSE(limit.test("read", nullptr));
  EXPECT_TRUE(limit.test("write", nullptr)) << "every tool has its own window";
  clock.advance(600ms);  // the first call is now exactly one window old
  EXPECT_TRUE(limit.test("read", nullptr));
  EXPECT_FALSE(limit.test("read", nullptr)) << "a refused call does not extend the wait";
  clock.advance(400ms);
  EXPECT_TRUE(limit.test("read", nullptr));
}

// Refused calls leave no entry, not even an empty one for the tool's name, so calls under ever new
// names can't make the table grow.
TEST(RateLimit, WithMaxZeroRefusesEverythingAndKeepsNoEntries) {
  const ManualClock clock;
  const RateLimit limit(0, 1s, clock.source());
  EXPECT_FALSE(limit.test("read", nullptr));
  EXPECT_FALSE(limit.test("write", nullptr));
  EXPECT_TRUE(limit.tracked_tools().empty());
}

// An entry stops counting once it is a full window old. With a zero window that is true at once,
// so a maximum of 1 is not reached although the clock stands still.
TEST(RateLimit, WithAZeroWindowPassesEveryCall) {
  const ManualClock clock;
  const RateLimit limit(1, 0s, clock.source());
  for (int call = 0; call < 3; ++call) EXPECT_TRUE(limit.test("read", nullptr));
}

// Asking the predicate is what records the call, whatever decision the rule carries. Under a Deny
// rule the limit therefore works in reverse: calls within the limit are denied, and those above it
// go on to the fallback.
TEST(RateLimit, CountsCallsThatReachItWhateverTheRuleDecides) {
  const ManualClock clock;
  const RuleChain chain = RuleChainBuilder()
                              .rule({"*", std::make_unique<RateLimit>(1, 1s, clock.source()), RuleDecision::Deny})
                              .fallback(RuleDecision::Allow)
                              .build();
  EXPECT_EQ(chain.decide("read", nullptr), RuleDecision::Deny) << "the first call passes the limit and is denied";
  EXPECT_EQ(chain.decide("read", nullptr), RuleDecision::Allow) << "the second fails the limit: fallback";
}

}  // namespace
}  // namespace tessel_runtime::rules
