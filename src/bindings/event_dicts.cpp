/*
 * Turns harness events, loop events, messages, tool results and session entries into new Python
 * dictionaries. Both event converters write the type from the event's tag and then visit the
 * variant, so that the alternative it holds adds its own keys; a harness event that wraps a loop
 * event goes straight to the loop converter. Loop events reuse the message and tool result
 * converters for the values nested in them. A Python error while an event is converted goes out to
 * the caller, whereas the session entry converter handles such errors key by key. No state is kept
 * between calls.
 */
#include "bindings/event_dicts.hpp"

#include <string>
#include <variant>

#include "bindings/pyharness.hpp"
#include "bindings/value_conv.hpp"
#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"
#include "tessel_agent/session/json_forms.hpp"
#include "tessel_types/thinking_level.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using tessel_agent::AgentHarnessEvent;
using tessel_types::AgentEvent;

// The texts of the text blocks joined by one line feed; other blocks add nothing.
std::string block_text(const std::vector<tessel_types::ContentBlock>& content) {
  std::string text;
  // A flag decides on the separator, not whether the text is still empty, so an empty first block
  // counts too: the texts "" and "a" give a line feed followed by "a". Skipped blocks leave the
  // flag alone and so cause no extra line feed.
  bool first = true;
  for (const auto& block : content) {
    const auto* piece = std::get_if<tessel_types::ContentBlock::Text>(&block.value);
    if (piece == nullptr) continue;
    if (!first) text += '\n';
    text += piece->text;
    first = false;
  }
  return text;
}

// Both branches are spelled as py::object because the conditional needs one common type. An absent
// text becomes None, while an empty one stays an empty string.
py::object optional_text(const std::optional<std::string>& text) {
  return text ? py::object(py::str(*text)) : py::object(py::none());
}

py::list text_list(const std::vector<std::string>& texts) {
  py::list list;
  for (const auto& text : texts) list.append(py::str(text));
  return list;
}

// Starts a dictionary with its "type" key, which therefore comes first in iteration, since Python
// dictionaries keep insertion order. The length is passed along because a string_view need not end
// in a null character.
py::dict typed(std::string_view type) {
  py::dict dict;
  dict["type"] = py::str(type.data(), type.size());
  return dict;
}

// The two forms differ in their keys: a success is the plain tool result dictionary, without "ok",
// and a failure has "ok" set to False plus "error". A reader must therefore not expect "ok" on a
// success here, unlike in the tool execution end event, which writes it both ways.
py::dict tool_outcome_dict(const tessel_types::ToolOutcome& outcome) {
  if (outcome) return tool_result_to_flat_dict(*outcome);
  py::dict failed;
  failed["ok"] = py::bool_(false);
  failed["error"] = py::str(outcome.error().to_string());
  return failed;
}

}  // namespace

// The order of the assignments is the key order that Python sees. Blocks that are not text leave
// no trace in the dictionary, so a result made only of such blocks has an empty "text".
py::dict tool_result_to_flat_dict(const tessel_types::ToolResult& result) {
  py::dict dict;
  dict["terminate"] = py::bool_(result.terminate);
  dict["text"] = py::str(block_text(result.content));
  dict["details"] = value_to_pyobject(result.details);
  return dict;
}

py::dict agent_message_to_dict(const tessel_types::AgentMessage& message) {
  using namespace tessel_types;
  // std::visit needs the same return type from each handler, hence the pair written out in all of
  // them. The role points to a string literal and the text is an owned string, so nothing refers
  // to a handler's locals once the visit is over.
  auto [role, text] = std::visit(
      platform::Overloaded{
          [](const UserMessage& user) { return std::pair<const char*, std::string>("user", block_text(user.content)); },
          [](const AssistantMessage& assistant) {
            return std::pair<const char*, std::string>("assistant", assistant.text_content());
          },
          [](const ToolResultMessage& result) {
            return std::pair<const char*, std::string>("tool_result", block_text(result.content));
          },
          [](const BranchSummaryMessage& summary) {
            return std::pair<const char*, std::string>("branch_summary", summary.summary);
          },
          [](const CompactionSummaryMessage& summary) {
            return std::pair<const char*, std::string>("compaction_summary", summary.summary);
          },
          [](const CustomMessage& custom) {
            // The 128 bytes are only a starting capacity; longer data makes the string grow as
            // usual.
            std::string compact;
            compact.reserve(128);
            platform::json::append_text(compact, custom.data);
            return std::pair<const char*, std::string>("custom", std::move(compact));
          },
      },
      message.value);
  py::dict dict;
  dict["role"] = py::str(role);
  dict["text"] = py::str(text);
  return dict;
}

