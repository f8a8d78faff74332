/*
 * Checks how token usage is turned into money, summed over calls and carried through JSON. A price
 * turns one usage record into a cost, and an aggregate adds that usage to its running totals and,
 * when a price is given, to an entry under the model key. The JSON tests then write aggregates,
 * read them back, and feed the reader both unusual accepted input and malformed text. Each test
 * builds its own aggregate, so the shared strings are the only common data and test order does not
 * matter.
 */
#include "tessel_types/cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/json.hpp"

namespace tessel_types {
namespace {

TEST(TokenPrice, PricesEachCounterPerMillionAndReasoningNotAtAll) {
  const TokenPrice price{3.0, 15.0, 0.3, 3.75};
  EXPECT_EQ(price.cost_of(TokenUsage{.input_tokens = 1'000'000}), 3.0);
  // Rates are per million tokens in the order input, output, cache read, cache write, so 1000
  // input tokens at 3.0 give 0.003 and 2000 output tokens at 15.0 give 0.03. The 5000 reasoning
  // tokens add nothing. The sum is compared with a tolerance because these decimals have no exact
  // binary form.
  EXPECT_DOUBLE_EQ(price.cost_of(TokenUsage{1000, 2000, 3000, 4000, 5000}), 0.003 + 0.03 + 0.0009 + 0.015);
  EXPECT_EQ(price.cost_of(TokenUsage{.reasoning_tokens = 1'000'000}), 0.0);
}

TEST(CostModelKey, NamesTheProviderOnlyWhenGiven) {
  EXPECT_EQ(cost_model_key("m", "anthropic"), "anthropic/m");
  EXPECT_EQ(cost_model_key("m", ""), "m");
}

// Four calls reach the totals, so input is 4 * 100 = 400, while cost covers the three priced ones.
// Each priced call costs 100 * 1.0 / 1e6 + 50 * 2.0 / 1e6 = 0.0002.
TEST(CostAggregate, TotalsCountEveryCallAndEntriesOnlyPricedOnes) {
  const TokenPrice price{1.0, 2.0, 0.0, 0.0};
  const TokenUsage usage{100, 50, 10, 5, 7};
  CostAggregate aggregate;
  aggregate.add(usage, "anthropic/m", price);
  aggregate.add(usage, "anthropic/m", price);
  aggregate.add(usage, "m", price);
  aggregate.add(usage, "unpriced", std::nullopt);

  EXPECT_EQ(aggregate.total_input_tokens, 400u);
  EXPECT_EQ(aggregate.total_output_tokens, 200u);
  EXPECT_EQ(aggregate.total_cache_read_tokens, 40u);
  EXPECT_EQ(aggregate.total_cache_write_tokens, 20u);
  EXPECT_EQ(aggregate.total_reasoning_tokens, 28u);
  const double one_call = price.cost_of(usage);
  EXPECT_DOUBLE_EQ(aggregate.total_cost, 3 * one_call);
  // Stops here if an entry is missing, because at() throws on an absent key.
  ASSERT_EQ(aggregate.by_model.size(), 2u);
  const ModelCost& twice = aggregate.by_model.at("anthropic/m");
  // Exact equality holds for the cost because the entry is built by the same additions; the total
  // above is checked with a tolerance, since three additions can round differently from a
  // multiplication by 3.
  EXPECT_EQ(twice, (ModelCost{200, 100, 20, 10, 14, one_call + one_call, 2}));
  EXPECT_EQ(aggregate.by_model.at("m").call_count, 1u);
  EXPECT_FALSE(aggregate.by_model.contains("unpriced"));
}

TEST(CostAggregate, SumsBeyondThirtyTwoBits) {
  CostAggregate aggregate;
  // This is the largest 32-bit unsigned value, so the second add would wrap in a 32-bit sum. Both
  // the totals and the model entry must hold 2 * 4294967295 = 8589934590.
  const TokenUsage huge{.input_tokens = 4'294'967'295u};
  aggregate.add(huge, "m", TokenPrice{});
  aggregate.add(huge, "m", TokenPrice{});
  EXPECT_EQ(aggregate.total_input_tokens, 8'589'934'590u);
  EXPECT_EQ(aggregate.by_model.at("m").input_tokens, 8'589'934'590u);
}

// The exact text of an empty aggregate: fields in a fixed order, no spaces, and the cost written
// as 0.0 rather than 0.
const std::string kEmptyAggregate =
    R"({"total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,"total_cache_write_tokens":0,)"
    R"("total_reasoning_tokens":0,"total_cost":0.0,"by_model":{}})";

TEST(CostAggregateJson, WritesEveryFieldInOrderAndReadsBack) {
  EXPECT_EQ(platform::json::to_text(CostAggregate{}), kEmptyAggregate);
  EXPECT_EQ(platform::json::from_text<CostAggregate>(kEmptyAggregate), CostAggregate{});

  CostAggregate filled;
  filled.add(TokenUsage{1200, 340, 56, 78, 9}, "anthropic/m", TokenPrice{3.0, 15.0, 0.3, 3.75});
  filled.add(TokenUsage{1, 2, 3, 4, 5}, "other", TokenPrice{0.1, 0.2, 0.0, 0.0});
  // An unpriced call makes totals and entries disagree: total input is 1200 + 1 + 7 = 1208, but
  // the two entries hold 1201. The round trip must therefore keep the stored totals, not rebuild
  // them from the entries.
  filled.add(TokenUsage{7, 7, 7, 7, 7}, "", std::nullopt);
  const std::string text = platform::json::to_text(filled);
  EXPECT_EQ(platform::json::from_text<CostAggregate>(text), filled) << text;
  EXPECT_EQ(platform::json::from_value<CostAggregate>(platform::json::to_value(filled)), filled);
  EXPECT_EQ(platform::json::to_text(ModelCost{1, 2, 3, 4, 5, 0.25, 6}),
            R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4,)"
            R"("reasoning_tokens":5,"cost":0.25,"call_count":6})");
}

// A record may also be an array with its values in field order, and a cost may be an integer. Key
// "m" occurs twice, first as an object with an unknown "note" and then as an array; the later
// value replaces the first, so input is 9 and not 1 + 9.
TEST(CostAggregateJson, AcceptsArraysUnknownKeysIntegerCostsAndRepeatedModelKeys) {
  const auto from_array = platform::json::from_text<CostAggregate>(
      R"([1,2,3,4,5,3,{"m":{"input_tokens":1,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
      R"("reasoning_tokens":0,"cost":3,"call_count":1,"note":"x"},"m":[9,0,0,0,0,0.5,2]}])");
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(from_array->total_cost, 3.0);
  EXPECT_EQ(from_array->total_reasoning_tokens, 5u);
  ASSERT_EQ(from_array->by_model.size(), 1u);
  EXPECT_EQ(from_array->by_model.at("m"), (ModelCost{9, 0, 0, 0, 0, 0.5, 2}));

  // Unknown keys are skipped wherever they stand, including one with a nested value.
  const auto with_unknown = platform::json::from_text<CostAggregate>(
      R"({"extra":[1,{"a":null}],"total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,)"
      R"("total_cache_write_tokens":0,"total_reasoning_tokens":0,"total_cost":0,"by_model":{},"more":true})");
  ASSERT_TRUE(with_unknown) << with_unknown.error().message();
  EXPECT_EQ(*with_unknown, CostAggregate{});
}

// One malformed text and the start of the message it must produce. The label becomes part of the
// test name, so it must be unique here and hold no spaces or punctuation.
struct CostReadFailure {
  std::string label;
  std::string text;
  std::string error_prefix;
};

class CostAggregateReadFailureTest : public ::testing::TestWithParam<CostReadFailure> {};

TEST_P(CostAggregateReadFailureTest, NamesTheFault) {
  const auto& c = GetParam();
  const auto result = platform::json::from_text<CostAggregate>(c.text);
  ASSERT_FALSE(result);
  // Compares only the leading part, so a row may leave out the position that follows, such as the
  // column.
  EXPECT_EQ(result.error().message().substr(0, c.error_prefix.size()), c.error_prefix) << result.error().message();
}

// The five counter fields without braces, so that a row can add its own cost and model part and
// reach the fault it is about.
const std::string kTotals =
    R"("total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,"total_cache_write_tokens":0,)"
    R"("total_reasoning_tokens":0)";

// Some rows also fix which fault wins. With both the cost and the models missing, the cost is
// named, as it comes first in field order. A repeated "total_cost" whose second value is null
// reports the duplicate, not the null. A bad counter is reported before the absent fields are
// noticed.
INSTANTIATE_TEST_SUITE_P(
    Texts, CostAggregateReadFailureTest,
    ::testing::Values(
        CostReadFailure{"MissingByModel", "{" + kTotals + R"(,"total_cost":1.5})", "missing field `by_model` at line 1"},
        CostReadFailure{"FirstMissingInTableOrder", "{" + kTotals + "}", "missing field `total_cost` at line 1"},
        CostReadFailure{"DuplicateKey", "{" + kTotals + R"(,"total_cost":1,"total_cost":null,"by_model":{}})",
                        "duplicate field `total_cost`"},
        CostReadFailure{"NegativeCount", R"({"total_input_tokens":-1})", "invalid value: integer `-1`, expected u64"},
        CostReadFailure{"FractionalCount", R"({"total_input_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
        CostReadFailure{"NullCost", "{" + kTotals + R"(,"total_cost":null,"by_model":{}})", "invalid type: null, expected f64"},
        CostReadFailure{"ShortArray", "[0,0,0,0,0,0.0]",
                        "invalid length 6, expected struct CostAggregate with 7 elements"},
        CostReadFailure{"LongArray", "[0,0,0,0,0,0.0,{},1]", "trailing characters"},
        CostReadFailure{"NotARecord", R"("cost")", "invalid type: string \"cost\", expected struct CostAggregate"},
        CostReadFailure{"ShortModelArray", "[0,0,0,0,0,0.0,{\"m\":[1,2]}]",
                        "invalid length 2, expected struct ModelCost with 7 elements"}),
    [](const auto& info) { return info.param.label; });

// JSON has no NaN, so the writer emits null, which the reader refuses as a cost. An aggregate with
// such a cost can be written but not restored.
TEST(CostAggregateJson, NonFiniteCostIsWrittenAsNullAndDoesNotReadBack) {
  CostAggregate aggregate;
  aggregate.total_cost = std::numeric_limits<double>::quiet_NaN();
  const std::string text = platform::json::to_text(aggregate);
  EXPECT_NE(text.find(R"("total_cost":null)"), std::string::npos) << text;
  EXPECT_FALSE(platform::json::from_text<CostAggregate>(text));
}

}  // namespace
}  // namespace tessel_types
