/*
 * Turns token usage into money and running totals. CostAggregate::add takes the call's price from
 * its caller, works out the cost once through cost_of and adds that same figure to the overall
 * total and the model's entry.
 */
#include "tessel_types/cost.hpp"

namespace tessel_types {

double TokenPrice::cost_of(const TokenUsage& usage) const {
  constexpr double kPerMillion = 1'000'000.0;
  // For example, 500,000 input tokens at 3.0 per million add 0.5 * 3.0 = 1.5.
  return static_cast<double>(usage.input_tokens) / kPerMillion * input_per_mtok +
         static_cast<double>(usage.output_tokens) / kPerMillion * output_per_mtok +
         static_cast<double>(usage.cache_read_tokens) / kPerMillion * cache_read_per_mtok +
         static_cast<double>(usage.cache_creation_tokens) / kPerMillion * cache_write_per_mtok;
}

void CostAggregate::add(const TokenUsage& usage, std::string_view model_key, const std::optional<TokenPrice>& price) {
  total_input_tokens += usage.input_tokens;
  total_output_tokens += usage.output_tokens;
  total_cache_read_tokens += usage.cache_read_tokens;
  total_cache_write_tokens += usage.cache_creation_tokens;
  total_reasoning_tokens += usage.reasoning_tokens;
  // An unpriced call has already raised the token totals, so these can exceed the sums over
  // by_model.
  if (!price) return;
  const double cost = price->cost_of(usage);
  total_cost += cost;
  // A key seen for the first time gets an entry of zeros here.
  ModelCost& entry = by_model[std::string(model_key)];
  entry.input_tokens += usage.input_tokens;
  entry.output_tokens += usage.output_tokens;
  entry.cache_read_tokens += usage.cache_read_tokens;
  entry.cache_write_tokens += usage.cache_creation_tokens;
  entry.reasoning_tokens += usage.reasoning_tokens;
  entry.cost += cost;
  entry.call_count += 1;
}

std::string cost_model_key(std::string_view model, std::string_view provider) {
  if (provider.empty()) return std::string(model);
  std::string key(provider);
  key += '/';
  key += model;
  return key;
}

}  // namespace tessel_types
