#pragma once
// HarnessBuilder: assembles an AgentHarness from settings. Every setting operation consumes the
// builder and returns it (a one-value setting replaces the earlier value, a list setting appends);
// only the build reports errors.
//
//   auto harness = tessel_runtime::HarnessBuilder("claude-x")
//                      .provider("claude-*", anthropic)
//                      .tool(search_tool)
//                      .pricing(prices)
//                      .budget(2.0, nullptr)
//                      .build(env);   // shared AgentHarness or HarnessBuildError
//
// The build routes the model to a provider by pattern: an exact pattern beats every wildcard; a
// pattern holding "*" matches by its text before the first "*" (the rest is ignored), the
// longest such prefix wins and the earlier registration wins a tie; matching is byte for byte.
// It always adds cost accounting over one new shared cost total, which the harness reports and
// resets; with a budget, it adds the budget control as the last should-stop hook. The loop asks
// should-stop hooks only after an answer that called no tools, so a budget is checked there: a
// run that passes its limit in a tool turn stops at its next final answer, when the exceeded hook
// says so (without one the limit is only watched). Within the limit the budget changes nothing:
// runs end exactly as they would without it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessel_agent/harness/core.hpp"
#include "tessel_agent/harness/options.hpp"
#include "tessel_agent/harness_hooks.hpp"
#include "tessel_agent/plugin.hpp"
#include "tessel_agent/session/session.hpp"
#include "tessel_loop/config.hpp"
#include "tessel_loop/convert.hpp"
#include "tessel_loop/final_answer.hpp"
#include "tessel_runtime/control/budget.hpp"
#include "tessel_types/cost.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/hooks.hpp"
#include "tessel_types/skills.hpp"
#include "tessel_types/tool.hpp"
#include "vantor/provider.hpp"
#include "vantor/types/request.hpp"
#include "tessel_types/thinking_level.hpp"

namespace tessel_runtime {

using ProviderHandle = std::shared_ptr<const vantor::Provider>;
using EnvHandle = std::shared_ptr<const tessel_types::ExecutionEnv>;

// One routing entry, in registration order.
struct ProviderMatcher {
  std::string pattern;
  // The text before the first "*" of a wildcard; the whole pattern otherwise.
  std::string prefix;
  ProviderHandle client;
  bool wildcard = false;

  static ProviderMatcher from_pattern(std::string pattern, ProviderHandle client);
};

class HarnessBuildError {
 public:
  struct NoProvider {};
  struct ToolNameConflict { std::string message; };
  struct NoMatchingProvider { std::string model; };
  // A budget whose limit is not a finite number could never be compared with a cost.
  struct InvalidBudget { double limit; };
  // Compaction settings under which automatic compaction cannot work; `message` names them.
  struct UnworkableCompaction { std::string message; };
  using Value = std::variant<NoProvider, ToolNameConflict, NoMatchingProvider, InvalidBudget, UnworkableCompaction>;

  template <tessel_types::AlternativeOf<Value> A>
  HarnessBuildError(A&& alternative) : value(std::forward<A>(alternative)) {}

  std::string to_string() const;
  std::string debug_string() const;

  Value value;
};

// The provider for `model`: a new share of the chosen entry's client.
std::expected<ProviderHandle, HarnessBuildError> resolve_provider(const std::vector<ProviderMatcher>& matchers,
                                                                  std::string_view model);

struct BudgetSetting {
  // US dollars.
  double limit = 0.0;
  std::shared_ptr<control::BudgetExceededHook> exceeded_hook;
};

struct CompactionModelSetting {
  std::string model;
  std::uint32_t context_window = 0;
  std::uint32_t max_tokens = 0;
};

// What a successful assembly hands to harness construction.
struct ResolvedHarness {
  ProviderHandle provider;
  tessel_agent::AgentHarnessOptions options;
};

class HarnessBuilder {
 public:
  explicit HarnessBuilder(std::string model) : model_(std::move(model)) {}

  HarnessBuilder provider(std::string pattern, ProviderHandle client) &&;
  HarnessBuilder tool(std::shared_ptr<tessel_types::Tool> tool) &&;
  // Appends each of the eleven lists to the builder's list of the same kind, in order.
  HarnessBuilder hooks(tessel_agent::HarnessHooks hooks) &&;
  HarnessBuilder after_turn_hook(std::shared_ptr<tessel_types::AfterTurnHook> hook) &&;
  HarnessBuilder should_stop_hook(std::shared_ptr<tessel_types::ShouldStopHook> hook) &&;
  // The plugin is only borrowed: it appends its tools, hooks, skills and templates, in that order.
  HarnessBuilder install(const tessel_agent::Plugin& plugin) &&;

