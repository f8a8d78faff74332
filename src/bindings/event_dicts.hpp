#pragma once
// The dictionaries through which Python sees events, messages, tool results and session entries.
// They are a fixed face: programs dispatch on "type" and read the other keys by name, so every
// dictionary is built fresh with its keys inserted in one fixed order. Entry ids inside branch
// events, thinking levels, compaction statistics and skill diagnostics are given in their debug
// form (EntryId(...), Budget(2048), CompactionStats { ... }); ids of session entries in their
// plain form. All need the interpreter lock.

#include <pybind11/pybind11.h>

#include <span>

#include "tessel_agent/harness/event.hpp"
#include "tessel_agent/session/types.hpp"
#include "tessel_types/events.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/tool.hpp"

namespace bindings {

// {"type": tag, ...the event's keys}. Raises the Python error of the first key that fails; no
// partly built dictionary is returned.
pybind11::dict agent_event_to_dict(const tessel_types::AgentEvent& event);

// A wrapped loop event gives exactly its loop dictionary; the harness's own events their own.
pybind11::dict harness_event_to_dict(const tessel_agent::AgentHarnessEvent& event);

// {"role": ..., "text": ...}: the assistant's text blocks run together, a user's or tool
// result's joined by line feeds, a summary as it is, a custom message's data as compact JSON.
pybind11::dict agent_message_to_dict(const tessel_types::AgentMessage& message);

// {"terminate": bool, "text": the text blocks joined by line feeds, "details": JSON}.
pybind11::dict tool_result_to_flat_dict(const tessel_types::ToolResult& result);

// One {"id", "parent_id", "timestamp", "payload"} per entry, in the given order. Never fails: a
// key that cannot be set is left out and the entry still enters the list.
pybind11::list session_entries_to_list(std::span<const tessel_agent::session::SessionEntry> entries);

}  // namespace bindings
