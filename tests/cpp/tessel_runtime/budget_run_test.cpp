// Budgets in real loop runs: the should-stop hooks that the builder assembles, combined as the
// harness combines them, decide how a run over a scripted provider ends.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tessel_loop/composite.hpp"
#include "tessel_loop/loop_fn.hpp"
#include "tessel_loop/run_events.hpp"
#include "tessel_loop/scripted_provider.hpp"
#include "tessel_runtime/builder.hpp"

namespace tessel_runtime {
namespace {

using tessel_loop::testing::ScriptedProvider;
using tessel_loop::testing::text_reply;

struct AskedStop final : tessel_types::ShouldStopHook {
  explicit AskedStop(std::function<bool(std::uint32_t)> answer) : answer(std::move(answer)) {}
  bool should_stop(const tessel_types::ShouldStopContext& context) override { return answer(context.turn_index); }
  std::function<bool(std::uint32_t)> answer;
};

struct Exceeded final : control::BudgetExceededHook {
  explicit Exceeded(bool go_on) : go_on(go_on) {}
  bool on_budget_exceeded(const tessel_types::CostAggregate&, double) override { return go_on; }
  bool go_on;
};

// Prices every model at a dollar per input token, so the first answer passes any small limit.
struct DollarPerToken final : tessel_types::PricingProvider {
  std::optional<tessel_types::TokenPrice> price_for(std::string_view, std::string_view) const override {
    return tessel_types::TokenPrice{.input_per_mtok = 1'000'000.0};
  }
};

class BudgetRunTest : public testing::Test {
 protected:
  // Runs one prompt with the hooks a build of `builder` assembles; returns the number of turns.
  std::size_t turns_of(HarnessBuilder builder) {
    for (int reply = 0; reply < 4; ++reply) provider->push(text_reply("answer"));
    auto resolved = std::move(builder).provider("*", provider).resolve_and_build();
    EXPECT_TRUE(resolved.has_value());
    const auto& hooks = resolved->options.hooks;
    tessel_loop::LoopConfig config;
    config.model = "m";
    config.max_tokens = 64;
    config.after_provider_response = std::make_shared<tessel_loop::CompositeAfterProviderResponseHook>(
        hooks.after_provider_response);
    if (!hooks.should_stop.empty()) {
      config.should_stop = std::make_shared<tessel_loop::CompositeShouldStopHook>(hooks.should_stop);
    }
    tessel_types::AgentContext context{{tessel_types::UserMessage{{tessel_types::ContentBlock::Text{"hi"}}, {}}}, {}};
    auto stream = tessel_loop::run_loop(std::move(config), std::move(context), provider);
    return tessel_loop::testing::take_all(stream).all<tessel_types::AgentEvent::TurnStart>().size();
  }

  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

TEST_F(BudgetRunTest, WithinTheLimitARunEndsAsItWouldWithoutABudget) {
  EXPECT_EQ(turns_of(HarnessBuilder("m")), 1u);
  EXPECT_EQ(turns_of(HarnessBuilder("m").budget(100.0, std::make_shared<Exceeded>(false))), 1u);
  // Another hook asks for one more turn; the budget leaves its answer as it is.
  const auto once_more = [] { return std::make_shared<AskedStop>([](std::uint32_t turn) { return turn >= 1; }); };
  EXPECT_EQ(turns_of(HarnessBuilder("m").should_stop_hook(once_more())), 2u);
  EXPECT_EQ(turns_of(HarnessBuilder("m").should_stop_hook(once_more()).budget(100.0, nullptr)), 2u);
}

TEST_F(BudgetRunTest, OverTheLimitTheExceededHookDecides) {
  const auto priced = [] { return HarnessBuilder("m").pricing(std::make_shared<DollarPerToken>()); };
  const auto always_more = [] { return std::make_shared<AskedStop>([](std::uint32_t turn) { return turn >= 3; }); };
  // The first answer costs $10: a stop is requested at once, over a hook that wants more turns.
  EXPECT_EQ(turns_of(priced().should_stop_hook(always_more()).budget(1.0, std::make_shared<Exceeded>(false))), 1u);
  // Letting the run go on leaves the other hook in charge.
  EXPECT_EQ(turns_of(priced().should_stop_hook(always_more()).budget(1.0, std::make_shared<Exceeded>(true))), 4u);
}

}  // namespace
}  // namespace tessel_runtime
