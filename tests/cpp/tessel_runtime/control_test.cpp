/*
 * Exercises the cost hook and the budget adapter without a run loop, by handing them made-up
 * responses and stop questions. The two meet only in a shared total: the hook adds the tokens and
 * price of each response to it, and the adapter compares its cost with a limit whenever it is
 * asked. The fixtures give every test a fresh total. Prices are per million tokens, so the tests
 * mostly use whole millions to get costs that compare exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "tessel_runtime/control/budget.hpp"
#include "tessel_runtime/control/cost_hook.hpp"

namespace tessel_runtime::control {
namespace {

using tessel_types::CostAggregate;
using tessel_types::ProviderResponseInfo;
using tessel_agent::SharedCost;
using tessel_types::TokenPrice;
using tessel_types::TokenUsage;

// Prices every model alike, and records what it was asked.
struct FixedPricing final : tessel_types::PricingProvider {
  explicit FixedPricing(std::optional<TokenPrice> answer) : price(answer) {}
  // Notes each question as "model|provider", so a test can also prove that no price was looked up.
  std::optional<TokenPrice> price_for(std::string_view model, std::string_view provider) const override {
    asked.emplace_back(std::string(model) + "|" + std::string(provider));
    return price;
  }
  std::optional<TokenPrice> price;
  // Mutable because price_for is const and still has to record.
  mutable std::vector<std::string> asked;
};

// Returns a copy taken inside the access call, so later hook calls do not change what a test has
// already read.
CostAggregate read(const SharedCost& total) {
  return total->with([](const CostAggregate& aggregate) { return aggregate; });
}

// Keeps a missing value apart from an empty string, since the hook is tested with both.
ProviderResponseInfo response(std::optional<TokenUsage> usage, std::optional<std::string> model,
                              std::optional<std::string> provider) {
  ProviderResponseInfo info;
  info.usage = usage;
  info.model = std::move(model);
  info.provider = std::move(provider);
  return info;
}

class CostHookTest : public testing::Test {
 protected:
  SharedCost total = tessel_agent::make_shared_cost();
};

// Four calls of one million tokens at 3.0 make 12.0, of which the two under "anthropic/m" make
// 6.0. An empty provider and a missing one both end up under the plain key "m", and pricing is
// asked with an empty provider in both cases.
TEST_F(CostHookTest, PricesPerMillionTokensUnderTheProviderAndModelKey) {
  auto pricing = std::make_shared<FixedPricing>(TokenPrice{.input_per_mtok = 3.0});
  CostAccumulatorHook hook(total, pricing);
  hook.after_response(response(TokenUsage{.input_tokens = 1'000'000}, "m", "anthropic"));
  hook.after_response(response(TokenUsage{.input_tokens = 1'000'000}, "m", "anthropic"));
  hook.after_response(response(TokenUsage{.input_tokens = 1'000'000}, "m", ""));
  hook.after_response(response(TokenUsage{.input_tokens = 1'000'000}, "m", std::nullopt));
  const CostAggregate spent = read(total);
  EXPECT_EQ(spent.total_cost, 12.0);
  EXPECT_EQ(spent.by_model.at("anthropic/m").cost, 6.0);
  EXPECT_EQ(spent.by_model.at("anthropic/m").call_count, 2u);
  EXPECT_EQ(spent.by_model.at("m").call_count, 2u);
  EXPECT_EQ(pricing->asked, (std::vector<std::string>{"m|anthropic", "m|anthropic", "m|", "m|"}));
}

// Three ways to have no price: no pricing object, no model name, and pricing that knows no answer.
// Tokens still add up over the three calls, for example 3 x 5 = 15 cache-write and 3 x 7 = 21
// reasoning tokens, but no entry per model appears.
TEST_F(CostHookTest, UnpricedCallsCountTokensOnly) {
  const TokenUsage usage{100, 50, 10, 5, 7};
  CostAccumulatorHook(total, nullptr).after_response(response(usage, "m", "p"));
  CostAccumulatorHook(total, std::make_shared<FixedPricing>(TokenPrice{1, 1, 1, 1}))
      .after_response(response(usage, std::nullopt, "p"));
  CostAccumulatorHook(total, std::make_shared<FixedPricing>(std::nullopt)).after_response(response(usage, "m", "p"));
  const CostAggregate spent = read(total);
  EXPECT_EQ(spent.total_input_tokens, 300u);
  EXPECT_EQ(spent.total_cache_write_tokens, 15u);
  EXPECT_EQ(spent.total_reasoning_tokens, 21u);
  EXPECT_EQ(spent.total_cost, 0.0);
  EXPECT_TRUE(spent.by_model.empty());
}

TEST_F(CostHookTest, AResponseWithoutUsageChangesNothing) {
  auto pricing = std::make_shared<FixedPricing>(TokenPrice{1, 1, 1, 1});
  CostAccumulatorHook(total, pricing).after_response(response(std::nullopt, "m", "p"));
  EXPECT_EQ(read(total), CostAggregate{});
  EXPECT_TRUE(pricing->asked.empty());
}

TEST_F(CostHookTest, APriceThatIsNotAUsableNumberCountsAsNoPriceWithAWarning) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The infinite and negative prices belong to kinds of token this response has none of, and they
  // still spoil the whole price. The last price is finite, but a billion tokens at 1e308 per
  // million come to 1e311, beyond the range of a double.
  for (const TokenPrice& bad : {TokenPrice{.input_per_mtok = std::nan("")}, TokenPrice{.output_per_mtok = kInfinity},
                                TokenPrice{.cache_read_per_mtok = -1.0}, TokenPrice{.input_per_mtok = 1e308}}) {
    // Renewed for every price, so each one must cause exactly one warning of its own.
    platform::log::Capture capture;
    CostAccumulatorHook(total, std::make_shared<FixedPricing>(bad))
        .after_response(response(TokenUsage{.input_tokens = 1'000'000'000}, "m", "p"));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, platform::log::Level::Warn);
  }
  const CostAggregate spent = read(total);
  EXPECT_EQ(spent.total_input_tokens, 4'000'000'000u);
  EXPECT_EQ(spent.total_cost, 0.0);
  EXPECT_TRUE(spent.by_model.empty());
}

// A grandchild's hook hands its calls to the child's, which hands them and its own to the
// parent's: each harness counts every call below it once, at its own prices.
TEST_F(CostHookTest, ACallCountsOnceInEachHarnessAboveItAtThatHarnessesPrices) {
  SharedCost child_total = tessel_agent::make_shared_cost();
  SharedCost grandchild_total = tessel_agent::make_shared_cost();
  auto parent = std::make_shared<CostAccumulatorHook>(total, std::make_shared<FixedPricing>(TokenPrice{.input_per_mtok = 2.0}));
  // The third argument is the hook of the harness above. The child has no pricing of its own but
  // still has to pass calls on to the parent.
  auto child = std::make_shared<CostAccumulatorHook>(child_total, nullptr, parent);
  CostAccumulatorHook grandchild(grandchild_total, std::make_shared<FixedPricing>(TokenPrice{.input_per_mtok = 5.0}), child);
  grandchild.after_response(response(TokenUsage{.input_tokens = 1'000'000}, "small", "p"));
  child->after_response(response(TokenUsage{.input_tokens = 3'000'000}, "large", "p"));
  // A response without usage adds nothing at any level, so the count for "p/small" stays at 1.
  grandchild.after_response(response(std::nullopt, "small", "p"));

  const CostAggregate spent = read(total);
  EXPECT_EQ(spent.total_input_tokens, 4'000'000u);
  // At the parent's 2.0 the small call costs 2.0 and the large one 3 x 2.0 = 6.0. The grandchild's
  // 5.0 plays no part here.
  EXPECT_EQ(spent.total_cost, 8.0);
  EXPECT_EQ(spent.by_model.at("p/small").call_count, 1u);
  EXPECT_EQ(spent.by_model.at("p/small").cost, 2.0);
  EXPECT_EQ(spent.by_model.at("p/large").cost, 6.0);
  // The child's own 3 million tokens plus 1 million from below. Its cost stays 0 because prices
  // are not handed along with the calls.
  EXPECT_EQ(read(child_total).total_input_tokens, 4'000'000u);
  EXPECT_EQ(read(child_total).total_cost, 0.0);
  EXPECT_EQ(read(grandchild_total).total_input_tokens, 1'000'000u);
  EXPECT_EQ(read(grandchild_total).total_cost, 5.0);
}

// Answers as told and records the limits it was shown.
struct ScriptedExceeded final : BudgetExceededHook {
  explicit ScriptedExceeded(bool go_on) : answer(go_on) {}
  // Keeps the cost and limit of each question, so an empty list proves the hook was not asked.
  bool on_budget_exceeded(const CostAggregate& aggregate, double limit) override {
    seen.push_back({aggregate.total_cost, limit});
    return answer;
  }
  bool answer;
  std::vector<std::pair<double, double>> seen;
};

class BudgetTest : public testing::Test {
 protected:
  // One million tokens at this price per million cost exactly the given amount, so spend(1.5)
  // raises the total by 1.5 without going through the cost hook.
  void spend(double dollars) {
    total->with([&](CostAggregate& aggregate) {
      aggregate.add(TokenUsage{.input_tokens = 1'000'000}, "m", TokenPrice{.input_per_mtok = dollars});
    });
  }
  // The question is the same each time, a final answer on turn 0, so differing results come from
  // the budget alone.
  bool ask(BudgetControlAdapter& budget) {
    const tessel_types::AssistantMessage message;
    return budget.should_stop({message, 0, tessel_types::StopReason::EndTurn});
  }

  SharedCost total = tessel_agent::make_shared_cost();
};

// The limit itself is still allowed: 1.0 spent against 1.0 is not over. Both adapters see the same
// total and differ only in how they abstain.
TEST_F(BudgetTest, AtTheLimitAbstainsWithoutAskingTheExceededHook) {
  auto exceeded = std::make_shared<ScriptedExceeded>(false);
  spend(1.0);
  BudgetControlAdapter alone(total, 1.0, exceeded, BudgetAbstention::SoleHook);
  BudgetControlAdapter beside(total, 1.0, exceeded, BudgetAbstention::BesideOtherHooks);
  EXPECT_FALSE(alone.requests_stop());
  EXPECT_TRUE(ask(alone)) << "alone, abstaining lets the final answer end the run";
  EXPECT_FALSE(ask(beside)) << "beside other hooks, abstaining leaves the decision to them";
  EXPECT_TRUE(exceeded->seen.empty());
}

// The adapter does not remember an earlier decision. Two questions over the limit give two entries
// of 1.5 against 1.0, so an exceeded hook may change its mind between turns.
TEST_F(BudgetTest, OverTheLimitAsksTheExceededHookEveryTime) {
  spend(1.5);
  auto stop = std::make_shared<ScriptedExceeded>(false);
  BudgetControlAdapter stopping(total, 1.0, stop, BudgetAbstention::BesideOtherHooks);
  EXPECT_TRUE(ask(stopping));
  EXPECT_TRUE(ask(stopping));
  EXPECT_EQ(stop->seen, (std::vector<std::pair<double, double>>{{1.5, 1.0}, {1.5, 1.0}}));

  auto go_on = std::make_shared<ScriptedExceeded>(true);
  BudgetControlAdapter continuing(total, 1.0, go_on, BudgetAbstention::BesideOtherHooks);
  EXPECT_FALSE(ask(continuing));
  BudgetControlAdapter watching(total, 1.0, nullptr, BudgetAbstention::BesideOtherHooks);
  EXPECT_FALSE(ask(watching)) << "without an exceeded hook the limit is only watched";
  EXPECT_EQ(read(total).total_cost, 1.5) << "the budget never changes the total";
}

// The adapter reads the total afresh on each question, so a stop it has requested does not outlast
// a reset.
TEST_F(BudgetTest, AResetTotalIsWithinTheLimitAgain) {
  spend(2.0);
  BudgetControlAdapter budget(total, 1.0, std::make_shared<ScriptedExceeded>(false), BudgetAbstention::SoleHook);
  EXPECT_TRUE(budget.requests_stop());
  // Overwrites the aggregate inside the shared total, which is the one the adapter already
  // watches.
  total->with([](CostAggregate& aggregate) { aggregate = CostAggregate{}; });
  EXPECT_FALSE(budget.requests_stop());
}

}  // namespace
}  // namespace tessel_runtime::control
