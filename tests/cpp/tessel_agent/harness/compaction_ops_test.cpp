// Automatic compaction before a prompt: when it runs, its events, the summary request and its
// failures, the before-compact hooks, and cancellation of a pending summary.
#include <gtest/gtest.h>

#include <deque>

#include "platform/json/json.hpp"
#include "run_support.hpp"
#include "summary_provider.hpp"

namespace harness_test {
namespace {

using tessel_agent::session::SessionEntryPayload;
using tessel_types::BeforeCompactDecision;
using tessel_types::EntryId;

AgentMessage user(std::string text) { return tessel_agent::user_text_message(std::move(text)); }

AgentMessage answer(std::uint32_t tokens) {
  tessel_types::AssistantMessage message;
  message.content = {tessel_types::ContentBlock::Text{"answer"}};
  message.usage = tessel_types::TokenUsage{.output_tokens = tokens};
  return message;
}

struct Fixture {
  std::shared_ptr<SummaryProvider> provider;
  std::shared_ptr<AgentHarness> harness;
  std::vector<EntryId> ids;  // of the seeded entries, in order
};

// A harness with automatic compaction over a session seeded with `entries`.
Fixture seeded(AgentHarnessOptions options, std::vector<SessionEntryPayload> entries,
               std::vector<SummaryProvider::Answer> answers = {{"Summary of the start."}}) {
  options.auto_compact = true;
  Fixture fixture;
  fixture.provider = std::make_shared<SummaryProvider>(std::vector{text_reply("fresh answer")}, std::move(answers));
  fixture.harness = AgentHarness::new_in_memory(fixture.provider, std::make_shared<tessel_types::UnsupportedEnv>(),
                                                std::move(options));
  for (auto& entry : entries) fixture.ids.push_back(*fixture.harness->session().append(std::move(entry)));
  return fixture;
}

// user "q", an answer of `first` tokens, user "q", an answer of `second` tokens: 2 + first +
// second tokens, cut (with keep-recent `second`) before the second user.
std::vector<SessionEntryPayload> two_exchanges(std::uint32_t first, std::uint32_t second) {
  return {user("q"), answer(first), user("q"), answer(second)};
}

std::optional<tessel_agent::session::CompactionEntry> compaction_on_path(const AgentHarness& harness) {
  auto path = harness.session().read_active_path();
  for (const auto& entry : *path) {
    if (const auto* compaction = std::get_if<SessionEntryPayload::Compaction>(&entry.payload.value)) return *compaction;
  }
  return std::nullopt;
}

// What a prompt sent between its admission ("phase_change:Idle>Turning", the first event) and
// its run's first event: the automatic compaction's events.
std::vector<std::string> before_the_run(std::vector<std::string> tags) {
  EXPECT_EQ(tags.at(0), "phase_change:Idle>Turning");
  return {tags.begin() + 1, std::ranges::find(tags, "agent_start")};
}

const std::vector<std::string> kCompactionTags{"phase_change:Turning>Compacting", "compaction_start", "compaction_end",
                                               "phase_change:Compacting>Turning"};

TEST(HarnessCompaction, DefaultThresholdIsTheWindowLessTheReserve) {
  // 200000 - 16384 = 183616 tokens: equal does not compact, one more does.
  auto at = seeded(AgentHarnessOptions("m"), two_exchanges(163614, 20000));
  auto events = at.harness->subscribe();
  ASSERT_TRUE(at.harness->prompt("next"));
  EXPECT_TRUE(before_the_run(drain_tags(events)).empty());
  EXPECT_FALSE(compaction_on_path(*at.harness));
  EXPECT_TRUE(at.provider->chats().empty());

  auto over = seeded(AgentHarnessOptions("m"), two_exchanges(163615, 20000));
  auto over_events = over.harness->subscribe();
  ASSERT_TRUE(over.harness->prompt("next"));
  auto tags = drain_tags(over_events);
  EXPECT_EQ(before_the_run(tags), kCompactionTags);
  EXPECT_EQ(tags.back(), "phase_change:Turning>Idle");

  auto compaction = compaction_on_path(*over.harness);
  ASSERT_TRUE(compaction);
  EXPECT_EQ(compaction->first_kept_entry, over.ids[2]);
  EXPECT_EQ(compaction->tokens_before, 183617u);
  EXPECT_FALSE(compaction->from_hook);
  EXPECT_FALSE(compaction->details);
  EXPECT_EQ(std::get<tessel_types::CompactionSummaryMessage>(compaction->summary_message.value).summary,
            "Summary of the start.");
  EXPECT_EQ(session_texts(*over.harness),
            (std::vector<std::string>{"user:q", "assistant:answer", "user:q", "assistant:answer", "entry", "user:next",
                                      "assistant:fresh answer"}));

  // The summary request, then the run over the summary and the kept entries.
  const auto chats = over.provider->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].model, "m");
  // What a summary needs, not the main model's 8192.
  EXPECT_EQ(chats[0].sampling.max_tokens, 4096u);
  ASSERT_EQ(chats[0].messages.size(), 2u);
  EXPECT_EQ(std::get<vantor::Message::System>(chats[0].messages[0].value).text,
            std::string(tessel_agent::kCompactionSystemPrompt));
  EXPECT_TRUE(chats[0].tools.empty());
  EXPECT_EQ(over.provider->streams()->requests().at(0).messages.size(), 4u);
}

