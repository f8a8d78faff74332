#pragma once
// What model calls cost: prices per million tokens, per-model totals and the totals of a harness
// or a workflow run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/record.hpp"
#include "tessel_types/usage.hpp"

namespace tessel_types {

// US dollars per million tokens. Reasoning tokens have no price of their own.
struct TokenPrice {
  double input_per_mtok = 0.0;
  double output_per_mtok = 0.0;
  double cache_read_per_mtok = 0.0;
  double cache_write_per_mtok = 0.0;

  // The cost of one call: each count is divided by a million before it is multiplied, and the
  // four products are summed in field order (the order matters for the exact floating result).
  double cost_of(const TokenUsage& usage) const;
};

struct ModelCost {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost = 0.0;
  std::uint64_t call_count = 0;

  friend bool operator==(const ModelCost&, const ModelCost&) = default;
};

struct CostAggregate {
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  std::uint64_t total_cache_write_tokens = 0;
  std::uint64_t total_reasoning_tokens = 0;
  double total_cost = 0.0;
  // Keyed by `cost_model_key`; holds priced calls only. Readers of the JSON form must not rely on
  // the order of its members.
  std::map<std::string, ModelCost> by_model;

  // Counts one call that reported usage: the totals always grow; the cost and the per-model
  // entry (created on first use) only when the call has a price.
  void add(const TokenUsage& usage, std::string_view model_key, const std::optional<TokenPrice>& price);

  friend bool operator==(const CostAggregate&, const CostAggregate&) = default;
};

// JSON forms: every field always written and required when read, in declaration order; a cost
// that is not finite is written as null (and then fails to read back).
inline auto json_record(platform::json::Tag<ModelCost>) {
  namespace json = platform::json;
  return json::record<ModelCost>("ModelCost", json::field("input_tokens", &ModelCost::input_tokens),
                                 json::field("output_tokens", &ModelCost::output_tokens),
                                 json::field("cache_read_tokens", &ModelCost::cache_read_tokens),
                                 json::field("cache_write_tokens", &ModelCost::cache_write_tokens),
                                 json::field("reasoning_tokens", &ModelCost::reasoning_tokens),
                                 json::field("cost", &ModelCost::cost),
                                 json::field("call_count", &ModelCost::call_count));
}

inline auto json_record(platform::json::Tag<CostAggregate>) {
  namespace json = platform::json;
  return json::record<CostAggregate>(
      "CostAggregate", json::field("total_input_tokens", &CostAggregate::total_input_tokens),
      json::field("total_output_tokens", &CostAggregate::total_output_tokens),
      json::field("total_cache_read_tokens", &CostAggregate::total_cache_read_tokens),
      json::field("total_cache_write_tokens", &CostAggregate::total_cache_write_tokens),
      json::field("total_reasoning_tokens", &CostAggregate::total_reasoning_tokens),
      json::field("total_cost", &CostAggregate::total_cost), json::field("by_model", &CostAggregate::by_model));
}

// "provider/model" when the provider is named (not empty), otherwise the model alone.
std::string cost_model_key(std::string_view model, std::string_view provider);

// A price source. `provider` is empty when the response named none. Called synchronously and
// from several threads at once.
class PricingProvider {
 public:
  virtual ~PricingProvider() = default;
  virtual std::optional<TokenPrice> price_for(std::string_view model, std::string_view provider) const = 0;
};

}  // namespace tessel_types
