#pragma once
// Tool calls that nothing answers. An answer that stopped for anything but tool use (cut at the
// output-token limit, most often) keeps its complete and partial calls in the conversation, but
// none of them runs, so none gets a result; servers refuse every later request that sends a call
// without its result. The conversions send each such call answered by an error result that says
// so, right after the assistant messages that hold it; the conversation itself is not changed.
//
//   for (Message::ToolResult& result : vantor::unanswered_call_results(messages, at)) ...

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "vantor/types/request.hpp"

namespace vantor {

// The text of the error result that answers a call nothing else answers.
inline constexpr std::string_view kUnansweredCallText =
    "This tool call was not run: the answer that made it was cut off before its calls could run.";

// When the message at `at` is the last of a run of assistant messages (those that follow one
// another, which the conversions send as one turn): an error result for each call of the run that
// no tool result answers before the next assistant message, in call order and once for each call
// id. Empty for any other message.
std::vector<Message::ToolResult> unanswered_call_results(std::span<const Message> messages, std::size_t at);

}  // namespace vantor
