/*
 * Checks what HarnessBuilder makes of its settings: which provider it picks, which hooks and tools
 * it adds, and which mistakes it refuses. Most tests end the chain in resolve_and_build, which
 * needs no environment and returns the chosen provider beside the options, so the assembled lists
 * can be read directly. Others end it in build or build_with_session, for the error texts or for a
 * harness that really answers prompts. Replies come from a scripted provider, one pushed reply per
 * expected turn, so the number of recorded requests shows how many turns a run took.
 */
#include "tessel_runtime/builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "tessel_agent/session/memory.hpp"
#include "tessel_agent/skill_read_tool.hpp"
#include "tessel_loop/scripted_provider.hpp"
#include "tessel_runtime/control/cost_hook.hpp"

namespace tessel_runtime {
namespace {

using tessel_loop::testing::ScriptedProvider;
using tessel_loop::testing::ScriptedTool;

// Only the name matters to the checks here, and the replies are plain text. Each call makes a new
// object, so two tools of one name clash by name and not because they are the same instance.
std::shared_ptr<ScriptedTool> named_tool(std::string name) {
  return std::make_shared<ScriptedTool>(std::move(name), [](const auto&, const auto&) {
    return tessel_types::ToolOutcome(tessel_loop::testing::text_result("ok"));
  });
}

// Fills the environment argument of the builds and of inject_skill_read_tool. Each call makes a
// new handle, so no two builds share one.
EnvHandle no_env() { return std::make_shared<tessel_types::UnsupportedEnv>(); }

// One routing question: the patterns are registered in the order given, and that order settles
// ties. The label becomes part of the test name, so it must be unique and made of letters and
// digits.
struct RoutingCase {
  const char* label;
  std::vector<std::string> patterns;
  std::string model;
  int chosen;  // index of the registration, -1: no match
};

class RoutingTable : public testing::TestWithParam<RoutingCase> {};

// Every pattern gets a provider of its own, so comparing addresses shows which registration won,
// even where two patterns are the same text.
TEST_P(RoutingTable, ChoosesTheEntryTheRulesName) {
  std::vector<ProviderMatcher> matchers;
  std::vector<ProviderHandle> clients;
  for (const std::string& pattern : GetParam().patterns) {
    clients.push_back(std::make_shared<ScriptedProvider>());
    // Clients and matchers grow in step, which lets one index name both the pattern and its
    // provider.
    matchers.push_back(ProviderMatcher::from_pattern(pattern, clients.back()));
  }
  const auto resolved = resolve_provider(matchers, GetParam().model);
  // The no-match rows must be handled first: -1 used as an index would turn into a huge unsigned
  // number and make at() throw.
  if (GetParam().chosen < 0) {
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().to_string(), "No provider matches model: " + GetParam().model);
  } else {
    ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
    EXPECT_EQ(resolved->get(), clients.at(GetParam().chosen).get());
  }
}

// An exact name beats any wildcard, then the longer text before the star wins, then the earlier
// registration. For gpt-4o, "*" has a prefix of 0 characters and "gpt-*" one of 4, so the second
// wins. "gpt-*x" also has 4, because text after the star does not count, so that row is a tie and
// goes to index 0. In the same way "a*b" accepts axyz, which does not end in b.
INSTANTIATE_TEST_SUITE_P(
    HarnessBuilder, RoutingTable,
    testing::Values(RoutingCase{"ExactBeatsEarlierWildcard", {"gpt-*", "gpt-4o"}, "gpt-4o", 1},
                    RoutingCase{"WildcardTakesTheRest", {"gpt-*", "gpt-4o"}, "gpt-4o-mini", 0},
                    RoutingCase{"LongerPrefixWins", {"*", "gpt-*"}, "gpt-4o", 1},
                    RoutingCase{"CatchAllTakesOthers", {"*", "gpt-*"}, "claude", 0},
                    RoutingCase{"EqualPrefixEarlierWins", {"gpt-*", "gpt-*x"}, "gpt-4o", 0},
                    RoutingCase{"SamePatternTwiceEarlierWins", {"gpt-*", "gpt-*"}, "gpt-4o", 0},
                    RoutingCase{"TwoExactFirstWins", {"m", "m"}, "m", 0},
                    RoutingCase{"TextAfterTheStarIgnored", {"a*b"}, "axyz", 0},
                    RoutingCase{"WildcardNeverMatchesExactly", {"gpt-*"}, "gpt-*", 0},
                    RoutingCase{"CaseSensitive", {"GPT-*"}, "gpt-4o", -1},
                    RoutingCase{"ExactOnlyMatchesWholeName", {"gpt-4"}, "gpt-4o", -1}),
    [](const testing::TestParamInfo<RoutingCase>& info) { return std::string(info.param.label); });

// Each error has a readable text and a debug text, and both are compared in full, so changing a
// message means changing it here too.
TEST(HarnessBuilder, ReportsBuildErrorsWithTheirTexts) {
  const auto provider = std::make_shared<ScriptedProvider>();
  // The model name is empty as well, yet the missing registration is what gets reported.
  auto no_provider = HarnessBuilder("").build(no_env());
  ASSERT_FALSE(no_provider.has_value());
  EXPECT_EQ(no_provider.error().to_string(), "No LLM provider registered");
  EXPECT_EQ(no_provider.error().debug_string(), "NoProvider");

  auto no_match = HarnessBuilder("claude").provider("gpt-*", provider).build(no_env());
  ASSERT_FALSE(no_match.has_value());
  EXPECT_EQ(no_match.error().debug_string(), "NoMatchingProvider { model: \"claude\" }");

  // The main model matches "gpt-*" but "small" does not. The compaction model goes through the
  // same registrations, and the error names the model that failed rather than the main one.
  auto compaction = HarnessBuilder("gpt-4o").provider("gpt-*", provider).compaction_model("small", 1000, 100).build(no_env());
  ASSERT_FALSE(compaction.has_value());
  EXPECT_EQ(compaction.error().to_string(), "No provider matches model: small");

  // The name is refused although no skill is registered and no other tool holds it, so the
  // reservation does not depend on the skill tool being added.
  auto reserved = HarnessBuilder("m").provider("m", provider).tool(named_tool("skill_read")).build(no_env());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().to_string(),
            "tool name conflict: tool name 'skill_read' is reserved by the framework; business tools must not use this "
            "name");

