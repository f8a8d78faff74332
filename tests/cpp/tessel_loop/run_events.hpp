#pragma once
// Reading a run's events in tests: each event in a few words, and the whole run as one line.

#include <functional>
#include <string>
#include <vector>

#include "platform/overloaded.hpp"
#include "tessel_types/events.hpp"

namespace tessel_loop::testing {

using tessel_types::AgentEvent;
using tessel_types::AgentMessage;

// One event in a few words: its tag, with the detail that tells events of one kind apart.
inline std::string describe(const AgentEvent& event) {
  const auto tagged = [&](const std::string& detail) { return std::string(event.tag()) + ":" + detail; };
  return std::visit(
      platform::Overloaded{
          [&](const AgentEvent::TurnStart& e) { return tagged(std::to_string(e.index)); },
          [&](const AgentEvent::TurnEnd& e) { return tagged(std::to_string(e.index)); },
          [&](const AgentEvent::Error& e) { return tagged(e.error.to_string()); },
          [&](const AgentEvent::RetryAttempt& e) {
            return tagged(std::to_string(e.attempt) + "/" + std::to_string(e.max_retries) + "/" +
                          std::to_string(e.delay_ms) + "ms/" + e.error);
          },
          [&](const AgentEvent::ToolExecutionStart& e) { return tagged(e.tool_use_id); },
          [&](const AgentEvent::ToolExecutionUpdate& e) { return tagged(e.tool_use_id); },
          [&](const AgentEvent::ToolExecutionEnd& e) {
            return tagged(e.tool_use_id + "=" + (e.result ? "ok" : e.result.error().to_string()));
          },
          [&](const auto&) { return std::string(event.tag()); },
      },
      event.value);
}

inline std::string text_of(const AgentMessage& message) {
  return std::visit(platform::Overloaded{
                        [](const tessel_types::AssistantMessage& m) { return "assistant:" + m.text_content(); },
                        [](const tessel_types::UserMessage& m) { return "user:" + std::get<tessel_types::ContentBlock::Text>(m.content.at(0).value).text; },
                        [](const tessel_types::ToolResultMessage& m) {
                          return std::string(m.is_error ? "error_result:" : "result:") +
                                 std::get<tessel_types::ContentBlock::Text>(m.content.at(0).value).text;
                        },
                        [](const auto&) { return std::string("other"); },
                    },
                    message.value);
}

inline std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

// What a run handed over, in order.
struct Taken {
  std::vector<AgentEvent> events;

  std::string sequence() const {
    std::vector<std::string> parts;
    for (const auto& event : events) parts.push_back(describe(event));
    return joined(parts);
  }
  // The run's events without the assembly's delta and snapshot events.
  std::string outline() const {
    std::vector<std::string> parts;
    for (const auto& event : events) {
      const auto tag = event.tag();
      if (tag == "text_delta" || tag == "message_update" || tag.starts_with("tool_call_")) continue;
      parts.push_back(describe(event));
    }
    return joined(parts);
  }
  std::string new_messages() const {
    std::vector<std::string> parts;
    for (const auto& message : std::get<AgentEvent::AgentEnd>(events.back().value).new_messages) {
      parts.push_back(text_of(message));
    }
    return joined(parts);
  }
  template <class Event>
  std::vector<Event> all() const {
    std::vector<Event> found;
    for (const auto& event : events) {
      if (const auto* wanted = std::get_if<Event>(&event.value)) found.push_back(*wanted);
    }
    return found;
  }
};

// Takes every event of a run's stream to the end; `on_event` sees each one right after it was
// taken.
template <class EventStream>
Taken take_all(EventStream& stream, const std::function<void(const AgentEvent&)>& on_event = {}) {
  Taken taken;
  while (auto event = stream.next()) {
    if (on_event) on_event(*event);
    taken.events.push_back(std::move(*event));
  }
  return taken;
}

}  // namespace tessel_loop::testing
