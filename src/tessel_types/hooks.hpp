#pragma once
// Hooks: eleven interfaces, one operation each, through which an application watches and steers
// a run at fixed points. Hooks are shared between harnesses and runs and called from any thread
// (the tool-call hooks for several calls of one batch at once), so a hook that keeps state
// guards it itself. Every operation may block until it has its answer; only `before_run`,
// `transform` and `prepare` can fail, the others deal with their own failures and still answer.
//
// Context records are built by the caller for one call and borrow from it: they are valid for
// the duration of the call only.
//
// A hook whose answer comes from work elsewhere (a Python callable on a thread of its own) waits
// for it only until `hook_wait_token()` of the calling thread is cancelled: the run that calls the
// hook then no longer waits for its answer, the work ends on its own and its answer is dropped.
// A run sets that token for the stretch in which it calls its hooks:
//
//   const tessel_types::HookWaitScope hook_waits(abandon_token);
//   hooks.after_turn(context);   // returns once abandon_token is cancelled, whatever the hook does

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "tessel_types/content.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/identity.hpp"
#include "tessel_types/messages.hpp"
#include "tessel_types/skills.hpp"
#include "tessel_types/thinking_level.hpp"
#include "tessel_types/tool.hpp"
#include "tessel_types/usage.hpp"

// The provider-layer value that hooks carry. It is defined with the providers, which sit above
// these records, so it is only named here and held through a shared handle; for that, it must stay
// a class (not an alias) in the provider layer.
namespace vantor {
class ResponseFormat;
}  // namespace vantor

namespace tessel_types {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The token of the innermost HookWaitScope open on the calling thread; outside every scope a
// fresh token, never cancelled.
platform::CancellationToken hook_wait_token();

// Makes `token` the calling thread's hook wait token until it goes, then restores the one before.
// Scopes nest; each lives and ends on the thread that made it.
class HookWaitScope {
 public:
  explicit HookWaitScope(platform::CancellationToken token);
  ~HookWaitScope();
  HookWaitScope(const HookWaitScope&) = delete;
  HookWaitScope& operator=(const HookWaitScope&) = delete;

 private:
  platform::CancellationToken token_;
  const platform::CancellationToken* outer_;
};

// What the next model call will see.
struct AgentContext {
  std::vector<AgentMessage> messages;
  std::optional<std::string> system_prompt;
};

struct BeforeRunContext {
  std::string_view prompt_text;
  const std::vector<AgentMessage>& initial_messages;
  std::optional<std::string_view> system_prompt;
  // A copy of the harness's skills and templates, taken when the prompt started.
  const AgentHarnessResources& resources;
};

struct BeforeRunResult {
  // Added to the run's starting messages.
  std::vector<AgentMessage> additional_messages;
  // Replaces the run's system prompt when present.
  std::optional<std::string> system_prompt;
};

// The settings a turn is about to use, made by the harness before each turn.
struct TurnSnapshot {
  std::string model;
  std::optional<std::string> system_prompt;
  ToolList tools;
  std::shared_ptr<const ThinkingLevel> thinking_level;  // null: none
  std::optional<float> temperature;
};

struct AfterTurnContext {
  const std::vector<AgentMessage>& new_messages;
  std::uint32_t turn_index = 0;
};

// The settings of provider calls. The hooks see `headers`, `metadata` and `cache_config`; no
// provider request is built from them.
struct StreamOptions {
  // Time limit of one provider call.
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> max_retry_delay_ms;
  HeaderList headers;
  platform::json::Value metadata;
  std::optional<platform::json::Value> cache_config;
};

// Made by the loop after each provider response.
struct ProviderResponseInfo {
  std::optional<std::uint16_t> status_code;
  HeaderList response_headers;
  std::optional<TokenUsage> usage;
  // Until the response arrived.
  std::uint64_t latency_ms = 0;
  std::optional<std::string> model;
  std::optional<std::string> provider;
};

struct BeforeToolCallContext {
  std::string_view tool_use_id;
  std::string_view tool_name;
  const platform::json::Value& args;
  std::uint32_t turn_index = 0;
  // The message that contains the call.
  const AssistantMessage& assistant_message;
};

struct AfterToolCallContext {
  std::string_view tool_use_id;
  std::string_view tool_name;
  // The arguments the tool actually ran with.
  const platform::json::Value& args;
  std::uint32_t turn_index = 0;
  const AssistantMessage& assistant_message;
  const ToolOutcome& result;
};

struct ShouldStopContext {
  const AssistantMessage& last_assistant;
  std::uint32_t turn_index = 0;
  StopReason stop_reason = StopReason::EndTurn;
};

struct PrepareNextTurnContext {
  const AssistantMessage& last_message;
  // In call order.
  const std::vector<ToolCallOutcome>& last_tool_results;
  std::uint32_t turn_index = 0;
  // The conversation as the next turn would continue it, so that a directive's `context` can
  // extend it rather than rebuild it.
  const AgentContext& conversation;
};

struct BeforeCompactContext {
  // The context that would be compacted.
  const std::vector<AgentMessage>& messages;
  // The session entries of the active path, in order.
  const std::vector<EntryId>& entry_ids;
  std::uint64_t estimated_tokens = 0;
  // The history as the service is judged to count it (its reported count of the last request
  // scaling the estimate), and what the prompt's request is judged to need of the window with the
  // room every request leaves: the figures the harness's own rule goes by.
  std::uint64_t counted_tokens = 0;
  std::uint64_t request_tokens = 0;
  std::uint32_t context_window = 0;
  std::uint64_t reserve_tokens = 0;
  std::uint64_t keep_recent_tokens = 0;
};

class BeforeToolCallDecision {
 public:
  // Run the tool with its arguments.
  struct Allow {};
  // Run the tool with these arguments instead.
  struct Modify { platform::json::Value args; };
  // Do not run the tool; this result stands in for its outcome.
  struct Deny { ToolResult result; };
  using Value = std::variant<Allow, Modify, Deny>;

