#pragma once
// Identifiers of session entries: time-ordered UUIDs (version 7), so that sorting ids sorts
// entries by creation time.

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/uuid.hpp"

namespace tessel_types {

class EntryId {
 public:
  // The nil UUID; real ids come from `generate` or `from_str`.
  EntryId() = default;
  explicit EntryId(const platform::Uuid& uuid) : uuid_(uuid) {}

  // A fresh version-7 id from the current system time. Ids made in one process are strictly
  // increasing in the order they are made, across threads too.
  static EntryId generate();

  // Reads any UUID (any version): 32 hex digits, hyphenated, hyphenated in braces, or behind
  // "urn:uuid:"; digits in either case. The error is the UUID parser's text.
  static std::expected<EntryId, std::string> from_str(std::string_view text);

  const platform::Uuid& uuid() const { return uuid_; }

  // The lower-case hyphenated form of 36 characters.
  std::string to_string() const { return uuid_.to_string(); }
  // "EntryId(" + text form + ")".
  std::string debug_string() const;

  // Byte by byte, as one unsigned big-endian number: the order of the text forms.
  friend auto operator<=>(const EntryId&, const EntryId&) = default;
  friend bool operator==(const EntryId&, const EntryId&) = default;

 private:
  platform::Uuid uuid_;
};

}  // namespace tessel_types

// JSON form: a string holding the text form; reading parses it with `EntryId::from_str`.
template <>
struct platform::json::Codec<tessel_types::EntryId>
    : StringForm<tessel_types::EntryId, Codec<tessel_types::EntryId>> {
  static constexpr std::string_view kExpecting = "a UUID string";
  static std::expected<tessel_types::EntryId, std::string> parse(std::string_view text) {
    return tessel_types::EntryId::from_str(text);
  }
  static std::string format(const tessel_types::EntryId& id) { return id.to_string(); }
};

template <>
struct std::hash<tessel_types::EntryId> {
  std::size_t operator()(const tessel_types::EntryId& id) const noexcept { return platform::UuidHash{}(id.uuid()); }
};
