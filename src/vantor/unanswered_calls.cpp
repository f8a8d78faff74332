#include "vantor/unanswered_calls.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace vantor {
namespace {

const std::vector<ResponseContent>& content_of(const Message& message) {
  return std::get<Message::Assistant>(message.value).content;
}

bool holds_one_of(const Message& message, const std::unordered_set<std::string_view>& ids) {
  for (const ResponseContent& part : content_of(message)) {
    const auto* call = std::get_if<ResponseContent::ToolUse>(&part.value);
    if (call && ids.contains(call->id)) return true;
  }
  return false;
}

}  // namespace

bool says_something(const Message& message) {
  for (const ResponseContent& part : content_of(message)) {
    const auto* text = std::get_if<ResponseContent::Text>(&part.value);
    if ((text && !text->text.empty()) || std::holds_alternative<ResponseContent::ToolUse>(part.value)) return true;
  }
  return false;
}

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
    // not mend a result that stands out of place. Servers that number the calls of each answer
    // anew repeat an id in a continuation; the result then answers the last call of that id (the
    // calls that ran are those of the answer that ended the run), and an earlier one is a call
    // nothing answers.
    std::unordered_set<std::string_view> results;
    for (std::size_t index = last + 1; index < messages.size() && !assistant_at(index); ++index) {
      const auto* result = std::get_if<Message::ToolResult>(&messages[index].value);
      if (result) results.insert(result->tool_use_id);
    }
    // For each call id a result answers: the message whose call of that id it answers.
    std::unordered_map<std::string_view, std::size_t> answered_in;
    for (std::size_t index = first; index <= last; ++index) {
      for (const ResponseContent& part : content_of(messages[index])) {
        const auto* call = std::get_if<ResponseContent::ToolUse>(&part.value);
        if (call && results.contains(call->id)) answered_in[call->id] = index;
      }
    }
    const auto answered_here = [&](const ResponseContent::ToolUse& call, std::size_t index) {
      const auto found = answered_in.find(call.id);
      return found != answered_in.end() && found->second == index;
    };
    // From the first message whose call such a result answers, the run stays one turn: that result
    // comes after the whole run. Nor does a turn end where nothing after it in the run says anything.
    std::size_t splits_before = last;
    for (const auto& [id, index] : answered_in) splits_before = std::min(splits_before, index);
    std::size_t says_until = first;
    for (std::size_t index = first; index <= last; ++index) {
      if (says_something(messages[index])) says_until = index;
    }

    AssistantTurn turn{first, first, {}};
    std::unordered_set<std::string_view> in_turn;  // the call ids of the turn
    for (std::size_t at = first; at <= last; ++at) {
      for (const ResponseContent& part : content_of(messages[at])) {
        const auto* call = std::get_if<ResponseContent::ToolUse>(&part.value);
        if (!call || !in_turn.insert(call->id).second || answered_here(*call, at)) continue;
        turn.unanswered.push_back(
            Message::ToolResult{call->id, {RequestContent::Text{std::string(kUnansweredCallText)}}, true});
      }
      // A turn never holds one call id twice, which servers refuse: a message that repeats one
      // begins a turn of its own.
      const bool repeats = at < last && holds_one_of(messages[at + 1], in_turn);
      if (at == last || repeats || (!turn.unanswered.empty() && at < splits_before && at < says_until)) {
        turn.last = at;
        turns.push_back(std::move(turn));
        turn = AssistantTurn{at + 1, at + 1, {}};
        in_turn.clear();
      }
    }
    first = last;
  }
  return turns;
}

}  // namespace vantor