  auto duplicate = HarnessBuilder("m").provider("m", provider).tool(named_tool("a")).tool(named_tool("a")).build(no_env());
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().to_string(), "tool name conflict: duplicate tool name: 'a' (level User vs User)");
  EXPECT_EQ(duplicate.error().debug_string(),
            "ToolNameConflict(\"duplicate tool name: 'a' (level User vs User)\")");
}

// A comparison with NaN is false and no total is greater than infinity, so neither limit could
// ever be exceeded. The build returns an error instead of accepting a budget without effect. Only
// the start of the message is compared, which leaves the spelling of the number open.
TEST(HarnessBuilder, RefusesABudgetLimitThatIsNotFinite) {
  for (const double limit : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto built = HarnessBuilder("m").provider("*", std::make_shared<ScriptedProvider>()).budget(limit, nullptr).build(no_env());
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().to_string().starts_with("budget limit must be a finite number, got "))
        << built.error().to_string();
  }
}

// Covers the difference between unset, cleared and zero. Passing nullopt after a value clears it,
// so temperature ends empty despite the earlier 0.5. A reserve of 0 is kept as a real setting,
// while the keep-recent count, which is not set here, stays empty.
TEST(HarnessBuilder, CopiesSettingsAndAlwaysAddsCostAccounting) {
  const auto provider = std::make_shared<ScriptedProvider>();
  // The user's hook is of the same type as the one the build adds, but it has its own total. The
  // build must still add its own, since this one does not feed the total in the options.
  auto user_hook = std::make_shared<control::CostAccumulatorHook>(tessel_agent::make_shared_cost(), nullptr);
  auto resolved = HarnessBuilder("gpt-4o")
                      .provider("gpt-*", provider)
                      .tool(named_tool("first"))
                      .system_prompt("be brief")
                      .max_tokens(100)
                      .temperature(0.5f)
                      .temperature(std::nullopt)
                      .response_format(vantor::ResponseFormat::JsonObject{})
                      .response_format(std::nullopt)
                      .queue_capacity(4)
                      .compaction_reserve_tokens(0)
                      .compaction_model("gpt-small", 1000, 50)
                      .auto_compact(true)
                      .hooks(tessel_agent::HarnessHooks{.after_provider_response = {user_hook}})
                      .resolve_and_build();
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  const tessel_agent::AgentHarnessOptions& options = resolved->options;
  EXPECT_EQ(resolved->provider.get(), provider.get());
  EXPECT_EQ(options.model, "gpt-4o");
  ASSERT_EQ(options.tools.size(), 1u);
  EXPECT_EQ(options.system_prompt, "be brief");
  EXPECT_EQ(options.max_tokens, 100u);
  EXPECT_FALSE(options.temperature.has_value());
  EXPECT_FALSE(options.response_format.has_value());
  EXPECT_EQ(options.queue_capacity, 4u);
  EXPECT_EQ(options.compaction_reserve_tokens, 0u);
  EXPECT_FALSE(options.compaction_keep_recent_tokens.has_value());
  ASSERT_TRUE(options.compaction_model.has_value());
  EXPECT_EQ(options.compaction_model->model, "gpt-small");
  // "gpt-small" is routed by the same "gpt-*" registration as the main model, so both share one
  // client object.
  EXPECT_EQ(options.compaction_model->provider.get(), provider.get());
  EXPECT_TRUE(options.auto_compact);
  // The user's hook first, the cost hook last; no budget, so no should-stop hook.
  ASSERT_EQ(options.hooks.after_provider_response.size(), 2u);
  EXPECT_EQ(options.hooks.after_provider_response[0], user_hook);
  // The list holds pointers to the hook interface, so the cast is what proves the kind of the
  // added hook.
  EXPECT_NE(dynamic_cast<control::CostAccumulatorHook*>(options.hooks.after_provider_response[1].get()), nullptr);
  EXPECT_TRUE(options.hooks.should_stop.empty());
}

