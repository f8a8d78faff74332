#pragma once
// How much reasoning a request asks of the model. The harness holds a current level, hooks may
// change it per turn, the session store records changes in the JSON form declared here and events
// show the display text. What a level means on the wire is each adapter's business.
//
// JSON form: "Off", "Minimal", "Low", "Medium", "High" or "XHigh", and {"Budget":2048} for a
// budget. A level is read only inside an enclosing record (a session entry); it also takes an
// object whose single key names a level without a count ({"High":null} or {"High":{}}).
// Python passes levels as lower-case texts ("high", "budget:2048"); those are parsed by the
// Python layer, never by this record.

#include <cstdint>
#include <string>
#include <variant>

#include "platform/json/record.hpp"

namespace tessel_types {

struct ThinkingLevel {
  struct Off {
    friend bool operator==(Off, Off) = default;
  };
  struct Minimal {
    friend bool operator==(Minimal, Minimal) = default;
  };
  struct Low {
    friend bool operator==(Low, Low) = default;
  };
  struct Medium {
    friend bool operator==(Medium, Medium) = default;
  };
  struct High {
    friend bool operator==(High, High) = default;
  };
  struct XHigh {
    friend bool operator==(XHigh, XHigh) = default;
  };
  // An explicit reasoning budget; any count is kept as given, 0 included (the adapters apply
  // their own limits).
  struct Budget {
    std::uint32_t tokens = 0;
    friend bool operator==(Budget, Budget) = default;
  };

  // The alternative's position is the level's index; the default is Off.
  std::variant<Off, Minimal, Low, Medium, High, XHigh, Budget> value;

  friend bool operator==(const ThinkingLevel&, const ThinkingLevel&) = default;
};

// The text users see in events and diagnostics (the debug form): the variant name, and
// Budget(2048) for a budget.
std::string display_text(const ThinkingLevel& level);

inline auto json_record(platform::json::Tag<ThinkingLevel::Budget>) {
  return platform::json::transparent(&ThinkingLevel::Budget::tokens);
}

inline auto json_record(platform::json::Tag<ThinkingLevel>) {
  namespace json = platform::json;
  using L = ThinkingLevel;
  return json::externally_tagged<L>("ThinkingLevel", json::unit<L::Off>("Off", "Off"),
                                    json::unit<L::Minimal>("Minimal", "Minimal"), json::unit<L::Low>("Low", "Low"),
                                    json::unit<L::Medium>("Medium", "Medium"), json::unit<L::High>("High", "High"),
                                    json::unit<L::XHigh>("XHigh", "XHigh"), json::newtype<L::Budget>("Budget", "Budget"));
}

}  // namespace tessel_types
