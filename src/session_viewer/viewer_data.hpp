#pragma once
// What the offline viewer shows: the sessions of a directory with the branches of each session
// tree. These records read session files more leniently than the session store: ids are plain
// texts compared byte for byte, and payloads are JSON values passed through untouched.
//
// JSON form (to_json_value): every record is an object holding all of its keys, an absent value
// written as null; members of every object in ascending byte order of their keys; date-times as
// RFC 3339 text in UTC.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/json/datetime.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace session_viewer {

// The viewer's reading of `meta.json`.
struct SessionMeta {
  std::string id;
  std::optional<std::string> name;
  platform::UtcDateTime created_at;
  platform::UtcDateTime updated_at;
  std::optional<std::string> model;
  std::optional<std::string> active_cursor;  // the id of the entry the session stands on
  std::optional<std::string> parent_session_path;
};

// The viewer's reading of one line of `entries.jsonl`.
struct SessionEntry {
  std::string id;
  std::optional<std::string> parent_id;  // null and a missing key both read as absent
  platform::UtcDateTime timestamp;
  platform::json::Value payload;  // kept exactly as read
};

// One root-to-leaf path of a session tree.
struct Branch {
  std::vector<std::string> path;  // entry ids, first entry first, the leaf last
  bool is_active = false;         // the leaf is the entry the active cursor names
  std::optional<std::string> label;  // the name of the leaf itself when it is a label entry
};

struct SessionData {
  SessionMeta meta;
  std::vector<SessionEntry> entries;  // file order
  std::vector<Branch> branches;       // one per leaf, in the file order of the leaves
  // Position in `entries` of the first entry the active cursor names (not an index of branches).
  std::optional<std::size_t> active_index;
};

struct ViewerData {
  std::string root;  // canonical absolute path; bytes that are not UTF-8 shown as U+FFFD
  std::vector<SessionData> sessions;  // newest `updated_at` first
};

platform::json::Value to_json_value(const ViewerData& data);

inline auto json_record(platform::json::Tag<SessionMeta>) {
  namespace json = platform::json;
  return json::record<SessionMeta>(
      "SessionMeta", json::field("id", &SessionMeta::id), json::field("name", &SessionMeta::name).null_when_absent(),
      json::field("created_at", &SessionMeta::created_at), json::field("updated_at", &SessionMeta::updated_at),
      json::field("model", &SessionMeta::model).null_when_absent(),
      json::field("active_cursor", &SessionMeta::active_cursor).null_when_absent(),
      json::field("parent_session_path", &SessionMeta::parent_session_path).null_when_absent());
}

inline auto json_record(platform::json::Tag<SessionEntry>) {
  namespace json = platform::json;
  return json::record<SessionEntry>("SessionEntry", json::field("id", &SessionEntry::id),
                                    json::field("parent_id", &SessionEntry::parent_id).null_when_absent(),
                                    json::field("timestamp", &SessionEntry::timestamp),
                                    json::field("payload", &SessionEntry::payload));
}

inline auto json_record(platform::json::Tag<Branch>) {
  namespace json = platform::json;
  return json::record<Branch>("Branch", json::field("path", &Branch::path),
                              json::field("is_active", &Branch::is_active),
                              json::field("label", &Branch::label).null_when_absent());
}

inline auto json_record(platform::json::Tag<SessionData>) {
  namespace json = platform::json;
  return json::record<SessionData>(
      "SessionData", json::field("meta", &SessionData::meta), json::field("entries", &SessionData::entries),
      json::field("branches", &SessionData::branches),
      json::field("active_index", &SessionData::active_index).named("usize").null_when_absent());
}

inline auto json_record(platform::json::Tag<ViewerData>) {
  namespace json = platform::json;
  return json::record<ViewerData>("ViewerData", json::field("root", &ViewerData::root),
                                  json::field("sessions", &ViewerData::sessions));
}

}  // namespace session_viewer
