#pragma once
// Tool calls that nothing answers. An answer that stopped for anything but tool use (cut at the
// output-token limit, most often) keeps its complete and partial calls in the conversation, but
// none of them runs, so none gets a result; servers refuse every later request that sends a call
// without its result. The conversions send each such call answered by an error result that says
// so, right after the assistant message that holds it; the conversation itself is not changed.
//
//   for (const AssistantTurn& turn : vantor::assistant_turns(messages)) ...

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "vantor/types/request.hpp"

namespace vantor {

// The text of the error result that answers a call nothing else answers.
inline constexpr std::string_view kUnansweredCallText =
    "This tool call was not run: the answer that made it was cut off before its calls could run.";

// Assistant messages `first` to `last` (which follow one another), sent as one message, and the
// error results to send right after it.
struct AssistantTurn {
  std::size_t first = 0;
  std::size_t last = 0;
  std::vector<Message::ToolResult> unanswered;
};

// Every assistant message in one turn, the turns in order. A run of assistant messages (an answer
// and its continuations) is one turn, except that a message holding calls that nothing answers
// ends its turn when a later message of the run holds text or calls: the continuation was written
// after those calls had been answered as not run, so it goes after their results (one with
// nothing to say stays in the turn, where it sends no empty message), and a message that repeats a
// call id of its turn (servers that number the calls of each answer anew) begins a turn of its
// own. A turn's results answer each of its calls that no tool result answers before the next
// assistant message, in call order and once for each call id; such a result answers the last call
// of its id in the run.
std::vector<AssistantTurn> assistant_turns(std::span<const Message> messages);

// Whether an assistant message can stand as a message of its own: text or calls. One without
// either (an empty continuation, a refusal with no words, reasoning alone) would go out with empty
// content.
bool says_something(const Message& message);

}  // namespace vantor