// The visit has no catch-all handler, so a new event alternative does not compile until it is
// given its keys here. That is also why AgentStart has an empty handler: its dictionary is the
// type alone.
py::dict agent_event_to_dict(const AgentEvent& event) {
  py::dict dict = typed(event.tag());
  std::visit(
      platform::Overloaded{
          [](const AgentEvent::AgentStart&) {},
          [&](const AgentEvent::AgentEnd& end) {
            py::list messages;
            for (const auto& message : end.new_messages) messages.append(agent_message_to_dict(message));
            // The count is taken from the event's vector, from which the list is filled one for
            // one, so it equals the length of "new_messages".
            dict["new_messages_count"] = py::int_(end.new_messages.size());
            dict["new_messages"] = std::move(messages);
          },
          [&](const AgentEvent::TurnStart& start) { dict["index"] = py::int_(start.index); },
          [&](const AgentEvent::TurnEnd& end) {
            dict["index"] = py::int_(end.index);
            dict["message_text"] = py::str(end.message.text_content());
            py::dict results;
            // Results are keyed by tool use id, so a repeated id keeps its first position but
            // takes the last outcome: the ids a, b, a give two keys, with a holding the third
            // outcome.
            for (const auto& call : end.tool_results) results[py::str(call.tool_use_id)] = tool_outcome_dict(call.outcome);
            dict["tool_results"] = std::move(results);
          },
          [&](const AgentEvent::MessageStart& start) { dict["message_id"] = py::str(start.message_id); },
          [&](const AgentEvent::MessageUpdate& update) {
            dict["message_id"] = py::str(update.message_id);
            dict["text"] = py::str(update.message.text_content());
          },
          [&](const AgentEvent::MessageEnd& end) {
            dict["message_id"] = py::str(end.message_id);
            dict["text"] = py::str(end.message.text_content());
          },
          [&](const AgentEvent::TextDelta& delta) {
            dict["message_id"] = py::str(delta.message_id);
            dict["text"] = py::str(delta.text);
          },
          [&](const AgentEvent::ThinkingDelta& delta) {
            dict["message_id"] = py::str(delta.message_id);
            dict["thinking"] = py::str(delta.thinking);
            // Without a signature the key is missing altogether, not None, so readers must test
            // for its presence.
            if (delta.signature) dict["signature"] = py::str(*delta.signature);
          },
          [&](const AgentEvent::ToolCallStart& start) {
            dict["message_id"] = py::str(start.message_id);
            dict["tool_use_id"] = py::str(start.tool_use_id);
            dict["tool_name"] = py::str(start.tool_name);
          },
          [&](const AgentEvent::ToolCallArgsDelta& delta) {
            dict["tool_use_id"] = py::str(delta.tool_use_id);
            // The fragment is passed on as text, since a piece of the input need not be complete
            // JSON. The converted arguments come with the end event.
            dict["partial_input"] = py::str(delta.partial_input);
          },
          [&](const AgentEvent::ToolCallEnd& end) {
            dict["tool_use_id"] = py::str(end.tool_use_id);
            dict["args"] = value_to_pyobject(end.args);
          },
          [&](const AgentEvent::ToolExecutionStart& start) {
            dict["tool_use_id"] = py::str(start.tool_use_id);
            dict["tool_name"] = py::str(start.tool_name);
            dict["args"] = value_to_pyobject(start.args);
          },
          [&](const AgentEvent::ToolExecutionUpdate& update) {
            dict["tool_use_id"] = py::str(update.tool_use_id);
            dict["result"] = tool_result_to_flat_dict(update.result);
          },
          [&](const AgentEvent::ToolExecutionEnd& end) {
            dict["tool_use_id"] = py::str(end.tool_use_id);
            // "ok" is written in both cases and is followed by exactly one of "result" and
            // "error".
            dict["ok"] = py::bool_(end.result.has_value());
            if (end.result) {
              dict["result"] = tool_result_to_flat_dict(*end.result);
            } else {
              dict["error"] = py::str(end.result.error().to_string());
            }
          },
          [&](const AgentEvent::Error& error) { dict["message"] = py::str(error.error.to_string()); },
          [&](const AgentEvent::RetryAttempt& retry) {
            dict["attempt"] = py::int_(retry.attempt);
            dict["max_retries"] = py::int_(retry.max_retries);
            dict["delay_ms"] = py::int_(retry.delay_ms);
            dict["error"] = py::str(retry.error);
          },
      },
      event.value);
  return dict;
}

