#include "vantor/unanswered_calls.hpp"

#include <string>
#include <unordered_set>
#include <variant>

namespace vantor {

std::vector<Message::ToolResult> unanswered_call_results(std::span<const Message> messages, std::size_t at) {
  const auto assistant_at = [&](std::size_t index) {
    return index < messages.size() && std::holds_alternative<Message::Assistant>(messages[index].value);
  };
  if (!assistant_at(at) || assistant_at(at + 1)) return {};
  std::size_t first = at;
  while (first > 0 && assistant_at(first - 1)) --first;

  std::vector<const ResponseContent::ToolUse*> calls;
  for (std::size_t index = first; index <= at; ++index) {
    for (const ResponseContent& part : std::get<Message::Assistant>(messages[index].value).content) {
      if (const auto* call = std::get_if<ResponseContent::ToolUse>(&part.value)) calls.push_back(call);
    }
  }
  if (calls.empty()) return {};

  // A result anywhere before the next assistant message answers its call: a second one would not
  // mend a result that stands out of place.
  std::unordered_set<std::string_view> answered;
  for (std::size_t index = at + 1; index < messages.size() && !assistant_at(index); ++index) {
    if (const auto* result = std::get_if<Message::ToolResult>(&messages[index].value)) answered.insert(result->tool_use_id);
  }
  std::vector<Message::ToolResult> results;
  for (const ResponseContent::ToolUse* call : calls) {
    if (!answered.insert(call->id).second) continue;
    results.push_back(Message::ToolResult{call->id, {RequestContent::Text{std::string(kUnansweredCallText)}}, true});
  }
  return results;
}

}  // namespace vantor