TEST(HarnessBuilder, TheCostHookAndTheBudgetShareTheOptionsTotal) {
  // Opened before the build, so records from building and from the hook call below are counted
  // together. Exactly one is expected in all.
  platform::log::Capture capture;
  auto resolved = HarnessBuilder("m").provider("m", std::make_shared<ScriptedProvider>()).budget(1.0, nullptr).resolve_and_build();
  ASSERT_TRUE(resolved.has_value());
  auto& hooks = resolved->options.hooks;
  ASSERT_EQ(hooks.should_stop.size(), 1u);
  auto* budget = dynamic_cast<control::BudgetControlAdapter*>(hooks.should_stop[0].get());
  ASSERT_NE(budget, nullptr);
  tessel_types::ProviderResponseInfo info;
  info.usage = tessel_types::TokenUsage{.input_tokens = 10};
  info.model = "m";
  // Calls the hook by hand, without a run. The 10 tokens must then show up in the options' total,
  // while the cost stays 0 for lack of pricing and so remains under the limit of 1.0.
  hooks.after_provider_response.back()->after_response(info);
  EXPECT_EQ(resolved->options.cost->with([](const auto& total) { return total.total_input_tokens; }), 10u);
  EXPECT_FALSE(budget->requests_stop()) << "unpriced calls cost nothing";
  // One warning: a budget without pricing can never trigger.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, platform::log::Level::Warn);
}

// Stands in for any should-stop hook of the user.
struct NeverStop final : tessel_types::ShouldStopHook {
  // False asks for another turn, the opposite of what a budget alone answers on a final answer.
  bool should_stop(const tessel_types::ShouldStopContext&) override { return false; }
};

// Nothing is spent, so the budget has no objection in either build, yet its answer must differ.
// Alone, it has to say true, because false would keep the run going after the final answer. Beside
// another hook it has to say false, because its true would end a run that the other hook wants to
// continue.
TEST(HarnessBuilder, TheBudgetAbstainsAsTheOtherShouldStopHooksRequire) {
  const auto provider = std::make_shared<ScriptedProvider>();
  const tessel_types::AssistantMessage message;
  const tessel_types::ShouldStopContext context{message, 0, tessel_types::StopReason::EndTurn};

  auto alone = HarnessBuilder("m").provider("m", provider).budget(5.0, nullptr).resolve_and_build();
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->options.hooks.should_stop.back()->should_stop(context)) << "ends the run as no hook would";

  auto beside = HarnessBuilder("m")
                    .provider("m", provider)
                    .should_stop_hook(std::make_shared<NeverStop>())
                    .budget(5.0, nullptr)
                    .resolve_and_build();
  ASSERT_TRUE(beside.has_value());
  ASSERT_EQ(beside->options.hooks.should_stop.size(), 2u);
  EXPECT_FALSE(beside->options.hooks.should_stop.back()->should_stop(context)) << "leaves the other hook's answer";
}

