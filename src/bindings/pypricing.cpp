/*
 * Supplies model prices and the over-budget decision from Python values. A price table is
 * converted once into C++ values and then answers without Python, whereas a pricing callback is
 * called again for each request; both end in dict_to_token_price, so they read a price dict alike.
 * Failures in a callback do not reach the code that asks: a pricing failure becomes "no price" and
 * a budget failure becomes "stop". The wrappers handed to Python record the callbacks in their
 * `held` beside the provider or hook that uses them.
 */
#include "bindings/pypricing.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "bindings/arguments.hpp"
#include "bindings/pycallback.hpp"
#include "bindings/pyharness.hpp"
#include "bindings/registry.hpp"
#include "platform/log.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using tessel_types::TokenPrice;

// One part of a price: Python's float conversion, 0.0 when the key is absent or the value does
// not convert. Only a failing lookup raises.
double price_part(const py::dict& prices, const char* key) {
  // The reference is borrowed, so it is not released here. Null has two meanings, absent key or
  // failed lookup, and only PyErr_Occurred tells them apart.
  PyObject* value = PyDict_GetItemWithError(prices.ptr(), py::str(key).ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return 0.0;
  }
  const double number = PyFloat_AsDouble(value);
  // PyFloat_AsDouble reports failure as -1.0, which is also a valid number, hence the second test.
  // The int 3 gives 3.0 and a real -1.0 is returned as it is; the str "3.0" raises TypeError and
  // an int too large for a double raises OverflowError, and both end as 0.0.
  if (number == -1.0 && PyErr_Occurred()) {
    // A Python error left pending would surface in some later, unrelated call.
    PyErr_Clear();
    return 0.0;
  }
  return number;
}

// The dict {"input_per_mtok": 3, "output_per_mtok": "15"} becomes 3.0, 0.0, 0.0, 0.0. An empty
// dict is a price of four zeros, not a missing price, and negative or NaN parts pass through
// unchanged.
TokenPrice dict_to_token_price(const py::dict& prices) {
  TokenPrice price;
  price.input_per_mtok = price_part(prices, "input_per_mtok");
  price.output_per_mtok = price_part(prices, "output_per_mtok");
  price.cache_read_per_mtok = price_part(prices, "cache_read_per_mtok");
  price.cache_write_per_mtok = price_part(prices, "cache_write_per_mtok");
  return price;
}

// Holds a copy of the table that is not changed after construction, so lookups need neither the
// interpreter lock nor a lock of their own. The provider name is ignored: a model has the same
// price under each provider.
class DictPricingProvider final : public tessel_types::PricingProvider {
 public:
  explicit DictPricingProvider(std::unordered_map<std::string, TokenPrice> prices) : prices_(std::move(prices)) {}
  std::optional<TokenPrice> price_for(std::string_view model, std::string_view) const override {
    // The map is keyed by std::string and has no lookup by view, so the view is copied for the
    // search. A model name that differs in case or suffix is not found.
    if (auto found = prices_.find(std::string(model)); found != prices_.end()) return found->second;
    return std::nullopt;
  }

 private:
  std::unordered_map<std::string, TokenPrice> prices_;
};

// Asked on the thread that needs the price (the caller's own when a blocking call runs its work
// there), holding the interpreter lock for the call, in a context of its own.
class CallbackPricingProvider final : public tessel_types::PricingProvider {
 public:
  explicit CallbackPricingProvider(PyRef callback) : callback_(std::move(callback)) {}
  std::optional<TokenPrice> price_for(std::string_view model, std::string_view provider) const override {
    // Stays empty unless a dict was converted in full, so each early way out of the lambda means
    // "no price".
    std::optional<TokenPrice> price;
    with_python_callback([&] {
      // Declared inside the lambda so that its reference is dropped while the interpreter lock is
      // still held.
      py::object answer;
      try {
        // The call and the handler share the lambda, so the failure text is also read under the
        // interpreter lock.
        answer = callback_.get()(py::str(std::string(model)), py::str(std::string(provider)));
      } catch (...) {
        const std::string text = detail::current_python_failure_text();
        KORVO_LOG_WARN("korvo::pypricing", "pricing callback for model '" + std::string(model) + "' failed: " + text);
        return;
      }
      // None is the normal way to say "no price"; another type that is not a dict is treated the
      // same, without a log line.
      if (!PyDict_Check(answer.ptr())) return;
      try {
        // The assignment happens only after the conversion returned, so a lookup that raises
        // leaves `price` empty.
        price = dict_to_token_price(py::reinterpret_borrow<py::dict>(answer));
      } catch (py::error_already_set&) {
      }
    });
    return price;
  }

 private:
  PyRef callback_;
};

