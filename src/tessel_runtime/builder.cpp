/*
 * Collects an agent harness's settings through chained calls and turns them into a harness or a
 * typed build error. The setters mostly just store values, and nothing is judged until the build,
 * because providers, tools and limits can arrive in any order. Building first adds the
 * skill-reading tool, then matches models to providers, wires the cost counter and budget hook to
 * one shared cost, copies the settings that were made and checks the whole. Only then is the
 * harness created, either in memory or on a given session.
 */
#include "tessel_runtime/builder.hpp"

#include <cmath>

#include "platform/debug_form.hpp"
#include "platform/log.hpp"
#include "platform/overloaded.hpp"
#include "tessel_agent/harness/compaction_settings.hpp"
#include "tessel_agent/skill_read_tool.hpp"
#include "tessel_runtime/control/cost_hook.hpp"

namespace tessel_runtime {

namespace {

constexpr std::string_view kTarget = "tessel_runtime::builder";

// `to` and `from` must be different lists: inserting a vector's own range into itself is
// undefined.
template <typename List>
void append(List& to, const List& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The first skill of each name among those the model may invoke, in order.
std::vector<tessel_types::Skill> skills_for_the_model(const std::vector<tessel_types::Skill>& skills) {
  std::vector<tessel_types::Skill> kept;
  for (const tessel_types::Skill& skill : skills) {
    // Tested before the name, so a skill closed to the model does not use up its name: a closed
    // "a", then an open "a", "b" and another "a" leave the second "a" and "b".
    if (skill.disable_model_invocation) continue;
    const bool named_already = std::ranges::any_of(kept, [&](const auto& other) { return other.name == skill.name; });
    if (!named_already) kept.push_back(skill);
  }
  return kept;
}

// Shared by both error texts, so a limit such as NaN or infinity reads the same in each.
std::string format_limit(double limit) {
  return platform::log::render_value(platform::log::FieldValue(limit));
}

}  // namespace

ProviderMatcher ProviderMatcher::from_pattern(std::string pattern, ProviderHandle client) {
  const std::size_t star = pattern.find('*');
  ProviderMatcher matcher;
  // Without a star, substr takes the whole pattern. "abc-*" gives the prefix "abc-" with the
  // wildcard set, and "*" gives an empty prefix that fits every model. The prefix must be taken
  // before the pattern is moved away below.
  matcher.prefix = pattern.substr(0, star);
  matcher.wildcard = star != std::string::npos;
  matcher.pattern = std::move(pattern);
  matcher.client = std::move(client);
  return matcher;
}

std::string HarnessBuildError::to_string() const {
  return std::visit(platform::Overloaded{
                        [](const NoProvider&) { return std::string("No LLM provider registered"); },
                        [](const ToolNameConflict& error) { return "tool name conflict: " + error.message; },
                        [](const NoMatchingProvider& error) { return "No provider matches model: " + error.model; },
                        [](const InvalidBudget& error) {
                          return "budget limit must be a finite number, got " + format_limit(error.limit);
                        },
                        [](const UnworkableCompaction& error) { return error.message; },
                    },
                    value);
}

// Gives the case name with its fields, text quoted, where to_string gives a plain sentence.
std::string HarnessBuildError::debug_string() const {
  return std::visit(platform::Overloaded{
                        [](const NoProvider&) { return std::string("NoProvider"); },
                        [](const ToolNameConflict& error) {
                          return platform::DebugTuple("ToolNameConflict").field(platform::debug_quoted(error.message)).finish();
                        },
                        [](const NoMatchingProvider& error) {
                          return platform::DebugStruct("NoMatchingProvider")
                              .field("model", platform::debug_quoted(error.model))
                              .finish();
                        },
                        [](const InvalidBudget& error) {
                          return platform::DebugStruct("InvalidBudget").field("limit", format_limit(error.limit)).finish();
                        },
                        [](const UnworkableCompaction& error) {
                          return platform::DebugTuple("UnworkableCompaction").field(platform::debug_quoted(error.message)).finish();
                        },
                    },
                    value);
}

std::expected<ProviderHandle, HarnessBuildError> resolve_provider(const std::vector<ProviderMatcher>& matchers,
                                                                  std::string_view model) {
  if (matchers.empty()) return std::unexpected(HarnessBuildError::NoProvider{});
  // Exact patterns get a full pass of their own, so one beats any wildcard even when registered
  // later. Among equal exact patterns the first registered wins.
  for (const ProviderMatcher& matcher : matchers) {
    if (!matcher.wildcard && matcher.pattern == model) return matcher.client;
  }
  // For the model "abc-1", the pattern "abc-*" (prefix length 4) beats "ab*" (length 2) in either
  // order of registration. The pointer leads into `matchers`, which does not change here.
  const ProviderMatcher* chosen = nullptr;
  for (const ProviderMatcher& matcher : matchers) {
    // Only a strictly longer prefix replaces the choice, so the earlier registration wins a tie.
    if (matcher.wildcard && model.starts_with(matcher.prefix) &&
        (chosen == nullptr || matcher.prefix.size() > chosen->prefix.size())) {
      chosen = &matcher;
    }
  }
  if (chosen == nullptr) return std::unexpected(HarnessBuildError::NoMatchingProvider{std::string(model)});
  return chosen->client;
}

// Like every setter here, it consumes the builder and returns it by value. Calls can be chained
// directly, but a builder held in a variable must be moved into the call and the result kept.
HarnessBuilder HarnessBuilder::provider(std::string pattern, ProviderHandle client) && {
  providers_.push_back(ProviderMatcher::from_pattern(std::move(pattern), std::move(client)));
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::tool(std::shared_ptr<tessel_types::Tool> tool) && {
  tools_.push_back(std::move(tool));
  return std::move(*this);
}

// Adds to the hooks already there, group by group, and replaces none. A new kind of hook needs its
// own line here, or it would be lost without an error.
HarnessBuilder HarnessBuilder::hooks(tessel_agent::HarnessHooks hooks) && {
  append(hooks_.before_run, hooks.before_run);
  append(hooks_.before_turn, hooks.before_turn);
  append(hooks_.after_turn, hooks.after_turn);
  append(hooks_.before_tool_call, hooks.before_tool_call);
  append(hooks_.after_tool_call, hooks.after_tool_call);
  append(hooks_.transform_context, hooks.transform_context);
  append(hooks_.prepare_next_turn, hooks.prepare_next_turn);
  append(hooks_.should_stop, hooks.should_stop);
  append(hooks_.before_provider_request, hooks.before_provider_request);
  append(hooks_.after_provider_response, hooks.after_provider_response);
  append(hooks_.before_compact, hooks.before_compact);
  return std::move(*this);
}

// Goes to the end of the same list that hooks() extends, so the order of builder calls is the
// order in that list.
HarnessBuilder HarnessBuilder::after_turn_hook(std::shared_ptr<tessel_types::AfterTurnHook> hook) && {
  hooks_.after_turn.push_back(std::move(hook));
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::should_stop_hook(std::shared_ptr<tessel_types::ShouldStopHook> hook) && {
  hooks_.should_stop.push_back(std::move(hook));
  return std::move(*this);
}

// Passes the builder's own lists to the plugin. Clashing tool names are not looked for here but in
// resolve_and_build, once the list is complete.
HarnessBuilder HarnessBuilder::install(const tessel_agent::Plugin& plugin) && {
  plugin.register_tools(tools_);
  plugin.register_hooks(hooks_);
  plugin.register_skills(skills_);
  plugin.register_prompt_templates(prompt_templates_);
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::system_prompt(std::string prompt) && {
  system_prompt_ = std::move(prompt);
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::convert_to_llm(std::shared_ptr<tessel_loop::ConvertToLlmHook> converter) && {
  convert_to_llm_ = std::move(converter);
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::stream_options(tessel_types::StreamOptions options) && {
  stream_options_ = std::move(options);
  return std::move(*this);
}

// Passing no value takes back an earlier choice, and the harness options then keep their own
// default. The other setters that take an optional work the same way.
HarnessBuilder HarnessBuilder::response_format(std::optional<vantor::ResponseFormat> format) && {
  response_format_ = std::move(format);
  return std::move(*this);
}

// Only stores the setting. Whether a provider matches this model is decided at build time, so the
// provider may be registered later.
HarnessBuilder HarnessBuilder::compaction_model(std::string model, std::uint32_t context_window,
                                                std::uint32_t max_tokens) && {
  compaction_model_ = CompactionModelSetting{std::move(model), context_window, max_tokens};
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::pricing(std::shared_ptr<const tessel_types::PricingProvider> pricing) && {
  pricing_ = std::move(pricing);
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::parent_cost_counter(std::shared_ptr<tessel_types::AfterProviderResponseHook> counter) && {
  parent_cost_counter_ = std::move(counter);
  return std::move(*this);
}

// The limit is stored as given; a NaN or infinite one fails only in resolve_and_build. A second
// call replaces the first limit and its hook.
HarnessBuilder HarnessBuilder::budget(double limit, std::shared_ptr<control::BudgetExceededHook> exceeded_hook) && {
  budget_ = BudgetSetting{limit, std::move(exceeded_hook)};
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::max_tokens(std::uint32_t tokens) && {
  max_tokens_ = tokens;
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::temperature(std::optional<float> temperature) && {
  temperature_ = temperature;
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::thinking_level(tessel_types::ThinkingLevel level) && {
  thinking_level_ = std::move(level);
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::queue_capacity(std::optional<std::size_t> capacity) && {
  queue_capacity_ = capacity;
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::retry(std::uint32_t max_retries, std::uint64_t base_delay_ms) && {
  // The fields are named because their order differs from that of the parameters; both are
  // integers, so a swap would compile unnoticed.
  retry_ = tessel_loop::RetryConfig{.base_delay_ms = base_delay_ms, .max_retries = max_retries};
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::model_info(std::uint32_t context_window, std::uint32_t max_tokens) && {
  model_info_ = tessel_agent::ModelInfo{context_window, max_tokens};
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::compaction_reserve_tokens(std::optional<std::uint32_t> tokens) && {
  compaction_reserve_tokens_ = tokens;
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::compaction_keep_recent_tokens(std::optional<std::uint32_t> tokens) && {
  compaction_keep_recent_tokens_ = tokens;
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::auto_compact(bool enabled) && {
  auto_compact_ = enabled;
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::final_answer_mode(tessel_loop::FinalAnswerMode mode) && {
  final_answer_mode_ = mode;
  return std::move(*this);
}

HarnessBuilder HarnessBuilder::disable_skill_read_tool() && {
  skill_read_tool_enabled_ = false;
  return std::move(*this);
}

// Must run before resolve_and_build, which copies the tools and the shared skill list. When the
// tool is disabled or no skill is open to the model, the builder passes through unchanged.
HarnessBuilder HarnessBuilder::inject_skill_read_tool(const EnvHandle& env) && {
  if (!skill_read_tool_enabled_) return std::move(*this);
  std::vector<tessel_types::Skill> offered = skills_for_the_model(skills_);
  if (offered.empty()) return std::move(*this);
  // One guarded list is held by both the tool and, through the options, the harness. It has only
  // the skills open to the model, while options.skills receives the full list.
  shared_skills_ = std::make_shared<platform::Guarded<std::vector<tessel_types::Skill>>>(std::move(offered));
  tools_.push_back(std::make_shared<tessel_agent::SkillReadTool>(shared_skills_, env));
  return std::move(*this);
}

// Stops at the first problem, in this order: provider for the main model, provider for the
// compaction model, budget limit, tool names, compaction settings. A caller with several mistakes
// learns of them one at a time.
std::expected<ResolvedHarness, HarnessBuildError> HarnessBuilder::resolve_and_build() && {
  auto provider = resolve_provider(providers_, model_);
  if (!provider) return std::unexpected(std::move(provider.error()));
  std::optional<tessel_agent::CompactionModelConfig> compaction;
  if (compaction_model_) {
    // Uses the same matchers as the main model but may land on another provider.
    auto compaction_provider = resolve_provider(providers_, compaction_model_->model);
    if (!compaction_provider) return std::unexpected(std::move(compaction_provider.error()));
    compaction = tessel_agent::CompactionModelConfig{compaction_model_->model, std::move(*compaction_provider),
                                                     compaction_model_->context_window, compaction_model_->max_tokens};
  }

  tessel_agent::AgentHarnessOptions options(model_);
  options.tools = tools_;
  options.hooks = hooks_;
  options.skills = skills_;
  options.shared_skills = shared_skills_;
  options.prompt_templates = prompt_templates_;
  if (max_tokens_) options.max_tokens = *max_tokens_;
  options.compaction_model = std::move(compaction);

  // The counter and the budget hook must be given this same cost object, or the budget would watch
  // a total that nobody adds to.
  options.cost = tessel_agent::make_shared_cost();
  options.cost_counter = std::make_shared<control::CostAccumulatorHook>(options.cost, pricing_, parent_cost_counter_);
  // Joins behind the caller's hooks; options.cost_counter and the list hold the same object.
  options.hooks.after_provider_response.push_back(options.cost_counter);
  if (budget_) {
    // Every ordered comparison with NaN is false, so such a limit is refused here before the
    // budget hook is made.
    if (!std::isfinite(budget_->limit)) return std::unexpected(HarnessBuildError::InvalidBudget{budget_->limit});
    // Missing pricing only logs a warning; the budget hook is still installed and the build goes
    // on.
    if (!pricing_) {
      KORVO_LOG_WARN(kTarget, "a budget without pricing can never be exceeded: every call counts as costing nothing",
                     {"limit", budget_->limit});
    }
    // Alone, the budget's abstaining answer must end the run as no hook would; beside other
    // hooks it must leave their answer as it is.
    const auto abstention = options.hooks.should_stop.empty() ? control::BudgetAbstention::SoleHook
                                                              : control::BudgetAbstention::BesideOtherHooks;
    // The emptiness test above has to come before this push; afterwards the list is never empty
    // and the budget would count itself as another hook.
    options.hooks.should_stop.push_back(std::make_shared<control::BudgetControlAdapter>(
        options.cost, budget_->limit, budget_->exceeded_hook, abstention));
  }

  // Only settings that were made are written, so the others keep the defaults of
  // AgentHarnessOptions.
  if (system_prompt_) options.system_prompt = system_prompt_;
  if (thinking_level_) options.thinking_level = *thinking_level_;
  if (temperature_) options.temperature = temperature_;
  if (response_format_) options.response_format = response_format_;
  if (model_info_) options.model_info = model_info_;
  if (retry_) options.retry = retry_;
  if (final_answer_mode_) options.final_answer_mode = *final_answer_mode_;
  if (convert_to_llm_) options.convert_to_llm = convert_to_llm_;
  if (stream_options_) options.stream_options = std::move(*stream_options_);
  if (compaction_reserve_tokens_) options.compaction_reserve_tokens = compaction_reserve_tokens_;
  if (compaction_keep_recent_tokens_) options.compaction_keep_recent_tokens = compaction_keep_recent_tokens_;
  // Written without a test, so the builder's value always replaces the one in the options.
  options.auto_compact = auto_compact_;
  if (queue_capacity_) options.queue_capacity = *queue_capacity_;

  // By now the list includes the skill-reading tool if one was added, so a caller's tool is
  // checked against it as well.
  if (auto checked = tessel_types::check_tool_name_conflicts(options.tools); !checked) {
    return std::unexpected(HarnessBuildError::ToolNameConflict{std::move(checked.error())});
  }
  // Settings can come in any order, so only the whole set can be judged.
  if (auto unworkable = tessel_agent::AutoCompactSettings::of(options).unworkable()) {
    return std::unexpected(HarnessBuildError::UnworkableCompaction{std::move(*unworkable)});
  }
  return ResolvedHarness{std::move(*provider), std::move(options)};
}

// `env` is lent to the skill tool first and moved into the harness only at the end; moving it
// earlier would leave that tool with an emptied handle. The builder is spent even when an error
// comes back.
std::expected<std::shared_ptr<tessel_agent::AgentHarness>, HarnessBuildError> HarnessBuilder::build(EnvHandle env) && {
  auto resolved = std::move(*this).inject_skill_read_tool(env).resolve_and_build();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return tessel_agent::AgentHarness::new_in_memory(std::move(resolved->provider), std::move(env),
                                                   std::move(resolved->options));
}

// Takes the same steps as build, but the harness continues on the given session. If resolving
// fails no harness is made, and the session parameter, taken by value, goes away with the call.
std::expected<std::shared_ptr<tessel_agent::AgentHarness>, HarnessBuildError> HarnessBuilder::build_with_session(
    EnvHandle env, tessel_agent::session::Session session) && {
  auto resolved = std::move(*this).inject_skill_read_tool(env).resolve_and_build();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return tessel_agent::AgentHarness::with_session(std::move(resolved->provider), std::move(env), std::move(session),
                                                  std::move(resolved->options));
}

}  // namespace tessel_runtime