// A hidden skill is registered like the rest but must not be offered to the model.
tessel_types::Skill skill(std::string name, std::string description, bool hidden = false) {
  return tessel_types::Skill{.name = std::move(name), .description = std::move(description),
                             .disable_model_invocation = hidden};
}

// Carries a fixed list of skills.
class SkillPlugin final : public tessel_agent::Plugin {
 public:
  explicit SkillPlugin(std::vector<tessel_types::Skill> skills) : skills_(std::move(skills)) {}
  std::string_view name() const override { return "skills"; }
  // Appends copies and keeps their order, which matters because the first visible skill of a name
  // is the one offered.
  void register_skills(std::vector<tessel_types::Skill>& skills) const override {
    skills.insert(skills.end(), skills_.begin(), skills_.end());
  }

 private:
  std::vector<tessel_types::Skill> skills_;
};

// Copies names with descriptions out of the shared list, so that a comparison tells apart skills
// of the same name. The pointer must not be null; the caller checks that first.
std::vector<std::string> offered_skills(const tessel_agent::SharedSkills& shared) {
  std::vector<std::string> descriptions;
  shared->with([&](const std::vector<tessel_types::Skill>& skills) {
    for (const auto& offered : skills) descriptions.push_back(offered.name + ":" + offered.description);
  });
  return descriptions;
}

// Hidden skills are dropped before names are compared. Of the four, "a:first" shuts out "a:later",
// but the hidden b does not claim its name, so "b:shown" is still offered although it comes later.
TEST(HarnessBuilder, OffersTheFirstVisibleSkillOfEachNameThroughTheSkillReadTool) {
  const SkillPlugin plugin({skill("a", "first"), skill("a", "later"), skill("b", "hidden", true), skill("b", "shown")});
  auto builder = HarnessBuilder("m").provider("m", std::make_shared<ScriptedProvider>()).tool(named_tool("mine")).install(plugin);
  // resolve_and_build takes no environment, so the one for the skill tool is handed over here. The
  // builder is moved into the rest of the chain and must not be used afterwards.
  auto resolved = std::move(builder).inject_skill_read_tool(no_env()).resolve_and_build();
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  const auto& options = resolved->options;
  // The user's tool keeps its place and the added one follows it.
  ASSERT_EQ(options.tools.size(), 2u);
  EXPECT_EQ(options.tools[0]->name(), "mine");
  EXPECT_NE(dynamic_cast<tessel_agent::SkillReadTool*>(options.tools[1].get()), nullptr);
  ASSERT_NE(options.shared_skills, nullptr);
  EXPECT_EQ(offered_skills(options.shared_skills), (std::vector<std::string>{"a:first", "b:shown"}));
  EXPECT_EQ(options.skills.size(), 4u) << "the options keep every registered skill";
}

TEST(HarnessBuilder, AddsNoSkillReadToolWhenSwitchedOffOrWhenEverySkillIsHidden) {
  const auto provider = std::make_shared<ScriptedProvider>();
  const SkillPlugin visible({skill("a", "d")});
  // The switch holds even though the injection is requested after it.
  auto off = HarnessBuilder("m").provider("m", provider).install(visible).disable_skill_read_tool().inject_skill_read_tool(no_env()).resolve_and_build();
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->options.tools.empty());
  EXPECT_EQ(off->options.shared_skills, nullptr);
  // Switching the tool off only stops the offer; the skill itself stays in the options.
  EXPECT_EQ(off->options.skills.size(), 1u);

  // With nothing visible to offer, neither the tool nor the shared list is created, though the
  // injection was asked for.
  const SkillPlugin hidden({skill("a", "d", true)});
  auto none = HarnessBuilder("m").provider("m", provider).install(hidden).inject_skill_read_tool(no_env()).resolve_and_build();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->options.tools.empty());
  EXPECT_EQ(none->options.shared_skills, nullptr);
}

