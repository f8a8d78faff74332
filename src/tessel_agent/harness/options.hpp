#pragma once
// The settings from which one AgentHarness is built. `AgentHarnessOptions(model)` gives every
// setting its default; the builder then overwrites what its user chose, and construction
// (`AgentHarness::with_session`) checks the record and takes it over.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"
#include "tessel_agent/harness_hooks.hpp"
#include "tessel_loop/config.hpp"
#include "tessel_loop/convert.hpp"
#include "tessel_loop/final_answer.hpp"
#include "tessel_types/cost.hpp"
#include "tessel_types/hooks.hpp"
#include "tessel_types/skills.hpp"
#include "tessel_types/tool.hpp"
#include "vantor/provider.hpp"
#include "vantor/types/request.hpp"
#include "tessel_types/thinking_level.hpp"

namespace tessel_agent {

// The model's limits as the harness knows them.
struct ModelInfo {
  std::uint32_t context_window = 0;
  std::uint32_t max_tokens = 0;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// A separate model for compaction summaries.
struct CompactionModelConfig {
  std::string model;
  std::shared_ptr<const vantor::Provider> provider;
  std::uint32_t context_window = 0;
  std::uint32_t max_tokens = 0;
};

// The running cost totals of a harness: the cost hook adds to them, `usage` reads them. Shared,
// so the builder's cost hook and the harness hold the same totals.
using SharedCost = std::shared_ptr<platform::Guarded<tessel_types::CostAggregate>>;
SharedCost make_shared_cost();

// The skill list that the skill-read tool reads, shared with the harness.
using SharedSkills = std::shared_ptr<platform::Guarded<std::vector<tessel_types::Skill>>>;

inline constexpr std::uint32_t kDefaultHarnessMaxTokens = 8192;
inline constexpr std::size_t kDefaultQueueCapacity = 32;
// Why a queue capacity of 0 is refused.
inline constexpr std::string_view kZeroQueueCapacityText =
    "queue_capacity must be > 0; a capacity of 0 creates a rendezvous channel where try_send almost always fails, "
    "silently breaking steer/follow-up";
inline constexpr std::uint32_t kDefaultCompactionReserveTokens = 16384;
inline constexpr std::uint32_t kDefaultCompactionKeepRecentTokens = 20000;

struct AgentHarnessOptions {
  // Every setting at its default, for `model`.
  explicit AgentHarnessOptions(std::string model_name) : model(std::move(model_name)) {}

  // Sent with every provider request.
  std::string model;
  // Settings of every provider call, fixed for the harness's life.
  tessel_types::StreamOptions stream_options;
  std::optional<tessel_loop::RetryConfig> retry;
  // Offered to the model in this order.
  tessel_types::ToolList tools;
  HarnessHooks hooks;
  // Kept once per name (the first), in order.
  std::vector<tessel_types::Skill> skills;
  std::vector<tessel_types::PromptTemplate> prompt_templates;
  SharedSkills shared_skills;
  std::optional<std::string> system_prompt;
  std::optional<CompactionModelConfig> compaction_model;
  std::optional<vantor::ResponseFormat> response_format;
  // Absent: the provider's default.
  std::optional<float> temperature;
  tessel_types::ThinkingLevel thinking_level;
  // Output limit of every provider call.
  std::uint32_t max_tokens = kDefaultHarnessMaxTokens;
  // Supplies the context window that compaction works against.
  std::optional<ModelInfo> model_info;
  // Tokens reserved for the system prompt and the new answer; absent: 16384, or a quarter of the
  // context window when that is smaller.
  std::optional<std::uint32_t> compaction_reserve_tokens;
  // Tokens of recent history that compaction keeps; absent: 20000, or a quarter of the context
  // window when that is smaller. With auto_compact, construction refuses an amount above the
  // window: a history over the window but within it has no cut.
  std::optional<std::uint32_t> compaction_keep_recent_tokens;
  // Whether a prompt compacts the history first when the context is full.
  bool auto_compact = false;
  tessel_loop::FinalAnswerMode final_answer_mode = tessel_loop::kDefaultFinalAnswerMode;
  // Places of the steering queue and of the follow-up queue; 0 is refused at construction.
  std::size_t queue_capacity = kDefaultQueueCapacity;
  // Absent: the loop's default conversion without a custom message converter.
  std::shared_ptr<tessel_loop::ConvertToLlmHook> convert_to_llm;
  SharedCost cost = make_shared_cost();
  // The hook that counts a response into `cost` at this harness's prices (set by the builder,
  // which also lists it among the after-provider-response hooks): the harness's sub-agents count
  // each of their calls here too.
  std::shared_ptr<tessel_types::AfterProviderResponseHook> cost_counter;
};

// Keeps the first skill (template) of each name, in order; names compare exactly.
std::vector<tessel_types::Skill> dedup_skills(std::vector<tessel_types::Skill> skills);
std::vector<tessel_types::PromptTemplate> dedup_templates(std::vector<tessel_types::PromptTemplate> templates);

}  // namespace tessel_agent
