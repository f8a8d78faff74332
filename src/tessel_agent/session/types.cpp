#include "tessel_agent/session/types.hpp"

#include <array>

namespace tessel_agent::session {

EntryKind entry_kind(const SessionEntryPayload& payload) {
  // Indexed by the payload's alternative; `Unknown` sits ahead of `Custom` among the codes.
  static constexpr std::array<EntryKind, std::variant_size_v<SessionEntryPayload::Value>> kKinds = {
      EntryKind::Message,     EntryKind::ModelChange, EntryKind::ThinkingLevelChange,
      EntryKind::ActiveToolsChange, EntryKind::Compaction, EntryKind::Label,
      EntryKind::SessionInfo, EntryKind::Custom,      EntryKind::BranchPoint,
      EntryKind::BranchSummary, EntryKind::Unknown,
  };
  return kKinds[payload.value.index()];
}

}  // namespace tessel_agent::session