TEST(HarnessCompaction, CompactionEndCarriesTheStatistics) {
  auto fixture = seeded(AgentHarnessOptions("m"), two_exchanges(163615, 20000));
  auto events = fixture.harness->subscribe();
  ASSERT_TRUE(fixture.harness->prompt("next"));
  std::optional<AgentHarnessEvent::CompactionEnd> end;
  while (auto event = events.try_recv()) {
    if (const auto* found = std::get_if<AgentHarnessEvent::CompactionEnd>(&(*event)->value)) end = *found;
  }
  ASSERT_TRUE(end && end->stats);
  EXPECT_FALSE(end->error);
  // "Summary of the start." is 21 bytes: 5 tokens, then the kept user (1) and answer (20000).
  EXPECT_EQ(*end->stats, (tessel_agent::CompactionStats{183617, 5 + 1 + 20000, 2}));
}

// A small window for the tests below: 1000 tokens, output 100, reserve 100 (threshold 900),
// keep the newest 50.
AgentHarnessOptions small_window() {
  AgentHarnessOptions options("m");
  options.model_info = tessel_agent::ModelInfo{1000, 100};
  options.compaction_reserve_tokens = 100;
  options.compaction_keep_recent_tokens = 50;
  return options;
}

struct FailureCase {
  std::string name;
  std::function<void(AgentHarnessOptions&)> adjust;
  std::vector<SummaryProvider::Answer> answers;
  std::string expected_prefix;
};

class HarnessCompactionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HarnessCompactionFailure, EndsThePromptWithCompactionEndAndWritesNothing) {
  const FailureCase& c = GetParam();
  AgentHarnessOptions options = small_window();
  if (c.adjust) c.adjust(options);
  auto fixture = seeded(std::move(options), two_exchanges(900, 50), c.answers);
  auto events = fixture.harness->subscribe();
  auto failed = fixture.harness->prompt("next");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with(c.expected_prefix)) << failed.error().to_string();
  EXPECT_EQ(drain_tags(events),
            (std::vector<std::string>{"phase_change:Idle>Turning", "phase_change:Turning>Compacting", "compaction_start",
                                      "compaction_end", "phase_change:Compacting>Turning", "phase_change:Turning>Idle"}));
  EXPECT_EQ(session_texts(*fixture.harness).size(), 4u) << "neither a compaction nor the prompt was written";
  EXPECT_FALSE(fixture.harness->state().last_error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HarnessCompactionFailure,
    ::testing::Values(
        FailureCase{"NoInputBudget",
                    [](AgentHarnessOptions& options) {
                      options.compaction_model = tessel_agent::CompactionModelConfig{"small", nullptr, 300, 8192};
                    },
                    {},
                    "summary model call failed: the summary's instructions alone (~"},
        FailureCase{"EmptySummary", nullptr, {{" \n\t "}}, "summary model call failed: empty summary response"},
        FailureCase{"ProviderFailure", nullptr, {}, "summary model call failed: "}),
    [](const auto& info) { return info.param.name; });

