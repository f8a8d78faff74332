#include "tessel_runtime/workflow/engine/structured_output.hpp"

#include <utility>
#include <vector>

#include "platform/json/input.hpp"
#include "platform/json/nesting.hpp"
#include "platform/overloaded.hpp"
#include "platform/utf8.hpp"
#include "vantor/types/request.hpp"

namespace tessel_runtime::workflow {

namespace {

constexpr std::string_view kFence = "```";

// Asks for the JSON-object format on the next turn.
void ask_json_object(tessel_types::NextTurnDirective& directive) {
  directive.response_format =
      std::make_shared<const vantor::ResponseFormat>(vantor::ResponseFormat::JsonObject{});
}

// A further turn after the model's own answer: without a user message after it, an
// OpenAI-compatible server refuses the request and an Anthropic one continues that answer.
tessel_types::NextTurnDirective remind_after_answer(const tessel_types::AgentContext& conversation) {
  tessel_types::NextTurnDirective directive;
  const auto& messages = conversation.messages;
  if (messages.empty() || !std::holds_alternative<tessel_types::AssistantMessage>(messages.back().value)) {
    return directive;
  }
  directive.context = conversation;
  directive.context->messages.push_back(tessel_types::UserMessage{
      {tessel_types::ContentBlock::Text{std::string(kStructuredOutputReminder)}}, platform::UtcDateTime::now()});
  return directive;
}

// The contents of the fenced blocks, in order: each opens at "```", starts after the first line
// feed following the fence (dropping an info word) or right after the fence when no line feed
// follows, and ends at the next "```". Collection stops at a fence left open.
std::vector<std::string_view> fenced_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = text.find(kFence, position);
    if (open == std::string_view::npos) break;
    std::size_t start = open + kFence.size();
    if (const std::size_t line_end = text.find('\n', start); line_end != std::string_view::npos) start = line_end + 1;
    const std::size_t close = text.find(kFence, start);
    if (close == std::string_view::npos) break;
    blocks.push_back(text.substr(start, close - start));
    position = close + kFence.size();
  }
  return blocks;
}

// The first complete JSON value at the start of `text`, white space before it allowed and
// whatever follows it ignored.
std::optional<platform::json::Value> read_leading_value(std::string_view text) {
  platform::json::TextInput input(text);
  platform::json::Value value;
  if (!input.read_value(value)) return std::nullopt;
  return value;
}

}  // namespace

bool StructuredShouldStopHook::should_stop(const tessel_types::ShouldStopContext& context) {
  std::optional<platform::json::Value> object = extract_json_object(context.last_assistant.text_content());
  std::lock_guard held(state_->mutex);
  UpgradeState& state = state_->state;
  if (object) {
    state = UpgradeState::Captured{std::move(*object)};
    return true;
  }
  const auto start_upgrading = [&] {
    if (max_upgrades_ == 0) {
      state = UpgradeState::GaveUp{};
      return true;
    }
    state = UpgradeState::NeedsUpgrade{0};
    return false;
  };
  const auto by_attempts = [&](std::uint32_t attempts) {
    if (attempts == 0) return start_upgrading();
    if (attempts >= max_upgrades_) {
      state = UpgradeState::GaveUp{};
      return true;
    }
    state = UpgradeState::Upgraded{attempts};
    return false;
  };
  return std::visit(platform::Overloaded{
                        [&](const UpgradeState::Pending&) { return start_upgrading(); },
                        [&](const UpgradeState::NeedsUpgrade& needs) { return by_attempts(needs.attempts); },
                        [&](const UpgradeState::Upgraded& upgraded) { return by_attempts(upgraded.attempts); },
                        // An object captured in an earlier answer stays the result.
                        [](const UpgradeState::Captured&) { return true; },
                        [](const UpgradeState::GaveUp&) { return true; },
                    },
                    state.value);
}

