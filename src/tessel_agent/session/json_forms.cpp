/*
 * Gives each session record its JSON form: compact text for an entry, indented text for metadata,
 * a value for a payload. The functions only choose the call; the keys come from the header's
 * `json_record` declarations, and parse errors return to the caller.
 */
#include "tessel_agent/session/json_forms.hpp"

namespace tessel_agent::session {

std::string entry_to_line(const SessionEntry& entry) { return platform::json::to_text(entry); }

std::expected<SessionEntry, platform::json::Error> entry_from_line(std::string_view text) {
  return platform::json::from_text<SessionEntry>(text);
}

std::string metadata_to_pretty(const SessionMetadata& metadata) {
  return platform::json::to_pretty_text(metadata);
}

std::expected<SessionMetadata, platform::json::Error> metadata_from_json(std::string_view text) {
  return platform::json::from_text<SessionMetadata>(text);
}

platform::json::Value payload_to_value(const SessionEntryPayload& payload) {
  return platform::json::to_value(payload);
}

}  // namespace tessel_agent::session