// Asks a Python callback whether a run over its budget may go on. Only a real True does that:
// False, a wrong type and an exception all lead to false.
class PyBudgetCallback final : public tessel_runtime::control::BudgetExceededHook {
 public:
  explicit PyBudgetCallback(CallbackPair callback) : callback_(std::move(callback)) {}
  bool on_budget_exceeded(const tessel_types::CostAggregate& aggregate, double limit) override {
    // The callback pair, the costs and the limit are captured by value, so the work does not lean
    // on the references and locals of this frame.
    auto outcome = dispatch_callback([callback = callback_, aggregate, limit] {
      py::object answer = call_callback_with_mode(callback, cost_aggregate_to_dict(aggregate), limit);
      // Truthiness is not enough: 1, "yes" or a numpy boolean is refused as an error, and so is
      // the None of a callback that forgot to return something.
      if (!PyBool_Check(answer.ptr())) throw cast_error(answer, "bool");
      return answer.ptr() == Py_True;
    });
    if (outcome) return *outcome;
    KORVO_LOG_WARN("korvo::pybudget", (outcome.error().join_failed ? "BudgetExceededHook join error: "
                                                                    : "BudgetExceededHook error: ") +
                                          outcome.error().text);
    return false;
  }

 private:
  CallbackPair callback_;
};

// A bad key or value throws before a provider exists, so there is no partly filled one. Changes
// made to the Python dict after the call have no effect on the prices.
py::object create_pricing_provider(py::handle table) {
  if (!PyDict_Check(table.ptr())) throw argument_type_error(table, "table", "dict");
  std::unordered_map<std::string, TokenPrice> prices;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(table)) {
    if (!PyUnicode_Check(key.ptr())) throw cast_error(key, "str");
    if (!PyDict_Check(value.ptr())) throw cast_error(value, "dict");
    prices.insert_or_assign(std::string(utf8_text(key)), dict_to_token_price(py::reinterpret_borrow<py::dict>(value)));
  }
  return py::cast(PyPricingProvider{std::make_shared<DictPricingProvider>(std::move(prices))});
}

}  // namespace

py::object make_pricing_provider_class(py::module_& module) {
  return opaque_class<PyPricingProvider>(
      module, "PricingProvider",
      "Prices per model, made by create_pricing_provider or "
      "create_pricing_provider_callback; hand it to HarnessBuilder.pricing.",
      "they are made by create_pricing_provider() or create_pricing_provider_callback()");
}

py::object make_create_pricing_provider(py::module_& module) {
  return make_function(module, "create_pricing_provider", &create_pricing_provider,
                       "create_pricing_provider(table)\n--\n\n"
                       "Prices from a table {model: {\"input_per_mtok\", \"output_per_mtok\", \"cache_read_per_mtok\", "
                       "\"cache_write_per_mtok\"}} in US dollars per million tokens. Models are matched exactly. A "
                       "part whose key is absent (a misspelt key is ignored) or whose value is not a number (a str, "
                       "even \"3.0\", or None) is 0.0, without a warning; a price with a negative, infinite or NaN "
                       "part counts as none when a call is priced, with a warning.",
                       py::arg("table"));
}

py::object make_create_pricing_provider_callback(py::module_& module) {
  return make_function(
      module, "create_pricing_provider_callback",
      [](py::object callback) {
        PyPricingProvider wrapper;
        // The wrapper has to exist first, since the provider's reference to the callback is made
        // through the wrapper's `held`.
        wrapper.provider = std::make_shared<CallbackPricingProvider>(wrapper.held.callable(std::move(callback)));
        return py::cast(std::move(wrapper));
      },
      "create_pricing_provider_callback(callback)\n--\n\n"
      "Prices from callback(model, provider), which returns a price dict or None. It runs on the thread that "
      "counts the cost, holding the interpreter lock; an exception is logged and counts as no price.",
      py::arg("callback"));
}

py::object make_budget_exceeded_hook_class(py::module_& module) {
  return opaque_class<PyBudgetExceededHook>(
      module, "BudgetExceededHook",
      "Made by create_budget_exceeded_hook; hand it to HarnessBuilder.budget.",
      "they are made by create_budget_exceeded_hook()");
}

py::object make_create_budget_exceeded_hook(py::module_& module) {
  return make_function(
      module, "create_budget_exceeded_hook",
      [](py::object callback) {
        CallbackPair pair = CallbackPair::wrap(std::move(callback));
        PyBudgetExceededHook wrapper;
        // Recorded before the next line moves the pair into the hook; after that move
        // `pair.callback` could no longer be relied on.
        wrapper.held.add(pair.callback, true);
        wrapper.hook = std::make_shared<PyBudgetCallback>(std::move(pair));
        return py::cast(std::move(wrapper));
      },
      "create_budget_exceeded_hook(callback)\n--\n\n"
      "Asked once the run's cost passed the budget: callback(cost, limit) returns True to go on, False to stop. "
      "Anything but a bool, or an exception, stops (with a warning). May be an async def.",
      py::arg("callback"));
}

}  // namespace bindings