// The early return means that a wrapped event shows the loop event's own tag as its type, and the
// wrapper's tag does not reach Python.
py::dict harness_event_to_dict(const AgentHarnessEvent& event) {
  if (const auto* wrapped = std::get_if<AgentHarnessEvent::Agent>(&event.value)) {
    return agent_event_to_dict(wrapped->event);
  }
  using E = AgentHarnessEvent;
  py::dict dict = typed(event.tag());
  // The Agent alternative has already returned above; its empty handler is there because the visit
  // must cover every alternative. Settled and Aborted carry no further keys, so their dictionaries
  // hold just the type.
  std::visit(
      platform::Overloaded{
          [](const E::Agent&) {},
          [&](const E::PhaseChange& change) {
            dict["from"] = py::str(std::string(phase_name(change.from)));
            dict["to"] = py::str(std::string(phase_name(change.to)));
          },
          [&](const E::ModelUpdate& update) {
            dict["from"] = py::str(update.from);
            dict["to"] = py::str(update.to);
          },
          [&](const E::ThinkingLevelUpdate& update) {
            dict["from"] = py::str(tessel_types::display_text(update.from));
            dict["to"] = py::str(tessel_types::display_text(update.to));
          },
          [&](const E::ToolsUpdate& update) {
            dict["added"] = text_list(update.added);
            dict["removed"] = text_list(update.removed);
          },
          [&](const E::ActiveToolsUpdate& update) {
            // None stands for an absent selection and an empty set for a selection of no tools, so
            // the two must not be merged.
            if (!update.active) {
              dict["active"] = py::none();
              return;
            }
            // A set has no order and drops repeated names, unlike the "added" and "removed" lists
            // of the tools update, which keep both.
            py::set active;
            for (const auto& name : *update.active) active.add(py::str(name));
            dict["active"] = std::move(active);
          },
          [&](const E::ResourcesUpdate& update) {
            dict["skills"] = py::int_(update.skills);
            dict["templates"] = py::int_(update.templates);
            py::list diagnostics;
            for (const auto& diagnostic : update.diagnostics) diagnostics.append(py::str(diagnostic.debug_string()));
            dict["diagnostics"] = std::move(diagnostics);
          },
          [&](const E::SessionInfoUpdate& update) { dict["name"] = py::str(update.name); },
          [&](const E::CompactionStart& start) {
            dict["estimated_tokens"] = py::int_(start.estimated_tokens);
            dict["counted_tokens"] = py::int_(start.counted_tokens);
          },
          [&](const E::CompactionEnd& end) {
            // Both keys are present in each compaction end event, with None for whichever value is
            // absent, so readers can index them without a presence test.
            dict["stats"] = end.stats ? py::object(py::str(end.stats->debug_string())) : py::object(py::none());
            dict["error"] = optional_text(end.error);
          },
          [&](const E::QueueUpdate& update) {
            dict["steer_len"] = py::int_(update.steer_len);
            dict["follow_up_len"] = py::int_(update.follow_up_len);
          },
          [&](const E::Savepoint& savepoint) { dict["entries_flushed"] = py::int_(savepoint.entries_flushed); },
          [&](const E::BranchForked& forked) {
            dict["from"] = py::str(forked.from.debug_string());
            dict["new_leaf"] = py::str(forked.new_leaf.debug_string());
            dict["label"] = optional_text(forked.label);
          },
          [&](const E::BranchSwitched& switched) {
            dict["from"] = py::str(switched.from.debug_string());
            dict["to"] = py::str(switched.to.debug_string());
          },
          [&](const E::BranchDeleted& deleted) { dict["leaf"] = py::str(deleted.leaf.debug_string()); },
          [&](const E::BranchSummarized& summarized) {
            dict["leaf"] = py::str(summarized.leaf.debug_string());
            dict["summary"] = py::str(summarized.summary);
          },
          [&](const E::HarnessToolCallStart& start) {
            dict["tool_use_id"] = py::str(start.tool_use_id);
            dict["tool_name"] = py::str(start.tool_name);
            dict["args"] = value_to_pyobject(start.args);
          },
          [&](const E::HarnessToolCallEnd& end) {
            dict["tool_use_id"] = py::str(end.tool_use_id);
            dict["tool_name"] = py::str(end.tool_name);
            // This nested dictionary has "details" and "is_error" only; it is not the terminate,
            // text and details form used for the results of loop events.
            py::dict result;
            result["details"] = value_to_pyobject(end.details);
            result["is_error"] = py::bool_(end.is_error);
            dict["result"] = std::move(result);
          },
          [](const E::Settled&) {},
          [](const E::Aborted&) {},
      },
      event.value);
  return dict;
}

py::list session_entries_to_list(std::span<const tessel_agent::session::SessionEntry> entries) {
  py::list list;
  // Each key on its own: one that cannot be set is skipped and the rest still go in.
  auto try_set = [](py::dict& dict, const char* key, auto&& make) {
    // The value is made inside the try, which is why callers pass a lambda: an error in converting
    // it is handled just like one in storing it. The two handlers cover Python errors and
    // pybind11's own exception types, such as a failed cast; other C++ exceptions still go out.
    try {
      dict[key] = make();
    } catch (py::error_already_set&) {
    } catch (py::builtin_exception&) {
    }
  };
  for (const auto& entry : entries) {
    py::dict dict;
    try_set(dict, "id", [&] { return py::str(entry.id.to_string()); });
    try_set(dict, "parent_id", [&] {
      // An entry without a parent has the key with None, which differs from the missing key left
      // by a failed conversion.
      return entry.parent_id ? py::object(py::str(entry.parent_id->to_string())) : py::object(py::none());
    });
    try_set(dict, "timestamp", [&] { return py::str(entry.timestamp.to_rfc3339(platform::OffsetStyle::PlusZero)); });
    try_set(dict, "payload", [&] {
      // A Python error from the payload conversion gives None here, so the key stays. A pybind11
      // exception passes this inner handler and is caught in try_set, which leaves the key out.
      try {
        return value_to_pyobject(tessel_agent::session::payload_to_value(entry.payload));
      } catch (py::error_already_set&) {
        return py::object(py::none());
      }
    });
    list.append(std::move(dict));
  }
  return list;
}

}  // namespace bindings
