/*
 * Makes and parses entry ids by wrapping the platform's UUID functions.
 */
#include "tessel_types/identity.hpp"

namespace tessel_types {

EntryId EntryId::generate() { return EntryId(platform::Uuid::v7()); }

std::expected<EntryId, std::string> EntryId::from_str(std::string_view text) {
  // The version is not checked, so only ids from `generate` are sure to sort by creation time.
  auto uuid = platform::Uuid::parse(text);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  return EntryId(*uuid);
}

std::string EntryId::debug_string() const { return "EntryId(" + to_string() + ")"; }

}  // namespace tessel_types
