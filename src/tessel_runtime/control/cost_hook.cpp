/*
 * Turns one provider response into an entry in the shared cost total. The price is looked up and
 * checked first, then tokens and price are added together under the total's lock, and last the
 * response goes to the parent counter.
 */
#include "tessel_runtime/control/cost_hook.hpp"

#include <cmath>
#include <string>

#include "platform/log.hpp"

namespace tessel_runtime::control {

namespace {

constexpr std::string_view kTarget = "tessel_runtime::control::cost_hook";

// Zero passes, so a free model counts as priced; NaN and both infinities fail.
bool usable(double price) { return std::isfinite(price) && price >= 0.0; }

// The price as given when every part of it and the call's cost are usable numbers.
std::optional<tessel_types::TokenPrice> checked_price(std::optional<tessel_types::TokenPrice> price,
                                                      const tessel_types::TokenUsage& usage, std::string_view model) {
  if (!price) return std::nullopt;
  // The call's cost is checked as well as the rates, since finite rates times many tokens can
  // still overflow to infinity.
  if (usable(price->input_per_mtok) && usable(price->output_per_mtok) && usable(price->cache_read_per_mtok) &&
      usable(price->cache_write_per_mtok) && usable(price->cost_of(usage))) {
    return price;
  }
  KORVO_LOG_WARN(kTarget, "ignoring a price that is not a finite, non-negative number; the call counts as unpriced",
                 {"model", model}, {"input_per_mtok", price->input_per_mtok},
                 {"output_per_mtok", price->output_per_mtok}, {"cache_read_per_mtok", price->cache_read_per_mtok},
                 {"cache_write_per_mtok", price->cache_write_per_mtok});
  return std::nullopt;
}

}  // namespace

void CostAccumulatorHook::after_response(const tessel_types::ProviderResponseInfo& info) {
  // Without usage there is nothing to count, so the parent is not told either.
  if (!info.usage) return;
  const std::string_view model = info.model ? std::string_view(*info.model) : std::string_view();
  const std::string_view provider = info.provider ? std::string_view(*info.provider) : std::string_view();
  // The pricing provider may call out (into Python, say): ask it before the total is locked.
  std::optional<tessel_types::TokenPrice> price;
  // A response that names no model is never priced, but its tokens still count.
  if (pricing_ && info.model) price = checked_price(pricing_->price_for(model, provider), *info.usage, model);
  const std::string key = tessel_types::cost_model_key(model, provider);
  aggregate_->with([&](tessel_types::CostAggregate& total) { total.add(*info.usage, key, price); });
  if (parent_) parent_->after_response(info);
}

}  // namespace tessel_runtime::control
