#pragma once
// The decision taken after a workflow step: where the run goes next. Models read its JSON form in
// the step history of their prompts, and the run state keeps it in every step record.
//
// JSON form: {"to":"<step id>"}, "retry", {"fail":{"reason":"..."}}, {"abort":{...}},
// {"pause":{...}}. Read also: {"retry":null}, and a reason given as a one-element array
// ({"fail":["why"]}); other keys beside "reason" are dropped. Read and written with the JSON
// layer: platform::json::from_text, from_bytes, to_text, append_text.

#include <string>
#include <variant>

#include "platform/json/record.hpp"
#include "tessel_types/errors.hpp"

namespace tessel_runtime::workflow {

class Transition {
 public:
  // Continue with the named step; the engine accepts it only along an edge from the current one.
  struct To {
    std::string step_id;
    friend bool operator==(const To&, const To&) = default;
  };
  // Run the same step again.
  struct Retry {
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  // End the run as failed; the reason becomes the run's error text.
  struct Fail {
    std::string reason;
    friend bool operator==(const Fail&, const Fail&) = default;
  };
  // End the run, recorded as succeeded.
  struct Abort {
    std::string reason;
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  // Stop the run in the paused state, from which it can be resumed.
  struct Pause {
    std::string reason;
    friend bool operator==(const Pause&, const Pause&) = default;
  };

  using Value = std::variant<To, Retry, Fail, Abort, Pause>;

  Transition() : value(Retry{}) {}
  template <tessel_types::AlternativeOf<Value> A>
  Transition(A&& alternative) : value(std::forward<A>(alternative)) {}

  friend bool operator==(const Transition&, const Transition&) = default;

  Value value;
};

inline auto json_record(platform::json::Tag<Transition::To>) {
  return platform::json::transparent(&Transition::To::step_id);
}

inline auto json_record(platform::json::Tag<Transition>) {
  namespace json = platform::json;
  using T = Transition;
  return json::externally_tagged<T>(
      "Transition", json::newtype<T::To>("to", "To"), json::unit<T::Retry>("retry", "Retry"),
      json::alternative<T::Fail>("fail", "Fail", json::field("reason", &T::Fail::reason)),
      json::alternative<T::Abort>("abort", "Abort", json::field("reason", &T::Abort::reason)),
      json::alternative<T::Pause>("pause", "Pause", json::field("reason", &T::Pause::reason)));
}

}  // namespace tessel_runtime::workflow