  template <AlternativeOf<Value> A>
  BeforeToolCallDecision(A&& alternative) : value(std::forward<A>(alternative)) {}

  Value value;
};

class AfterToolCallDecision {
 public:
  // Keep the tool's outcome.
  struct Passthrough {};
  // Each present field replaces the same field of a successful result; a failure stands.
  struct Patch {
    std::optional<std::vector<ContentBlock>> content;
    std::optional<platform::json::Value> details;
    std::optional<bool> terminate;
  };
  using Value = std::variant<Passthrough, Patch>;

  template <AlternativeOf<Value> A>
  AfterToolCallDecision(A&& alternative) : value(std::forward<A>(alternative)) {}

  Value value;
};

// What the next turn should use. An absent field leaves its setting unchanged, except
// `active_tools`, which the loop always takes from the directive.
struct NextTurnDirective {
  std::optional<std::string> model;
  std::shared_ptr<const ThinkingLevel> thinking_level;  // null: unchanged
  // Present and empty clears the temperature.
  std::optional<std::optional<float>> temperature;
  // A set restricts the offered tools to those names; absence offers every tool.
  std::optional<std::set<std::string>> active_tools;
  std::optional<ToolList> tools;
  // Present and null removes the response format.
  std::optional<std::shared_ptr<const vantor::ResponseFormat>> response_format;
  // Replaces the conversation context wholesale. When it keeps every message of the conversation
  // and adds some after them, the added ones are new messages of the run, like a steering message.
  std::optional<AgentContext> context;
};

class BeforeCompactDecision {
 public:
  // Compaction follows the harness's own rule.
  struct Proceed {};
  // Do not compact this time.
  struct Skip {};
  // Compact now.
  struct Compact {};
  // Store this summary instead of asking the model for one.
  struct Override {
    AgentMessage summary;
    // The first entry kept after the summary.
    EntryId first_kept_entry;
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
  };
  using Value = std::variant<Proceed, Skip, Compact, Override>;

  template <AlternativeOf<Value> A>
  BeforeCompactDecision(A&& alternative) : value(std::forward<A>(alternative)) {}

  Value value;
};

// Called by the harness when a prompt starts, before the first turn.
class BeforeRunHook {
 public:
  virtual ~BeforeRunHook() = default;
  virtual std::expected<BeforeRunResult, AgentError> before_run(const BeforeRunContext& context) = 0;
};

// Called by the harness before each turn.
class BeforeTurnHook {
 public:
  virtual ~BeforeTurnHook() = default;
  virtual void before_turn(const TurnSnapshot& snapshot, std::uint32_t turn_index) = 0;
};

// Called by the harness after each turn.
class AfterTurnHook {
 public:
  virtual ~AfterTurnHook() = default;
  virtual void after_turn(const AfterTurnContext& context) = 0;
};

// Called by the loop before each provider call.
class BeforeProviderRequestHook {
 public:
  virtual ~BeforeProviderRequestHook() = default;
  virtual void before_request(const StreamOptions& options) = 0;
};

// Called by the loop after each provider response.
class AfterProviderResponseHook {
 public:
  virtual ~AfterProviderResponseHook() = default;
  virtual void after_response(const ProviderResponseInfo& info) = 0;
};

// Called by the tool wrapper before the tool runs.
class BeforeToolCallHook {
 public:
  virtual ~BeforeToolCallHook() = default;
  virtual BeforeToolCallDecision on_call(const BeforeToolCallContext& context) = 0;
};

// Called by the tool wrapper after the tool ran.
class AfterToolCallHook {
 public:
  virtual ~AfterToolCallHook() = default;
  virtual AfterToolCallDecision on_complete(const AfterToolCallContext& context) = 0;
};

// Called by the loop at the start of each turn; returns the context to use, changed or not.
class TransformContextHook {
 public:
  virtual ~TransformContextHook() = default;
  virtual std::expected<AgentContext, AgentError> transform(AgentContext context) = 0;
};

// Called by the loop when an answer did not stop for tool use; true stops.
class ShouldStopHook {
 public:
  virtual ~ShouldStopHook() = default;
  virtual bool should_stop(const ShouldStopContext& context) = 0;
};

// Called by the loop after a turn's tool results, before the next turn.
class PrepareNextTurnHook {
 public:
  virtual ~PrepareNextTurnHook() = default;
  virtual std::expected<NextTurnDirective, AgentError> prepare(const PrepareNextTurnContext& context) = 0;
};

// Called by the harness before it compacts.
class BeforeCompactHook {
 public:
  virtual ~BeforeCompactHook() = default;
  virtual BeforeCompactDecision before_compact(const BeforeCompactContext& context) = 0;
};

}  // namespace tessel_types