// Installing does not filter out a plugin that was installed before. Both installs contribute a
// tool named "t", and the check on tool names is what stops the build.
TEST(HarnessBuilder, InstallingAToolPluginTwiceFailsTheNameCheck) {
  struct ToolPlugin final : tessel_agent::Plugin {
    std::string_view name() const override { return "tools"; }
    void register_tools(tessel_types::ToolList& tools) const override { tools.push_back(named_tool("t")); }
  };
  const ToolPlugin plugin;
  auto built = HarnessBuilder("m").provider("m", std::make_shared<ScriptedProvider>()).install(plugin).install(plugin).build(no_env());
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().to_string().starts_with("tool name conflict: duplicate tool name")) << built.error().to_string();
}

// Before the first prompt the usage equals a default aggregate, so building alone counts nothing.
TEST(HarnessBuilder, BuildsAnIdleHarnessWhoseUsageIsTheSharedTotal) {
  auto built = HarnessBuilder("m").provider("m", std::make_shared<ScriptedProvider>()).build(no_env());
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto& harness = *built;
  EXPECT_EQ(harness->state().phase, tessel_types::HarnessPhase::Idle);
  EXPECT_EQ(harness->usage(), tessel_types::CostAggregate{});
}


// A built harness runs its prompts through the cost hook the build added, and a budget within
// its limit leaves the run as it would be without one.
TEST(HarnessBuilder, ABuiltHarnessCountsItsRunsAndEndsThemOnTheFinalAnswer) {
  // Two replies for two prompts. If the budget, as the only hook, asked to go on after the final
  // answer, the first prompt would also take the second reply and the request count would be 2.
  const auto provider = std::make_shared<ScriptedProvider>();
  provider->push(tessel_loop::testing::text_reply("first"));
  provider->push(tessel_loop::testing::text_reply("second"));
  auto built = HarnessBuilder("m").provider("m", provider).budget(5.0, nullptr).build(no_env());
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto& harness = *built;
  ASSERT_TRUE(harness->prompt("hi").has_value());
  EXPECT_EQ(provider->requests().size(), 1u) << "one final answer, one turn";
  EXPECT_EQ(harness->usage().total_input_tokens, 10u);
  EXPECT_EQ(harness->usage().total_output_tokens, 5u);
  // The reset must empty the total in place. The next reply brings 10 input tokens again: a
  // reading of 20 would mean the reset did nothing, and 0 that the hook still wrote to a total the
  // harness no longer reads.
  harness->reset_usage();
  ASSERT_TRUE(harness->prompt("again").has_value());
  EXPECT_EQ(provider->requests().size(), 2u);
  EXPECT_EQ(harness->usage().total_input_tokens, 10u) << "the cost hook adds to the total the harness reset";
  EXPECT_FALSE(harness->state().last_error.has_value());
}

TEST(HarnessBuilder, BuildsOverAGivenSessionAndLeavesItUntouchedOnFailure) {
  tessel_agent::session::InMemorySessionRepo repo;
  auto storage = repo.create(std::nullopt, std::nullopt);
  ASSERT_TRUE(storage.has_value());
  // The Session made here holds a further share of the storage, which has to be gone once the
  // failed build returns.
  const auto failed = HarnessBuilder("m").build_with_session(no_env(), tessel_agent::session::Session(*storage));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "No LLM provider registered");
  // One of the two owners is the local handle. A count of 3 would mean that something of the
  // failed build still held on to the session.
  EXPECT_EQ(storage->use_count(), 2) << "the failed build released its share of the session";
  EXPECT_TRUE((*storage)->paths_to_all_leaves()->empty());

  const auto provider = std::make_shared<ScriptedProvider>();
  provider->push(tessel_loop::testing::text_reply("hello"));
  auto built = HarnessBuilder("m").provider("m", provider).build_with_session(no_env(), tessel_agent::session::Session(*storage));
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE((*built)->prompt("hi").has_value());
  // One prompt and its answer form a single chain, which has one leaf however many entries it
  // holds.
  EXPECT_EQ((*storage)->paths_to_all_leaves()->size(), 1u) << "the run wrote into the given session";
}

}  // namespace
}  // namespace tessel_runtime
