#pragma once
// The names of the five sub-agent tools, in the order the engine installs them. A header of its
// own so that the tool gate can name them without pulling in the spawner.

#include <array>
#include <string_view>

namespace tessel_runtime::spawn {

inline constexpr std::string_view kSpawnAgentToolName = "spawn_agent";
inline constexpr std::string_view kMessageSubagentToolName = "message_subagent";
inline constexpr std::string_view kAwaitSubagentReplyToolName = "await_subagent_reply";
inline constexpr std::string_view kQuerySubagentToolName = "query_subagent";
inline constexpr std::string_view kAbortSubagentToolName = "abort_subagent";

inline constexpr std::array<std::string_view, 5> kSubAgentToolNames = {
    kSpawnAgentToolName, kMessageSubagentToolName, kAwaitSubagentReplyToolName, kQuerySubagentToolName,
    kAbortSubagentToolName};

}  // namespace tessel_runtime::spawn
