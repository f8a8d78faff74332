#pragma once
// Tools: what the model may call by name with JSON arguments. A tool object is shared by every
// harness that registered it and may run several calls at once, so per-call state lives in the
// call, never in the tool.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "platform/mpsc.hpp"
#include "tessel_types/content.hpp"
#include "tessel_types/env.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_types {

enum class ToolLevel : std::uint8_t {
  // A tool of the framework; only these may carry the reserved names.
  BuiltIn = 0,
  // A business tool supplied by the application.
  User = 1,
};
std::string_view debug_name(ToolLevel level);

enum class ToolExecutionMode : std::uint8_t {
  // May share a batch with the neighbouring Parallel calls; a batch runs concurrently.
  Parallel = 0,
  // Runs in a batch of its own, in call order.
  Sequential = 1,
};

// What a call produces, and what a tool sends as a progress update.
struct ToolResult {
  // What the model reads.
  std::vector<ContentBlock> content;
  // For programs rather than the model; null when the tool has nothing to add.
  platform::json::Value details;
  // When every call of a turn succeeded with this set, the loop starts no further turn.
  bool terminate = false;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// A call's outcome as hooks, events and the next turn see it.
using ToolOutcome = std::expected<ToolResult, ToolError>;

// The outcome of one call of a turn, with the id the model gave the call.
struct ToolCallOutcome {
  std::string tool_use_id;
  ToolOutcome outcome;
};

// Capacity of a call's progress queue.
inline constexpr std::size_t kToolUpdateCapacity = 16;

// Made fresh by the loop for every call and handed to `execute` by reference.
struct ToolContext {
  std::string tool_call_id;
  std::shared_ptr<const ExecutionEnv> env;
  // The run's token: a tool that waits races it.
  platform::CancellationToken cancel;
  std::uint32_t turn_index = 0;
  std::shared_ptr<const AssistantMessage> assistant_message;
  // Partial results, forwarded by the loop as tool-execution update events. A sender that must
  // not wait uses `try_send`, which fails when the places are taken or the loop stopped listening.
  platform::BoundedSender<ToolResult> update_sender;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls the tool by.
  virtual std::string_view name() const = 0;
  virtual ToolLevel level() const { return ToolLevel::User; }
  // A human-readable label.
  virtual std::string_view label() const { return name(); }
  // What the model is told the tool does.
  virtual std::string_view description() const = 0;
  // The JSON schema of the arguments, sent to the provider as is.
  virtual const platform::json::Value& parameters_schema() const = 0;
  virtual ToolExecutionMode execution_mode() const { return ToolExecutionMode::Parallel; }
  // Normalises arguments before execution; nothing in the system overrides or calls it yet.
  virtual std::expected<platform::json::Value, ToolError> prepare_arguments(platform::json::Value args) const {
    return args;
  }
  // Runs one call; may block and honours `context.cancel`. A failure does not end the run: the
  // loop shows it to the model as an error result.
  virtual ToolOutcome execute(platform::json::Value args, const ToolContext& context) const = 0;
};

using ToolList = std::vector<std::shared_ptr<Tool>>;

// The rule a harness's tool list must satisfy, checked in list order; the text of the first
// conflict: a blank name, a reserved name on a User tool, or a name given twice.
std::expected<void, std::string> check_tool_name_conflicts(std::span<const std::shared_ptr<Tool>> tools);

}  // namespace tessel_types