TEST(HarnessCompaction, TheBudgetFailureNamesWhatDoesNotFit) {
  // A summary model of 300 tokens answers at most 75, and the fixed texts of the request alone
  // take more than the 209 left beside a margin of 16: the failure names them, not the history.
  AgentHarnessOptions options = small_window();
  options.compaction_model = tessel_agent::CompactionModelConfig{"small", nullptr, 300, 8192};
  auto fixture = seeded(std::move(options), two_exchanges(900, 50));
  auto failed = fixture.harness->prompt("next");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "summary model call failed: the summary's instructions alone (~227 tokens as its model counts them) "
            "exceed summary model input budget of 209");
}

TEST(HarnessCompaction, ASummaryAsksForNoMoreThanAQuarterOfItsModelsWindow) {
  // An answer limit as large as the window left a summary no input at all.
  AgentHarnessOptions options("m");
  options.model_info = tessel_agent::ModelInfo{8192, 8192};
  options.compaction_reserve_tokens = 100;
  options.compaction_keep_recent_tokens = 50;
  auto fixture = seeded(std::move(options), two_exchanges(8100, 50));
  ASSERT_TRUE(fixture.harness->prompt("next"));
  ASSERT_TRUE(compaction_on_path(*fixture.harness));
  const auto chats = fixture.provider->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].sampling.max_tokens, 2048u);
}

// Answers every before-compact question with the same decision.
struct Decide final : tessel_types::BeforeCompactHook {
  explicit Decide(BeforeCompactDecision decision) : decision(std::move(decision)) {}
  BeforeCompactDecision before_compact(const tessel_types::BeforeCompactContext& context) override {
    ++asked;
    entries_seen = context.entry_ids.size();
    return decision;
  }
  BeforeCompactDecision decision;
  int asked = 0;
  std::size_t entries_seen = 0;
};

TEST(HarnessCompaction, AHookSuppliedSummaryOnThePathIsStoredAsGiven) {
  AgentHarnessOptions options = small_window();
  auto hook = std::make_shared<Decide>(BeforeCompactDecision::Proceed{});
  options.hooks.before_compact = {hook};
  auto fixture = seeded(std::move(options), two_exchanges(10, 10));
  hook->decision = BeforeCompactDecision::Override{tessel_types::CompactionSummaryMessage{"given", {}},
                                                   fixture.ids[2], 5, 3};
  auto events = fixture.harness->subscribe();
  ASSERT_TRUE(fixture.harness->prompt("next"));
  EXPECT_EQ(hook->entries_seen, 4u);
  EXPECT_EQ(before_the_run(drain_tags(events)), kCompactionTags);
  auto compaction = compaction_on_path(*fixture.harness);
  ASSERT_TRUE(compaction);
  EXPECT_TRUE(compaction->from_hook);
  EXPECT_FALSE(compaction->details);
  EXPECT_EQ(compaction->tokens_before, 5u);
  EXPECT_TRUE(fixture.provider->chats().empty());
}

TEST(HarnessCompaction, AHookSuppliedSummaryOffThePathFailsThePrompt) {
  AgentHarnessOptions options = small_window();
  const EntryId elsewhere = EntryId::generate();
  options.hooks.before_compact = {std::make_shared<Decide>(
      BeforeCompactDecision::Override{tessel_types::CompactionSummaryMessage{"given", {}}, elsewhere, 5, 3})};
  auto fixture = seeded(std::move(options), two_exchanges(10, 10));
  auto failed = fixture.harness->prompt("next");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "first_kept_entry " + elsewhere.to_string() + " not found in compaction path");
  EXPECT_FALSE(compaction_on_path(*fixture.harness));
}

TEST(HarnessCompaction, WithAHookEveryPromptEntersCompactingAndQuietOutcomesRunThePrompt) {
  for (BeforeCompactDecision decision : {BeforeCompactDecision(BeforeCompactDecision::Proceed{}),
                                         BeforeCompactDecision(BeforeCompactDecision::Skip{}),
                                         BeforeCompactDecision(BeforeCompactDecision::Compact{})}) {
    AgentHarnessOptions options = small_window();
    auto hook = std::make_shared<Decide>(decision);
    options.hooks.before_compact = {hook};
    // Within the keep-recent amount: nothing to cut even when asked to compact.
    auto fixture = seeded(std::move(options), two_exchanges(10, 10));
    auto events = fixture.harness->subscribe();
    ASSERT_TRUE(fixture.harness->prompt("next"));
    EXPECT_EQ(hook->asked, 1);
    EXPECT_EQ(before_the_run(drain_tags(events)),
              (std::vector<std::string>{"phase_change:Turning>Compacting", "phase_change:Compacting>Turning"}));
    EXPECT_FALSE(compaction_on_path(*fixture.harness));
  }
}

