#pragma once
// Small builders shared by the session tests.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tessel_agent/session/storage.hpp"

namespace session_test {

using namespace tessel_agent::session;

// A fixed id whose last byte is `n`, so that ids sort by `n`.
inline EntryId id(std::uint8_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "01000000-0000-7000-8000-0000000000%02x", n);
  return *EntryId::from_str(text);
}

inline SessionEntry entry(std::uint8_t n, std::optional<std::uint8_t> parent,
                          SessionEntryPayload payload = SessionEntryPayload::SessionInfo{"x"}) {
  return SessionEntry{.id = id(n),
                      .parent_id = parent ? std::optional<EntryId>(id(*parent)) : std::nullopt,
                      .timestamp = platform::UtcDateTime::from_unix(1768469160, 250'000'000),
                      .payload = std::move(payload)};
}

inline SessionEntryPayload label(std::string name) {
  return SessionEntryPayload::Label{std::move(name)};
}

}  // namespace session_test