  HarnessBuilder system_prompt(std::string prompt) &&;
  HarnessBuilder convert_to_llm(std::shared_ptr<tessel_loop::ConvertToLlmHook> converter) &&;
  HarnessBuilder stream_options(tessel_types::StreamOptions options) &&;
  HarnessBuilder response_format(std::optional<vantor::ResponseFormat> format) &&;
  HarnessBuilder compaction_model(std::string model, std::uint32_t context_window, std::uint32_t max_tokens) &&;
  HarnessBuilder pricing(std::shared_ptr<const tessel_types::PricingProvider> pricing) &&;
  // The cost counter of the harness that spawns this one (`AgentHarness::cost_counter`): every
  // response of this harness counts there too, at that harness's prices, and so in its budget.
  HarnessBuilder parent_cost_counter(std::shared_ptr<tessel_types::AfterProviderResponseHook> counter) &&;
  // The limit and the hook together replace an earlier budget.
  HarnessBuilder budget(double limit, std::shared_ptr<control::BudgetExceededHook> exceeded_hook) &&;
  HarnessBuilder max_tokens(std::uint32_t tokens) &&;
  HarnessBuilder temperature(std::optional<float> temperature) &&;
  HarnessBuilder thinking_level(tessel_types::ThinkingLevel level) &&;
  // Absent: the harness's default; 0 is passed on and refused by harness construction.
  HarnessBuilder queue_capacity(std::optional<std::size_t> capacity) &&;
  HarnessBuilder retry(std::uint32_t max_retries, std::uint64_t base_delay_ms) &&;
  HarnessBuilder model_info(std::uint32_t context_window, std::uint32_t max_tokens) &&;
  // Absent: the harness's default.
  HarnessBuilder compaction_reserve_tokens(std::optional<std::uint32_t> tokens) &&;
  HarnessBuilder compaction_keep_recent_tokens(std::optional<std::uint32_t> tokens) &&;
  HarnessBuilder auto_compact(bool enabled) &&;
  HarnessBuilder final_answer_mode(tessel_loop::FinalAnswerMode mode) &&;
  HarnessBuilder disable_skill_read_tool() &&;

  // Adds the skill-read tool over `env` after every tool so far, offering the first skill of each
  // name among those the model may invoke; nothing when no such skill exists or the tool is off.
  HarnessBuilder inject_skill_read_tool(const EnvHandle& env) &&;

  // Routes the model (and the compaction model) and assembles the harness options.
  std::expected<ResolvedHarness, HarnessBuildError> resolve_and_build() &&;

  // The skill-read tool, then the assembly, then a harness over a fresh in-memory session.
  std::expected<std::shared_ptr<tessel_agent::AgentHarness>, HarnessBuildError> build(EnvHandle env) &&;
  // The same over `session`; a failed build releases the session untouched.
  std::expected<std::shared_ptr<tessel_agent::AgentHarness>, HarnessBuildError> build_with_session(
      EnvHandle env, tessel_agent::session::Session session) &&;

  const std::string& model() const { return model_; }
  const std::vector<ProviderMatcher>& providers() const { return providers_; }
  const tessel_types::ToolList& tools() const { return tools_; }
  const tessel_agent::HarnessHooks& hook_lists() const { return hooks_; }
  const std::vector<tessel_types::Skill>& skills() const { return skills_; }
  const tessel_agent::SharedSkills& shared_skills() const { return shared_skills_; }

 private:
  std::string model_;
  std::vector<ProviderMatcher> providers_;
  tessel_types::ToolList tools_;
  tessel_agent::HarnessHooks hooks_;
  std::vector<tessel_types::Skill> skills_;
  std::vector<tessel_types::PromptTemplate> prompt_templates_;
  std::optional<CompactionModelSetting> compaction_model_;
  std::optional<std::string> system_prompt_;
  std::optional<vantor::ResponseFormat> response_format_;
  std::optional<std::uint32_t> max_tokens_;
  std::optional<float> temperature_;
  std::optional<std::uint32_t> compaction_reserve_tokens_;
  std::optional<std::uint32_t> compaction_keep_recent_tokens_;
  std::optional<tessel_types::ThinkingLevel> thinking_level_;
  std::shared_ptr<const tessel_types::PricingProvider> pricing_;
  std::shared_ptr<tessel_types::AfterProviderResponseHook> parent_cost_counter_;
  std::shared_ptr<tessel_loop::ConvertToLlmHook> convert_to_llm_;
  tessel_agent::SharedSkills shared_skills_;
  std::optional<tessel_agent::ModelInfo> model_info_;
  bool auto_compact_ = false;
  bool skill_read_tool_enabled_ = true;
  std::optional<tessel_loop::FinalAnswerMode> final_answer_mode_;
  std::optional<BudgetSetting> budget_;
  std::optional<tessel_loop::RetryConfig> retry_;
  std::optional<std::size_t> queue_capacity_;
  std::optional<tessel_types::StreamOptions> stream_options_;
};

}  // namespace tessel_runtime
