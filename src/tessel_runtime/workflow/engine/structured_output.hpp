#pragma once
// Structured output of an LLM step: the step's model is asked (by an instruction appended to the
// system prompt) to end with one JSON object, which becomes the step result's structured value.
//
// One `StructuredOutputCoordinator` serves one step attempt. Its should-stop hook captures the
// object from each answer that did not stop for tool use; when an answer holds none, it asks the
// loop for another turn, and its prepare-next-turn hook asks the model again for the object (a
// user message) and switches those turns to the provider's JSON-object response format when the
// provider has one (else one plain further turn is all).
// After the run the step reads `status()`, then `take_structured()`.
//
//   StructuredOutputCoordinator coordinator(provider->capabilities().native_json_output, 2);
//   hooks.should_stop.push_back(coordinator.should_stop_hook());
//   hooks.prepare_next_turn.push_back(coordinator.prepare_next_turn_hook());
//   hooks.before_run.push_back(structured_prompt_hook(std::string(kStructuredOutputInstruction)));
//
// A missing object is not an error: the step succeeds with status "failed" and no value.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/value.hpp"
#include "tessel_runtime/workflow/step_record.hpp"
#include "tessel_types/hooks.hpp"

namespace tessel_runtime::workflow {

// Appended to the step's system prompt: put one valid JSON object in the final reply, with no
// explanation, Markdown markup or other text around it.
inline constexpr std::string_view kStructuredOutputInstruction =
    "\n\n# 输出格式要求\n你必须在最终回复里输出一个合法的 JSON object。不要在 JSON 前后添加解释、markdown 标记或任何多余文字。";

// The user message that a further turn after an answer without the object begins with: the
// previous reply held no valid JSON object; answer again with only one valid JSON object and no
// other text. Chat servers expect the model to answer a user message, not to go on from its own.
inline constexpr std::string_view kStructuredOutputReminder =
    "你的上一条回复里没有合法的 JSON object。请重新回答：只输出一个合法的 JSON object，不要添加任何其他文字。";

// Further turns asked for when answers lack the object, as the step runner sets it.
inline constexpr std::uint32_t kStructuredMaxUpgrades = 2;

// Answers longer than this are not searched for an object.
inline constexpr std::size_t kMaxStructuredTextBytes = 262144;

class UpgradeState {
 public:
  // Nothing captured, no further turn asked for.
  struct Pending {};
  // An answer held this object.
  struct Captured { platform::json::Value value; };
  // An answer held no object; a further turn has been asked for.
  struct NeedsUpgrade { std::uint32_t attempts = 0; };
  // Further turns are running; `attempts` counts those switched to the JSON-object format.
  struct Upgraded { std::uint32_t attempts = 0; };
  // No further turn will be asked for.
  struct GaveUp {};
  using Value = std::variant<Pending, Captured, NeedsUpgrade, Upgraded, GaveUp>;

  UpgradeState() : value(Pending{}) {}
  template <tessel_types::AlternativeOf<Value> A>
  UpgradeState(A&& alternative) : value(std::forward<A>(alternative)) {}

  Value value;
};

// The state shared by a coordinator and its hooks, each change a short critical section.
struct SharedUpgradeState {
  std::mutex mutex;
  UpgradeState state;
};

class StructuredShouldStopHook final : public tessel_types::ShouldStopHook {
 public:
  StructuredShouldStopHook(std::shared_ptr<SharedUpgradeState> state, std::uint32_t max_upgrades)
      : state_(std::move(state)), max_upgrades_(max_upgrades) {}

  // Stops on an answer holding an object (captured, replacing an earlier one); otherwise asks for
  // another turn until the upgrades are used up. Never fails.
  bool should_stop(const tessel_types::ShouldStopContext& context) override;

 private:
  std::shared_ptr<SharedUpgradeState> state_;
  std::uint32_t max_upgrades_;
};

class StructuredPrepareNextTurnHook final : public tessel_types::PrepareNextTurnHook {
 public:
  StructuredPrepareNextTurnHook(std::shared_ptr<SharedUpgradeState> state, std::uint32_t max_upgrades,
                                bool native_json_mode)
      : state_(std::move(state)), max_upgrades_(max_upgrades), native_json_mode_(native_json_mode) {}

  // Sets the JSON-object response format for a further turn asked for by the should-stop hook,
  // counting it; gives up once the upgrades are used up or the provider has no such format.
  // A further turn that would follow the model's own answer gets the reminder as a user message
  // at the end of the conversation, whether or not the format changes. Never fails.
  std::expected<tessel_types::NextTurnDirective, tessel_types::AgentError> prepare(
      const tessel_types::PrepareNextTurnContext& context) override;

 private:
  std::shared_ptr<SharedUpgradeState> state_;
  std::uint32_t max_upgrades_;
  bool native_json_mode_;
};

class StructuredPromptHook final : public tessel_types::BeforeRunHook {
 public:
  explicit StructuredPromptHook(std::string instruction) : instruction_(std::move(instruction)) {}

  // The run's system prompt (empty when absent) with the instruction appended. Never fails.
  std::expected<tessel_types::BeforeRunResult, tessel_types::AgentError> before_run(
      const tessel_types::BeforeRunContext& context) override;

 private:
  std::string instruction_;
};

std::shared_ptr<tessel_types::BeforeRunHook> structured_prompt_hook(std::string instruction);

class StructuredOutputCoordinator {
 public:
  StructuredOutputCoordinator(bool native_json_mode, std::uint32_t max_upgrades);

  std::shared_ptr<tessel_types::ShouldStopHook> should_stop_hook() const;
  std::shared_ptr<tessel_types::PrepareNextTurnHook> prepare_next_turn_hook() const;

  // Ok when an object was captured, else Failed.
  StructuredStatus status() const;
  // The captured object, if any; the state is Pending afterwards either way.
  std::optional<platform::json::Value> take_structured() const;

  UpgradeState state() const;

 private:
  std::shared_ptr<SharedUpgradeState> state_;
  std::uint32_t max_upgrades_;
  bool native_json_mode_;
};

// The object of a model's answer: from the fenced blocks in order, then the whole text; none for
// a text over kMaxStructuredTextBytes or of white space only.
std::optional<platform::json::Value> extract_json_object(std::string_view text);

// The first JSON object that starts at the text's beginning (after white space) or at its first
// "{"; what follows a complete object is ignored. An object nested deeper than a step result may
// hold (StepResult::kMaxStructuredNesting) counts as none.
std::optional<platform::json::Value> decode_first_json_object(std::string_view text);

}  // namespace tessel_runtime::workflow