TEST(HarnessCompaction, AHistoryWithNoRoomBesideTheNextPromptIsSummarisedWhole) {
  // One exchange: its user message starts the history, so no part of it can be kept. Of 941 tokens
  // (within the window) or 1001 (over it), it leaves no room for the next prompt and the answer
  // limit of 100: the whole of it is summarised, asked or not, and the run goes on after the summary.
  for (bool hooked : {false, true}) {
    for (std::uint32_t tokens : {940u, 1000u}) {
      AgentHarnessOptions options = small_window();
      if (hooked) options.hooks.before_compact = {std::make_shared<Decide>(BeforeCompactDecision::Compact{})};
      auto fixture = seeded(options, {user("q"), answer(tokens)});
      ASSERT_TRUE(fixture.harness->prompt("next"));
      auto compaction = compaction_on_path(*fixture.harness);
      ASSERT_TRUE(compaction);
      // Its own id: the context rebuilt after it holds only what comes after it.
      EXPECT_EQ(compaction->first_kept_entry, fixture.harness->session().read_active_path()->at(2).id);
      EXPECT_EQ(session_texts(*fixture.harness),
                (std::vector<std::string>{"user:q", "assistant:answer", "entry", "user:next", "assistant:fresh answer"}));
      EXPECT_EQ(fixture.provider->streams()->requests().at(0).messages.size(), 2u);
    }
  }
}

TEST(HarnessCompaction, FileOperationsGoIntoTheSummaryAndTheDetails) {
  const platform::json::Value data = {{"file_operations", platform::json::Value::array({{{"path", "src/main.rs"},
                                                                                         {"kind", "read"}}})}};
  auto fixture = seeded(small_window(), {user("q"), AgentMessage(tessel_types::CustomMessage{"tool", data, {}}),
                                         answer(900), user("q"), answer(50)});
  ASSERT_TRUE(fixture.harness->prompt("next"));
  auto compaction = compaction_on_path(*fixture.harness);
  ASSERT_TRUE(compaction && compaction->details);
  EXPECT_EQ(platform::json::to_text(*compaction->details),
            "[{\"at_entry\":\"" + fixture.ids[1].to_string() + "\",\"kind\":\"Read\",\"path\":\"src/main.rs\"}]");
  EXPECT_EQ(std::get<tessel_types::CompactionSummaryMessage>(compaction->summary_message.value).summary,
            "Summary of the start.\n\n## Files Touched\n- Read: src/main.rs");
}

TEST(HarnessCompaction, CancellingThePendingSummaryEndsThePromptAsAborted) {
  for (bool through_outer_token : {true, false}) {
    auto fixture = seeded(small_window(), two_exchanges(900, 50), {{"", true}});
    platform::CancellationToken step_token;  // a workflow step's token, say
    fixture.harness->set_abort_token(step_token);
    auto events = fixture.harness->subscribe();
    auto run = prompt_in_background(fixture.harness, "next");
    ASSERT_TRUE(fixture.provider->called.wait_for(1));
    EXPECT_EQ(fixture.harness->state().phase, HarnessPhase::Compacting);
    if (through_outer_token) {
      step_token.cancel();
    } else {
      fixture.harness->abort();
    }
    auto failed = run.join().value();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "aborted");
    std::optional<std::string> end_error;
    bool aborted = false;
    while (auto event = events.try_recv()) {
      if (const auto* end = std::get_if<AgentHarnessEvent::CompactionEnd>(&(*event)->value)) end_error = end->error;
      aborted |= std::holds_alternative<AgentHarnessEvent::Aborted>((*event)->value);
    }
    EXPECT_EQ(end_error, "aborted");
    EXPECT_TRUE(aborted);
    EXPECT_EQ(fixture.harness->state().phase, HarnessPhase::Idle);
    EXPECT_TRUE(fixture.provider->streams()->requests().empty()) << "no run after the compaction";
    // The step's token was the prompt's run token, which the abort cancels as it would the run's.
    EXPECT_TRUE(step_token.is_cancelled());
    EXPECT_FALSE(fixture.harness->inner()->with([](const auto& inner) { return inner.abort_token.has_value(); }));
  }
}

}  // namespace
}  // namespace harness_test