std::expected<tessel_types::NextTurnDirective, tessel_types::AgentError> StructuredPrepareNextTurnHook::prepare(
    const tessel_types::PrepareNextTurnContext& context) {
  bool upgrading = false;  // a further turn the should-stop hook asked for, or one after it
  bool json_object = false;
  {
    std::lock_guard held(state_->mutex);
    UpgradeState& state = state_->state;
    if (const auto* needs = std::get_if<UpgradeState::NeedsUpgrade>(&state.value)) {
      upgrading = true;
      json_object = needs->attempts < max_upgrades_ && native_json_mode_;
      state = json_object ? UpgradeState(UpgradeState::Upgraded{needs->attempts + 1}) : UpgradeState::GaveUp{};
    } else if (const auto* upgraded = std::get_if<UpgradeState::Upgraded>(&state.value)) {
      upgrading = true;
      json_object = upgraded->attempts < max_upgrades_;
      state = json_object ? UpgradeState(UpgradeState::Upgraded{upgraded->attempts + 1}) : UpgradeState::GaveUp{};
    }
  }
  // The conversation is copied outside the lock.
  tessel_types::NextTurnDirective directive;
  if (upgrading) directive = remind_after_answer(context.conversation);
  if (json_object) ask_json_object(directive);
  return directive;
}

std::expected<tessel_types::BeforeRunResult, tessel_types::AgentError> StructuredPromptHook::before_run(
    const tessel_types::BeforeRunContext& context) {
  // The run takes a system prompt a before-run hook answers with, so the extended prompt goes
  // back that way; the hook adds no messages.
  std::string prompt(context.system_prompt.value_or(std::string_view()));
  prompt += instruction_;
  return tessel_types::BeforeRunResult{.additional_messages = {}, .system_prompt = std::move(prompt)};
}

std::shared_ptr<tessel_types::BeforeRunHook> structured_prompt_hook(std::string instruction) {
  return std::make_shared<StructuredPromptHook>(std::move(instruction));
}

StructuredOutputCoordinator::StructuredOutputCoordinator(bool native_json_mode, std::uint32_t max_upgrades)
    : state_(std::make_shared<SharedUpgradeState>()), max_upgrades_(max_upgrades), native_json_mode_(native_json_mode) {}

std::shared_ptr<tessel_types::ShouldStopHook> StructuredOutputCoordinator::should_stop_hook() const {
  return std::make_shared<StructuredShouldStopHook>(state_, max_upgrades_);
}

std::shared_ptr<tessel_types::PrepareNextTurnHook> StructuredOutputCoordinator::prepare_next_turn_hook() const {
  return std::make_shared<StructuredPrepareNextTurnHook>(state_, max_upgrades_, native_json_mode_);
}

StructuredStatus StructuredOutputCoordinator::status() const {
  std::lock_guard held(state_->mutex);
  return std::holds_alternative<UpgradeState::Captured>(state_->state.value) ? StructuredStatus::Ok
                                                                            : StructuredStatus::Failed;
}

std::optional<platform::json::Value> StructuredOutputCoordinator::take_structured() const {
  std::lock_guard held(state_->mutex);
  UpgradeState taken = std::exchange(state_->state, UpgradeState::Pending{});
  if (auto* captured = std::get_if<UpgradeState::Captured>(&taken.value)) return std::move(captured->value);
  return std::nullopt;
}

UpgradeState StructuredOutputCoordinator::state() const {
  std::lock_guard held(state_->mutex);
  return state_->state;
}

std::optional<platform::json::Value> extract_json_object(std::string_view text) {
  if (text.size() > kMaxStructuredTextBytes) return std::nullopt;
  const std::string_view trimmed = platform::trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  for (std::string_view block : fenced_blocks(trimmed)) {
    if (auto object = decode_first_json_object(block)) return object;
  }
  return decode_first_json_object(trimmed);
}

std::optional<platform::json::Value> decode_first_json_object(std::string_view text) {
  const std::string_view rest = platform::trim_whitespace_start(text);
  if (rest.empty()) return std::nullopt;
  std::vector<std::size_t> starts{0};
  if (const std::size_t brace = rest.find('{'); brace != std::string_view::npos && brace > 0) starts.push_back(brace);
  for (std::size_t start : starts) {
    auto value = read_leading_value(rest.substr(start));
    // Too deep to be recorded with the step's result: as good as no object.
    if (value && value->is_object() &&
        !platform::json::nests_deeper_than(*value, StepResult::kMaxStructuredNesting)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace tessel_runtime::workflow
