#include "tessel_agent/session/session.hpp"

#include <algorithm>
#include <ranges>

namespace tessel_agent::session {

namespace {

using Payload = SessionEntryPayload;

}  // namespace

BuiltContext build_context_from_entries(const std::vector<SessionEntry>& entries) {
  BuiltContext context;
  auto start = entries.begin();
  const auto last_compaction =
      std::ranges::find_if(entries | std::views::reverse, [](const SessionEntry& entry) {
        return std::holds_alternative<Payload::Compaction>(entry.payload.value);
      });
  if (last_compaction != entries.rend()) {
    const auto& compaction = std::get<Payload::Compaction>(last_compaction->payload.value);
    start = std::ranges::find(entries, compaction.first_kept_entry, &SessionEntry::id);
    if (start == entries.end()) {
      start = entries.begin();
    }
    context.messages.push_back(compaction.summary_message);
  }
  for (const SessionEntry& entry : std::ranges::subrange(start, entries.end())) {
    const auto& value = entry.payload.value;
    if (const auto* message = std::get_if<Payload::Message>(&value)) {
      context.messages.push_back(*message);
    } else if (const auto* model = std::get_if<Payload::ModelChange>(&value)) {
      context.model = model->to;
    } else if (const auto* thinking = std::get_if<Payload::ThinkingLevelChange>(&value)) {
      context.thinking_level = thinking->to;
    } else if (const auto* tools = std::get_if<Payload::ActiveToolsChange>(&value)) {
      context.active_tools = tools->active;
    }
  }
  return context;
}

SessionResult<EntryId> Session::append(SessionEntryPayload payload) {
  const EntryId id = storage_->create_entry_id();
  auto cursor = storage_->active_cursor();
  if (!cursor) {
    return std::unexpected(std::move(cursor.error()));
  }
  if (const auto* change = std::get_if<Payload::ModelChange>(&payload.value)) {
    if (auto updated = storage_->update_metadata_model(change->to); !updated) {
      return std::unexpected(std::move(updated.error()));
    }
  }
  SessionEntry entry{.id = id,
                     .parent_id = *cursor,
                     .timestamp = platform::UtcDateTime::now(),
                     .payload = std::move(payload)};
  if (auto appended = storage_->append_entry(std::move(entry)); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  if (auto moved = storage_->set_active_cursor(id); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return id;
}

SessionResult<std::vector<SessionEntry>> Session::read_active_path() {
  auto cursor = storage_->active_cursor();
  if (!cursor) {
    return std::unexpected(std::move(cursor.error()));
  }
  if (!*cursor) {
    return std::vector<SessionEntry>{};
  }
  return storage_->path_to_root(**cursor);
}

SessionResult<BuiltContext> Session::build_context() {
  auto path = read_active_path();
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  return build_context_from_entries(*path);
}

}  // namespace tessel_agent::session
