#pragma once
// The JSON forms in which session records leave memory:
//   - the compact line of an entry (one line of `entries.jsonl`): keys in declaration order, the
//     payload's "entry_type" first with its fields beside it, absent optional fields as null;
//   - the pretty metadata (the whole of `meta.json`), two-space indented, no final line break;
//   - the value form of a payload, whose objects list their keys in sorted order.
// The readers take keys in any order (the tag anywhere), skip unknown keys, refuse a repeated one,
// and read an unknown "entry_type" as `Unknown`.

#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "tessel_agent/session/types.hpp"

namespace tessel_agent::session {

std::string entry_to_line(const SessionEntry& entry);
std::expected<SessionEntry, platform::json::Error> entry_from_line(std::string_view text);

std::string metadata_to_pretty(const SessionMetadata& metadata);
std::expected<SessionMetadata, platform::json::Error> metadata_from_json(std::string_view text);

platform::json::Value payload_to_value(const SessionEntryPayload& payload);

// The declarations the JSON layer reads and writes these records by.

inline auto json_record(platform::json::Tag<CompactionEntry>) {
  namespace json = platform::json;
  return json::record<CompactionEntry>(
      "CompactionEntry", json::field("summary_message", &CompactionEntry::summary_message),
      json::field("first_kept_entry", &CompactionEntry::first_kept_entry),
      json::field("tokens_before", &CompactionEntry::tokens_before),
      json::field("from_hook", &CompactionEntry::from_hook),
      json::field("details", &CompactionEntry::details).null_when_absent());
}

inline auto json_record(platform::json::Tag<BranchSummaryEntry>) {
  namespace json = platform::json;
  return json::record<BranchSummaryEntry>(
      "BranchSummaryEntry", json::field("leaf_id", &BranchSummaryEntry::leaf_id),
      json::field("from_entry", &BranchSummaryEntry::from_entry),
      json::field("summary", &BranchSummaryEntry::summary),
      json::field("token_count", &BranchSummaryEntry::token_count));
}

inline auto json_record(platform::json::Tag<SessionEntryPayload>) {
  namespace json = platform::json;
  using P = SessionEntryPayload;
  return json::tagged<P>(
      "SessionEntryPayload", "entry_type", json::newtype<P::Message>("message", "Message"),
      json::alternative<P::ModelChange>(
          "model_change", "ModelChange", json::field("to", &P::ModelChange::to),
          json::field("provider", &P::ModelChange::provider).null_when_absent(),
          json::field("model_id", &P::ModelChange::model_id).null_when_absent()),
      json::alternative<P::ThinkingLevelChange>("thinking_level_change", "ThinkingLevelChange",
                                                json::field("to", &P::ThinkingLevelChange::to)),
      json::alternative<P::ActiveToolsChange>("active_tools_change", "ActiveToolsChange",
                                              json::field("active", &P::ActiveToolsChange::active)),
      json::newtype<P::Compaction>("compaction", "Compaction"),
      json::alternative<P::Label>("label", "Label", json::field("name", &P::Label::name)),
      json::alternative<P::SessionInfo>("session_info", "SessionInfo",
                                        json::field("name", &P::SessionInfo::name)),
      json::alternative<P::Custom>("custom", "Custom", json::field("type", &P::Custom::type),
                                   json::field("data", &P::Custom::data)),
      json::alternative<P::BranchPoint>(
          "branch_point", "BranchPoint", json::field("from", &P::BranchPoint::from),
          json::field("label", &P::BranchPoint::label).null_when_absent()),
      json::newtype<P::BranchSummary>("branch_summary", "BranchSummary"),
      json::unit<P::Unknown>("unknown", "Unknown").other());
}

inline auto json_record(platform::json::Tag<SessionEntry>) {
  namespace json = platform::json;
  return json::record<SessionEntry>(
      "SessionEntry", json::field("id", &SessionEntry::id),
      json::field("parent_id", &SessionEntry::parent_id).null_when_absent(),
      json::field("timestamp", &SessionEntry::timestamp),
      json::field("payload", &SessionEntry::payload));
}

inline auto json_record(platform::json::Tag<SessionMetadata>) {
  namespace json = platform::json;
  return json::record<SessionMetadata>(
      "SessionMetadata", json::field("id", &SessionMetadata::id),
      json::field("name", &SessionMetadata::name).null_when_absent(),
      json::field("created_at", &SessionMetadata::created_at),
      json::field("updated_at", &SessionMetadata::updated_at),
      json::field("model", &SessionMetadata::model).null_when_absent(),
      json::field("active_cursor", &SessionMetadata::active_cursor).null_when_absent(),
      json::field("parent_session_path", &SessionMetadata::parent_session_path).null_when_absent());
}

}  // namespace tessel_agent::session
