#include "vantor/unanswered_calls.hpp"

#include <string>
#include <unordered_set>
#include <variant>

namespace vantor {
namespace {

const std::vector<ResponseContent>& content_of(const Message& message) {
  return std::get<Message::Assistant>(message.value).content;
}

// Whether a message can stand as a message of its own: text or calls. An empty continuation, or
// one of reasoning alone, would go out with empty content.
bool says_something(const Message& message) {
  for (const ResponseContent& part : content_of(message)) {
    const auto* text = std::get_if<ResponseContent::Text>(&part.value);
    if ((text && !text->text.empty()) || std::holds_alternative<ResponseContent::ToolUse>(part.value)) return true;
  }
  return false;
}

bool holds_one_of(const Message& message, const std::unordered_set<std::string_view>& ids) {
  for (const ResponseContent& part : content_of(message)) {
    const auto* call = std::get_if<ResponseContent::ToolUse>(&part.value);
    if (call && ids.contains(call->id)) return true;
  }
  return false;
}

}  // namespace

std::vector<AssistantTurn> assistant_turns(std::span<const Message> messages) {
  const auto assistant_at = [&](std::size_t index) {
    return index < messages.size() && std::holds_alternative<Message::Assistant>(messages[index].value);
  };
  std::vector<AssistantTurn> turns;
  for (std::size_t first = 0; first < messages.size(); ++first) {
    if (!assistant_at(first)) continue;
    std::size_t last = first;
    while (assistant_at(last + 1)) ++last;

    // A result anywhere before the next assistant message answers its call: a second one would
    // not mend a result that stands out of place.
    std::unordered_set<std::string_view> answered;
    for (std::size_t index = last + 1; index < messages.size() && !assistant_at(index); ++index) {
      const auto* result = std::get_if<Message::ToolResult>(&messages[index].value);
      if (result) answered.insert(result->tool_use_id);
    }
    // From the first message whose call such a result answers, the run stays one turn: that result
    // comes after the whole run. Nor does a turn end where nothing after it in the run says anything.
    std::size_t splits_before = first;
    while (splits_before < last && !holds_one_of(messages[splits_before], answered)) ++splits_before;
    std::size_t says_until = first;
    for (std::size_t index = first; index <= last; ++index) {
      if (says_something(messages[index])) says_until = index;
    }

    AssistantTurn turn{first, first, {}};
    for (std::size_t at = first; at <= last; ++at) {
      for (const ResponseContent& part : content_of(messages[at])) {
        const auto* call = std::get_if<ResponseContent::ToolUse>(&part.value);
        if (!call || !answered.insert(call->id).second) continue;
        turn.unanswered.push_back(
            Message::ToolResult{call->id, {RequestContent::Text{std::string(kUnansweredCallText)}}, true});
      }
      if (at == last || (!turn.unanswered.empty() && at < splits_before && at < says_until)) {
        turn.last = at;
        turns.push_back(std::move(turn));
        turn = AssistantTurn{at + 1, at + 1, {}};
      }
    }
    first = last;
  }
  return turns;
}

}  // namespace vantor
