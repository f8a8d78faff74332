/*
 * Turns a storage's single operations into the moves of a conversation: append, fork, navigate,
 * delete and rebuild. Appending and forking store a new entry before setting the cursor to it, and
 * the reading methods start at that cursor. build_context fetches only the tail of the active path
 * and hands it to build_context_from_entries, which folds it into messages and settings. Storage
 * errors are passed up as they are, and steps already done are not undone.
 */
#include "tessel_agent/session/session.hpp"

#include <algorithm>
#include <ranges>
#include <unordered_set>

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
    // With path e1, e2, e3, c4 (keeping e3), e5, the result is c4's summary, then what e3 and e5
    // hold. A compaction that names itself starts the loop at its own entry, which adds nothing
    // there, so only what follows it is kept.
    start = std::ranges::find(entries, compaction.first_kept_entry, &SessionEntry::id);
    if (start == entries.end()) {
      start = entries.begin();
    }
    // The summary stands for what came before the kept entries, so it goes in ahead of them,
    // although its own entry lies later on the path.
    context.messages.push_back(compaction.summary_message);
  }
  for (const SessionEntry& entry : std::ranges::subrange(start, entries.end())) {
    const auto& value = entry.payload.value;
    if (const auto* message = std::get_if<Payload::Message>(&value)) {
      context.messages.push_back(*message);
    } else if (const auto* model = std::get_if<Payload::ModelChange>(&value)) {
      // The walk runs from root to tip, so a later change of the same setting overwrites an
      // earlier one.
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
  return append_as(storage_->create_entry_id(), std::move(payload));
}

SessionResult<EntryId> Session::append_as(EntryId id, SessionEntryPayload payload) {
  auto cursor = storage_->active_cursor();
  if (!cursor) {
    return std::unexpected(std::move(cursor.error()));
  }
  // Has to run before `payload` is moved into the entry below.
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
  // Set last, so that the cursor does not move to an entry whose append failed.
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

SessionResult<PathTail> Session::read_active_tail(std::size_t compactions) {
  auto cursor = storage_->active_cursor();
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  if (!*cursor) return PathTail{.entries = {}, .whole = true};
  return storage_->path_tail(**cursor, compactions);
}

SessionResult<BuiltContext> Session::build_context() {
  // The context starts at the last compaction's first kept entry (at the root without one).
  auto live = read_active_tail(1);
  if (!live) {
    return std::unexpected(std::move(live.error()));
  }
  return build_context_from_entries(live->entries);
}

namespace {

// EntryNotFound unless `id` names a stored entry.
SessionResult<SessionEntry> stored_entry(SessionStorage& storage, const EntryId& id) {
  auto entry = storage.get_entry(id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::unexpected(SessionError::EntryNotFound{id});
  return std::move(**entry);
}

}  // namespace

SessionResult<EntryId> Session::fork_branch(const EntryId& from, std::optional<std::string> label) {
  if (auto found = stored_entry(*storage_, from); !found) return std::unexpected(std::move(found.error()));
  if (auto moved = storage_->set_active_cursor(from); !moved) return std::unexpected(std::move(moved.error()));
  const EntryId id = storage_->create_entry_id();
  SessionEntry entry{.id = id,
                     .parent_id = from,
                     .timestamp = platform::UtcDateTime::now(),
                     .payload = Payload::BranchPoint{from, std::move(label)}};
  if (auto appended = storage_->append_entry(std::move(entry)); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  if (auto moved = storage_->set_active_cursor(id); !moved) return std::unexpected(std::move(moved.error()));
  return id;
}

SessionResult<void> Session::navigate_to(const EntryId& target) {
  if (auto found = stored_entry(*storage_, target); !found) return std::unexpected(std::move(found.error()));
  auto cursor = storage_->active_cursor();
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  if (*cursor == target) return {};
  return storage_->set_active_cursor(target);
}

SessionResult<void> Session::delete_branch(const EntryId& id) {
  // The deletion list in its order (the entry, its descendants depth first, then the deleted
  // ancestors from the nearest up), with a set to keep it free of repetitions.
  std::vector<EntryId> doomed;
  // Entry A with children B and C, where B has child D, gives the order A, C, B, D: the stack
  // hands back the child pushed last.
  std::unordered_set<EntryId> taken;
  std::vector<EntryId> stack{id};
  while (!stack.empty()) {
    EntryId current = stack.back();
    stack.pop_back();
    if (!taken.insert(current).second) continue;
    doomed.push_back(current);
    auto children = storage_->children(current);
    if (!children) return std::unexpected(std::move(children.error()));
    for (const SessionEntry& child : *children) stack.push_back(child.id);
  }

  EntryId top = id;
  for (;;) {
    // On the first round `top` is `id` itself, so an id that is not stored is reported here,
    // before anything is deleted.
    auto entry = stored_entry(*storage_, top);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!entry->parent_id || taken.contains(*entry->parent_id)) break;
    const EntryId parent = *entry->parent_id;
    auto siblings = storage_->children(parent);
    if (!siblings) return std::unexpected(std::move(siblings.error()));
    // The count includes `top`, so two or more means that another child still needs this parent.
    // Entries of every kind count, labels as well. If R has children P and Q, and P has only A,
    // deleting A takes P too and stops at R.
    if (siblings->size() >= 2) break;
    taken.insert(parent);
    doomed.push_back(parent);
    top = parent;
  }

  // In the example above `top` is now P and the fallback is R. The lookup must come before the
  // deletion, which removes `top` and its parent link.
  auto top_entry = storage_->get_entry(top);
  if (!top_entry) return std::unexpected(std::move(top_entry.error()));
  std::optional<EntryId> fallback = *top_entry ? (*top_entry)->parent_id : std::nullopt;
  // Only a cycle can lead back into the deleted part.
  if (fallback && taken.contains(*fallback)) fallback.reset();

  // Read before the deletion, since delete_entries clears a cursor that names a deleted entry and
  // the answer would be lost.
  auto cursor = storage_->active_cursor();
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const bool cursor_deleted = *cursor && taken.contains(**cursor);

  if (auto deleted = storage_->delete_entries(doomed); !deleted) return std::unexpected(std::move(deleted.error()));
  // Without a fallback the cursor stays cleared, as delete_entries left it.
  if (cursor_deleted && fallback) return storage_->set_active_cursor(*fallback);
  return {};
}

}  // namespace tessel_agent::session
