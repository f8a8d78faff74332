#pragma once
// Running the tool calls of one model answer. The calls are split into batches by their tools'
// execution modes; the batches run one after another, the calls of a batch together, each on a
// runtime task of its own with its own `ToolContext`. Every call's progress updates are forwarded,
// in the order the call sent them, into one dispatch queue that the loop reads while the tools
// run. The outcomes come back in call order, whatever order the calls finished in.
//
//   auto [updates, update_reader] = platform::bounded_channel<ToolProgress>(kDispatchUpdateCapacity);
//   auto outcomes = execute_tool_batch(std::move(calls),
//                                      CallContext{std::move(updates), env, token, message, turn}, false);
//
// A call's progress queue is closed when its `execute` returns, so a tool that keeps a copy of
// its context cannot hold the dispatch queue open after the call: what it sends later is dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "platform/mpsc.hpp"
#include "tessel_types/env.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_loop {

// A call whose tool the turn offers: the model's id for it, its arguments as the model sent them
// and the tool that runs it.
struct ResolvedCall {
  std::string tool_use_id;
  platform::json::Value arguments;
  std::shared_ptr<tessel_types::Tool> tool;
};

// One progress update of a running call, as the dispatch queue carries it.
struct ToolProgress {
  std::string tool_use_id;
  tessel_types::ToolResult result;
};

// Capacity of the dispatch queue that gathers the updates of every call.
inline constexpr std::size_t kDispatchUpdateCapacity = 64;

// What every call of one dispatch shares.
struct CallContext {
  // The sending end of the dispatch queue; the dispatch gives it up when it returns.
  platform::BoundedSender<ToolProgress> updates;
  std::shared_ptr<const tessel_types::ExecutionEnv> env;
  // Handed to every call: cancelling it is how a running tool is asked to stop.
  platform::CancellationToken cancel;
  // The answer that asked for the calls.
  std::shared_ptr<const tessel_types::AssistantMessage> assistant_message;
  std::uint32_t turn_index = 0;
};

// Positions in the call list.
using Batch = std::vector<std::size_t>;

// Splits calls into batches, given their tools in call order: consecutive Parallel calls share a
// batch, a Sequential call (every call when `sequential_tools` is set) has one of its own. Modes
// 0,0,1,0,1,1,0 give [0,1],[2],[3],[4],[5],[6].
std::vector<Batch> group_by_sequential(std::span<const std::shared_ptr<tessel_types::Tool>> tools,
                                       bool sequential_tools);

// Runs the calls, batch after batch, and returns one (id, outcome) per call in call order; the
// calls' arguments go to `execute` as they stand (`prepare_arguments` is not called). A tool that
// fails, or that ends with a native failure, gives an error outcome; the other calls still run.
// Blocks until every call has returned. No time limit is applied: tools see the cancellation
// token in their contexts.
std::vector<tessel_types::ToolCallOutcome> execute_tool_batch(std::vector<ResolvedCall> calls, CallContext context,
                                                              bool sequential_tools);

}  // namespace tessel_loop
