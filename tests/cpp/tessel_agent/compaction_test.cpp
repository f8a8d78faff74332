// Compaction planning: token estimates, the live region, cut points, file operations, the text
// rendering of entries and the summary texts.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/json/json.hpp"
#include "platform/utf8.hpp"
#include "tessel_agent/compaction.hpp"
#include "tessel_agent/harness/compaction_settings.hpp"
#include "tessel_agent/harness/service_evidence.hpp"

namespace tessel_agent {
namespace {

using session::CompactionEntry;
using session::SessionEntry;
using session::SessionEntryPayload;
using tessel_types::AgentMessage;
using tessel_types::ContentBlock;

tessel_types::EntryId id(std::uint8_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "01000000-0000-7000-8000-0000000000%02x", n);
  return *tessel_types::EntryId::from_str(text);
}

SessionEntry entry(std::uint8_t n, SessionEntryPayload payload) {
  return SessionEntry{.id = id(n), .parent_id = std::nullopt, .timestamp = {}, .payload = std::move(payload)};
}

AgentMessage user(std::string text) { return tessel_types::UserMessage{{ContentBlock::Text{std::move(text)}}, {}}; }

// An assistant answer whose estimate is exactly `tokens` (its usage).
AgentMessage answer(std::uint32_t tokens, std::string text = "ok") {
  tessel_types::AssistantMessage message;
  message.content = {ContentBlock::Text{std::move(text)}};
  message.usage = tessel_types::TokenUsage{.output_tokens = tokens};
  return message;
}

AgentMessage custom(platform::json::Value data) { return tessel_types::CustomMessage{"files", std::move(data), {}}; }

TEST(CompactionEstimates, TheTable) {
  using Blocks = std::vector<ContentBlock>;
  tessel_types::AssistantMessage with_usage;
  with_usage.content = {ContentBlock::Text{std::string(400, 'x')}};
  with_usage.usage = tessel_types::TokenUsage{.output_tokens = 40, .reasoning_tokens = 2};
  tessel_types::AssistantMessage zero_usage = with_usage;
  zero_usage.usage = tessel_types::TokenUsage{};
  tessel_types::AssistantMessage no_usage = with_usage;
  no_usage.usage.reset();
  const struct {
    const char* name;
    std::uint64_t got;
    std::uint64_t expected;
  } cases[] = {
      {"empty text", estimate_tokens_for_text(""), 1},
      {"3 bytes", estimate_tokens_for_text("abc"), 1},
      {"7 bytes", estimate_tokens_for_text("abcdefg"), 1},
      {"8 bytes", estimate_tokens_for_text("abcdefgh"), 2},
      {"multibyte counts bytes", estimate_tokens_for_text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 2},
      {"no blocks", estimate_tokens_for_content_blocks({}), 0},
      {"image", estimate_tokens_for_content_blocks(Blocks{ContentBlock::Image{}}), 250},
      {"thinking without its signature",
       estimate_tokens_for_content_blocks(Blocks{ContentBlock::Thinking{"12345678", std::string(400, 's')}}), 2},
      {"withheld reasoning counts its data, which goes back whole",
       estimate_tokens_for_content_blocks(Blocks{ContentBlock::RedactedThinking{"12345678"}}), 2},
      {"tool use counts its compact input only",
       estimate_tokens_for_content_blocks(Blocks{ContentBlock::ToolUse{"id-long-long", "name-long", {{"b", 1}, {"a", 2}}}}),
       3},  // {"a":2,"b":1}
      {"assistant with usage: its output holds its reasoning", estimate_tokens_for_message(with_usage), 40},
      {"assistant with zero usage: no count, its content", estimate_tokens_for_message(zero_usage), 100},
      {"assistant without usage", estimate_tokens_for_message(no_usage), 100},
      {"compaction summary", estimate_tokens_for_message(tessel_types::CompactionSummaryMessage{"12345678", {}}), 2},
      {"custom data, not its type", estimate_tokens_for_message(custom({{"path", "a.txt"}})), 4},  // {"path":"a.txt"}
      {"non-message entry", estimate_tokens_for_entry(entry(1, SessionEntryPayload::Label{"a long label text"})), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(CompactionText, FiveEntriesRenderedWithBlankLinesAndSkippedKinds) {
  tessel_types::AssistantMessage assistant;
  assistant.content = {ContentBlock::Thinking{"let me look", "sig"}, ContentBlock::RedactedThinking{"opaque"},
                       ContentBlock::Text{"Reading it."},
                       ContentBlock::ToolUse{"c1", "read", {{"path", "a.txt"}, {"limit", 10}}}};
  tessel_types::ToolResultMessage failed{"c1", {ContentBlock::Text{"no such file"}, ContentBlock::Image{}}, true, {}};
  const std::vector<SessionEntry> entries = {
      entry(1, user("Open a.txt")),
      entry(2, SessionEntryPayload::ThinkingLevelChange{}),
      entry(3, AgentMessage(assistant)),
      entry(4, AgentMessage(failed)),
      entry(5, SessionEntryPayload::Label{"checkpoint"}),
      entry(6, SessionEntryPayload::ModelChange{"claude-next", std::nullopt, std::nullopt}),
      entry(7, custom({{"kind", "read"}, {"path", "b"}})),
  };
  EXPECT_EQ(format_entries_as_text(entries),
            "[User]\nOpen a.txt\n\n"
            "[Assistant]\nlet me look\n[reasoning withheld]\nReading it.\n[Tool: read({\"limit\":10,\"path\":\"a.txt\"})]\n\n"
            "[Tool Result (error)]\nno such file\n[image]\n\n"
            "[Config] Model changed to: claude-next\n\n"
            "[Custom: files]\n{\"kind\":\"read\",\"path\":\"b\"}");
  EXPECT_EQ(format_entries_as_text({entry(1, SessionEntryPayload::Label{"x"})}), "");
  EXPECT_EQ(format_entries_as_text({entry(1, AgentMessage(tessel_types::BranchSummaryMessage{"went left", {}})),
                                    entry(2, AgentMessage(tessel_types::CompactionSummaryMessage{"before", {}}))}),
            "[Branch Summary]\nwent left\n\n[Previous Summary]\nbefore");
}

TEST(CompactionFileOperations, TheTable) {
  using platform::json::Value;
  const struct {
    const char* name;
    SessionEntryPayload payload;
    std::vector<std::string> expected;  // "Kind:path"
  } cases[] = {
      {"array: READ accepted, edit skipped",
       custom({{"file_operations", Value::array({{{"path", "a"}, {"kind", "READ"}}, {{"path", "b"}, {"kind", "edit"}}})}}),
       {"Read:a"}},
      {"the data itself, created", custom({{"path", "c"}, {"kind", "created"}}), {"Modify:c"}},
      {"write, modify, modified",
       SessionEntryPayload::Custom{"ops", {{"file_operations", Value::array({{{"path", "d"}, {"kind", "Write"}},
                                                                             {{"path", "e"}, {"kind", "modify"}},
                                                                             {{"path", "d"}, {"kind", "MODIFIED"}}})}}},
       {"Modify:d", "Modify:e", "Modify:d"}},
      {"a path that is a number", custom({{"path", 7}, {"kind", "read"}}), {}},
      {"file_operations that is no array is read as the data", custom({{"file_operations", 1}, {"path", "f"}, {"kind", "read"}}),
       {"Read:f"}},
      {"no custom data", user("read a.txt"), {}},
  };
  for (const auto& c : cases) {
    // A region of the case's entry then two users, so that the cut keeps the newest user.
    const std::vector<SessionEntry> path = {entry(1, user("start")), entry(2, c.payload), entry(3, user("x")),
                                            entry(4, user(std::string(400, 'y')))};
    auto plan = compute_cut_point(path, std::nullopt, {0, 10}, std::nullopt, std::nullopt);
    ASSERT_TRUE(plan) << c.name;
    std::vector<std::string> got;
    for (const auto& operation : plan->file_operations) {
      got.push_back(std::string(to_string(operation.kind)) + ":" + operation.path);
      EXPECT_EQ(operation.at_entry, id(2));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_EQ(platform::json::to_text(FileOperation{"src/a.rs", id(9), FileOpKind::Modify}.to_json()),
            "{\"at_entry\":\"01000000-0000-7000-8000-000000000009\",\"kind\":\"Modify\",\"path\":\"src/a.rs\"}");
}

TEST(CompactionLiveRegion, StartsAtTheLastCompactionsFirstKeptEntry) {
  auto compaction = [](std::uint8_t first_kept) {
    return SessionEntryPayload::Compaction{tessel_types::CompactionSummaryMessage{"s", {}}, id(first_kept), 0, false,
                                           std::nullopt};
  };
  EXPECT_EQ(live_region_start({entry(1, user("a")), entry(2, user("b"))}), 0u);
  EXPECT_EQ(live_region_start({entry(1, user("a")), entry(2, user("b")), entry(3, compaction(2))}), 1u);
  EXPECT_EQ(live_region_start({entry(1, user("a")), entry(2, compaction(99))}), 0u);
  EXPECT_EQ(live_region_start({entry(1, user("a")), entry(2, user("b")), entry(3, compaction(1)),
                               entry(4, user("c")), entry(5, compaction(4))}),
            3u);
}

std::optional<tessel_types::EntryId> cut_of(const std::vector<SessionEntry>& path, std::uint64_t keep_recent,
                                            const std::optional<CompactionEntry>& previous = std::nullopt) {
  auto plan = compute_cut_point(path, previous, {16384, keep_recent}, std::nullopt, std::nullopt);
  if (!plan) return std::nullopt;
  return plan->first_kept_entry;
}

TEST(CompactionCutPoint, Cases) {
  const std::vector<SessionEntry> path = {entry(1, user("first")), entry(2, answer(100)), entry(3, user("second")),
                                          entry(4, answer(100)), entry(5, user("third")), entry(6, answer(30))};
  // Region total 1+100+1+100+1+30 = 233.
  EXPECT_EQ(cut_of(path, 233), std::nullopt) << "the region fits";
  EXPECT_EQ(cut_of({entry(1, user(std::string(4000, 'x')))}, 0), std::nullopt) << "a single entry is never cut";
  EXPECT_EQ(cut_of({}, 0), std::nullopt);
  // Keep 0: the candidate is the newest entry, an answer; the search moves back to the user before it.
  EXPECT_EQ(cut_of(path, 0), id(5));
  // 30 + 1 + 100 > 100 at entry 4: candidate 5, a user message.
  EXPECT_EQ(cut_of(path, 100), id(5));
  // 30+1+100+1+100 > 200 at entry 2: candidate 3.
  EXPECT_EQ(cut_of(path, 200), id(3));
  // No boundary at or before the candidate but the first entry, which would compact nothing.
  EXPECT_EQ(cut_of({entry(1, user("a")), entry(2, answer(100)), entry(3, answer(100))}, 50), std::nullopt);

  CompactionEntry previous{tessel_types::CompactionSummaryMessage{"earlier", {}}, id(3), 0, false, std::nullopt};
  EXPECT_EQ(cut_of(path, 200, previous), std::nullopt) << "the only boundary is the previous first kept entry";
  auto plan = compute_cut_point(path, previous, {0, 0}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->first_kept_entry, id(5));
  EXPECT_EQ(plan->previous_summary, "earlier");
  ASSERT_EQ(plan->entries_to_summarize.size(), 2u);
  EXPECT_EQ(plan->entries_to_summarize[0].id, id(3));
  EXPECT_EQ(plan->kept_entries.size(), 2u);
  EXPECT_EQ(plan->tokens_before, 1u + 1 + 100 + 1 + 30) << "previous summary plus the region";

  // A previous compaction whose first kept entry is off the path: the region starts at the first
  // entry, and a cut there would summarise nothing.
  CompactionEntry elsewhere{tessel_types::CompactionSummaryMessage{"s", {}}, id(99), 0, false, std::nullopt};
  EXPECT_FALSE(compute_cut_point({entry(1, user("a")), entry(2, answer(100))}, elsewhere, {0, 0}, std::nullopt, 7));
}

TEST(CompactionCutPoint, AKeptPartOverItsBoundMovesToANewerBoundaryOrKeepsNothing) {
  // Twelve-byte users (3 tokens) and answers of 100: the region holds 3+100+3+100+3+30 = 239.
  const std::vector<SessionEntry> path = {entry(1, user("first prompt")), entry(2, answer(100)),
                                          entry(3, user("second promp")), entry(4, answer(100)),
                                          entry(5, user("third prompt")), entry(6, answer(30))};
  const auto cut = [&](std::uint64_t keep, std::optional<std::uint64_t> bound, TokenScale scale = {}) {
    auto plan = compute_cut_point(path, std::nullopt, {0, keep, scale, bound}, std::nullopt, std::nullopt);
    return plan ? std::optional(std::pair(plan->first_kept_entry, plan->kept_entries.size())) : std::nullopt;
  };
  // Keep-recent 200 asks for the second exchange on; a bound of 133 (its 103 and the third's 33
  // fit, 236 does not) moves the cut to the newest user, a bound of 20 to nothing kept.
  EXPECT_EQ(cut(200, std::nullopt), std::pair(id(3), std::size_t{4}));
  EXPECT_EQ(cut(200, 133), std::pair(id(5), std::size_t{2}));
  EXPECT_EQ(cut(200, 236), std::pair(id(3), std::size_t{4}));
  auto nothing = compute_cut_point(path, std::nullopt, {0, 200, {}, 20}, std::nullopt, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->kept_entries.empty());
  EXPECT_EQ(nothing->entries_to_summarize.size(), 6u);
  EXPECT_NE(nothing->first_kept_entry, id(1)) << "a fresh id, the compaction entry's own";
  // A single exchange, whose user starts the region: within its bound no cut, over it all summarised.
  const std::vector<SessionEntry> one = {entry(1, user("first prompt")), entry(2, answer(100))};
  EXPECT_FALSE(compute_cut_point(one, std::nullopt, {0, 50, {}, 103}, std::nullopt, std::nullopt));
  auto whole = compute_cut_point(one, std::nullopt, {0, 50, {}, 102}, std::nullopt, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->kept_entries.empty());
  // The walk counts text in the service's scale and answers as their usage says: at 10 times, the
  // newest exchange alone (30 + 30) passes keep-recent 50 and a bound of 70 keeps just it.
  EXPECT_EQ(cut(50, 70, TokenScale{10.0}), std::pair(id(5), std::size_t{2}));
}

TEST(CompactionServiceCount, TheRatioOfTheNewestCountedRequestToItsEstimate) {
  tessel_types::AssistantMessage counted;
  counted.content = {ContentBlock::Text{"ok"}};
  counted.usage = tessel_types::TokenUsage{.input_tokens = 400, .output_tokens = 20, .cache_read_tokens = 100};
  // The request of entry 3: "first prompt" (3), the answer of 100 as counted, and 7 of system
  // prompt and tools: 500 counted less the 100 of the answer, over 10 estimated, is 40.
  const std::vector<SessionEntry> path = {entry(1, user("first prompt")), entry(2, answer(100)),
                                          entry(3, AgentMessage(counted)), entry(4, user(std::string(40, 'x')))};
  auto measured = measure_scale(path, 7, 1000);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->answer, id(3));
  EXPECT_DOUBLE_EQ(measured->scale.ratio, 40.0);
  EXPECT_EQ(scaled_tokens_for_entry(path[3], measured->scale), 400u) << "text scaled";
  EXPECT_EQ(scaled_tokens_for_entry(path[1], measured->scale), 100u) << "an answer as counted";
  // A service that counted less than the estimate: the estimate stands.
  counted.usage->input_tokens = 1;
  counted.usage->cache_read_tokens = 0;
  auto low = measure_scale({path[0], path[1], entry(3, AgentMessage(counted))}, 7, 1000);
  ASSERT_TRUE(low);
  EXPECT_DOUBLE_EQ(low->scale.ratio, 1.0);
  EXPECT_FALSE(measure_scale({path[0], path[1]}, 7, 1000)) << "no answer reports its input";
  // A count of 0 is none: the older answer's count stands. So is a count above the window, which no
  // answered request had.
  tessel_types::AssistantMessage nothing = counted;
  nothing.usage = tessel_types::TokenUsage{.output_tokens = 20};
  auto older = measure_scale({path[0], path[1], path[2], entry(5, AgentMessage(nothing))}, 7, 1000);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->answer, id(3));
  EXPECT_FALSE(measure_scale(path, 7, 499)) << "500 counted in a window of 499";
  // A count above the window after a credible one: the credible one stands.
  tessel_types::AssistantMessage absurd = counted;
  absurd.usage = tessel_types::TokenUsage{.input_tokens = 4000000000U, .output_tokens = 20};
  auto credible = measure_scale({path[0], path[1], path[2], entry(5, user("next")), entry(6, AgentMessage(absurd))}, 7,
                                1000);
  ASSERT_TRUE(credible);
  EXPECT_EQ(credible->answer, id(3));
  EXPECT_EQ(counted_input(tessel_types::TokenUsage{.input_tokens = 400, .cache_read_tokens = 100,
                                                   .cache_creation_tokens = 7}, 507), std::optional<std::uint64_t>(507));
  EXPECT_FALSE(counted_input(tessel_types::TokenUsage{.input_tokens = 4000000000U}, 8192));
}

// A system prompt counted at 2.4 times beside history counted at the estimate: the second answer
// of the region shows what the history adds, and the rest of the count is the fixed parts'.
TEST(CompactionServiceCount, TheFixedPartsAreWeighedApartFromTheHistoryBesideThem) {
  const auto counted = [](std::uint32_t input) {
    tessel_types::AssistantMessage message;
    message.content = {ContentBlock::Text{"ok"}};
    message.usage = tessel_types::TokenUsage{.input_tokens = input, .output_tokens = 20};
    return AgentMessage(message);
  };
  // Prompts of `size` estimated tokens; the second request holds the first answer's 20 as counted.
  const auto path = [&](std::size_t size, std::uint32_t first, std::uint32_t second) {
    return std::vector<SessionEntry>{entry(1, user(std::string(4 * size, 'x'))), entry(2, counted(first)),
                                     entry(3, user(std::string(4 * size, 'y'))), entry(4, counted(second))};
  };
  struct Case {
    const char* what;
    std::vector<SessionEntry> entries;
    std::uint64_t fixed;
    double scale;
    double fixed_scale;
  };
  const Case cases[] = {
      {"apart", path(100, 2500, 2620), 1000, 1.0, 2.4},
      // The history adds more than the one ratio: the one ratio stands for both.
      {"history counted higher", path(100, 2500, 3120), 1000, 3100.0 / 1200, 3100.0 / 1200},
      // Too little apart to tell: 10 estimated tokens.
      {"too close", path(10, 2410, 2440), 1000, 2420.0 / 1020, 2420.0 / 1020},
      {"no fixed parts", path(100, 100, 220), 0, 1.0, 1.0},
      // At most eight times their estimate; the history bears the rest.
      {"bounded", path(100, 2500, 2620), 250, 3.0, 8.0},
  };
  for (const Case& c : cases) {
    auto measured = measure_scale(c.entries, c.fixed, 8000);
    ASSERT_TRUE(measured) << c.what;
    EXPECT_EQ(measured->answer, id(4)) << c.what;
    EXPECT_NEAR(measured->scale.ratio, c.scale, 1e-9) << c.what;
    EXPECT_NEAR(measured->fixed.ratio, c.fixed_scale, 1e-9) << c.what;
  }
  // An older answer sent over another region (before the last compaction) measures nothing here.
  auto regions = path(100, 2500, 2620);
  regions.insert(regions.begin() + 2, entry(9, CompactionEntry{tessel_types::CompactionSummaryMessage{"summary", {}},
                                                                id(3), 0, false, std::nullopt}));
  auto measured = measure_scale(regions, 1000, 8000);
  ASSERT_TRUE(measured);
  EXPECT_DOUBLE_EQ(measured->fixed.ratio, measured->scale.ratio);
}

// What one refusal may do to the scale a request was judged by (its ratio, the judgement, the words).
TEST(CompactionServiceCount, ARefusalRaisesTheScaleByTheCountItNamesAndNoMore) {
  const std::string id = " (request id: 2025121621114712345678)";
  struct Case {
    double ratio;
    std::uint64_t judged;
    std::string words;
    double raised;
  };
  const std::vector<Case> cases = {
      // The answer limit did not fit; the count is within the judgement: nothing to raise.
      {1.0, 1167, "input length and `max_tokens` exceed context limit: 667 + 8192 > 2000" + id, 1.0},
      {1.0, 1200, "This model's maximum context length is 2000 tokens. However, you requested 8859 tokens (667 in "
                  "the messages, 8192 in the completion)." + id, 1.0},
      // A total alone holds the request's answer limit of 8,192: the input is the rest.
      {1.0, 1167, "This model's maximum context length is 2000 tokens. However, you requested 8859 tokens." + id, 1.0},
      {1.0, 500, "This model's maximum context length is 2000 tokens. However, you requested 9192 tokens." + id, 2.0},
      {1.0, 667, "'max_tokens' or 'max_completion_tokens' is too large: 8192. This model's maximum context length "
                 "is 2000 tokens and your request has 667 input tokens (8192 > 2000 - 667)." + id, 1.0},
      // The count twice the judgement: twice the ratio, whatever the id.
      {1.0, 1200, "prompt is too long: 2400 tokens > 2000 maximum" + id, 2.0},
      {1.5, 1500, "The input token count (3000) exceeds the maximum number of tokens allowed (2000)." + id, 3.0},
      // No figure says nothing of how the service counts: the scale stays.
      {1.0, 1900, "Input is too long for requested model." + id, 1.0},
      {1.5, 500, "Input is too long for requested model.", 1.5},
      {1.0, 1, "invalid request: request_too_large: ", 1.0},
      // An absurd count, and an absurdly small judgement, raise it eight times at most.
      {1.0, 1000, "prompt is too long: 4000000000 tokens > 2000 maximum", 8.0},
      {1.0, 1, "prompt is too long: 2400 tokens > 2000 maximum", 8.0},
  };
  for (const Case& example : cases) {
    EXPECT_DOUBLE_EQ(raised_after_refusal(TokenScale{example.ratio}, example.judged, 8192, example.words).ratio,
                     example.raised)
        << example.words;
  }
}

TEST(CompactionCutPoint, NoneWhenTheRegionBeforeTheCutHoldsOnlyCompactions) {
  // A prompt compacted (entry 3, keeping from 1) and failed; the next compacted again keeping from
  // that compaction (entry 4) and ran. Before the newest user there are only the two compactions.
  auto compaction = [](std::uint8_t first_kept) {
    return CompactionEntry{tessel_types::CompactionSummaryMessage{"s", {}}, id(first_kept), 0, false, std::nullopt};
  };
  std::vector<SessionEntry> path = {entry(1, user("q")),         entry(2, answer(6500)), entry(3, compaction(1)),
                                    entry(4, compaction(3)),     entry(5, user("q")),    entry(6, answer(6500))};
  EXPECT_FALSE(compute_cut_point(path, compaction(3), {0, 2000}, std::nullopt, std::nullopt));
  // Once a newer exchange follows, the older one is summarised, the compactions with it.
  path.push_back(entry(7, user("q")));
  path.push_back(entry(8, answer(6500)));
  auto plan = compute_cut_point(path, compaction(3), {0, 2000}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->first_kept_entry, id(7));
  EXPECT_EQ(plan->entries_to_summarize.size(), 4u);
  // A model change is something to summarise.
  path.insert(path.begin() + 4, entry(9, SessionEntryPayload::ModelChange{"m2", std::nullopt, std::nullopt}));
  path.resize(7);
  plan = compute_cut_point(path, compaction(3), {0, 2000}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->first_kept_entry, id(5));
}

// The plan of a region of `entries`, all summarised but the last (a user message).
CompactionPreparation summarising(std::vector<SessionEntry> entries, std::optional<std::string> previous = {}) {
  CompactionPreparation plan;
  plan.kept_entries = {entries.back()};
  entries.pop_back();
  plan.entries_to_summarize = std::move(entries);
  plan.first_kept_entry = plan.kept_entries.front().id;
  plan.previous_summary = std::move(previous);
  return plan;
}

std::uint64_t request_tokens(const std::string& prompt) {
  return estimate_tokens_for_text(kCompactionSystemPrompt) + estimate_tokens_for_text(prompt);
}

std::vector<tessel_types::EntryId> ids_of(const std::vector<SessionEntry>& entries) {
  std::vector<tessel_types::EntryId> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

TEST(CompactionFitsTheSummaryRequest, TheWholePlanWhenItFits) {
  CompactionPreparation plan = summarising({entry(1, user("a")), entry(2, answer(5)), entry(3, user("b"))}, "old");
  const std::string whole = compaction_prompt_text(plan);
  auto fitted = fit_compaction_prompt(plan, request_tokens(whole));
  ASSERT_TRUE(fitted);
  EXPECT_EQ(*fitted, whole);
  EXPECT_EQ(plan.first_kept_entry, id(3));
}

TEST(CompactionFitsTheSummaryRequest, TheOldestExchangesThatFitAndTheRestKept) {
  const std::string text(4000, 'x');  // 1000 tokens
  CompactionPreparation plan = summarising({entry(1, user(text)), entry(2, answer(1000, text)), entry(3, user(text)),
                                            entry(4, answer(1000, text)), entry(5, custom({{"path", "late.txt"}, {"kind", "read"}})),
                                            entry(6, user(text)), entry(7, answer(1000, text)), entry(8, user("now"))});
  plan.file_operations = {{"late.txt", id(5), FileOpKind::Read}};
  // Room for two exchanges and the custom message, not the third exchange (the fixed texts take
  // 110 tokens).
  const std::uint64_t budget = 118 + 110 + 5000;
  auto fitted = fit_compaction_prompt(plan, budget);
  ASSERT_TRUE(fitted);
  EXPECT_LE(request_tokens(*fitted), budget);
  EXPECT_EQ(plan.first_kept_entry, id(6)) << "the newest boundary before which everything fits";
  EXPECT_EQ(ids_of(plan.entries_to_summarize), (std::vector{id(1), id(2), id(3), id(4), id(5)}));
  EXPECT_EQ(ids_of(plan.kept_entries), (std::vector{id(6), id(7), id(8)}));
  EXPECT_EQ(*fitted, compaction_prompt_text(plan));
  EXPECT_EQ(plan.file_operations.size(), 1u);

  // Room for one exchange: the file operation is no longer summarised.
  auto narrower = fit_compaction_prompt(plan, 118 + 110 + 3000);
  ASSERT_TRUE(narrower);
  EXPECT_EQ(plan.first_kept_entry, id(3));
  EXPECT_TRUE(plan.file_operations.empty());
}

TEST(CompactionFitsTheSummaryRequest, AnEntryLargerThanTheRoomIsCutInItsMiddle) {
  // Two-byte characters throughout, so that a cut at any byte would split one.
  std::string large = "START";
  for (int i = 0; i < 20000; ++i) large += "\xC3\xA9";
  large += "END";
  for (const std::uint64_t budget : {std::uint64_t{400}, std::uint64_t{1000}, std::uint64_t{5000}}) {
    CompactionPreparation plan = summarising({entry(1, user(large)), entry(2, answer(10)), entry(3, user("b"))},
                                             std::string(100, 'p'));
    auto fitted = fit_compaction_prompt(plan, budget);
    ASSERT_TRUE(fitted) << budget;
    EXPECT_LE(request_tokens(*fitted), budget);
    EXPECT_GE(request_tokens(*fitted) + 2, budget) << "the room is used";
    EXPECT_EQ(plan.first_kept_entry, id(3));
    EXPECT_TRUE(platform::is_valid_utf8(*fitted));
    EXPECT_NE(fitted->find("[User]\nSTART"), std::string::npos);
    EXPECT_NE(fitted->find("END\n\n[Assistant]\nok\n</conversation>"), std::string::npos);
    EXPECT_NE(fitted->find(" bytes cut ...]"), std::string::npos);
    EXPECT_NE(fitted->find(std::string(100, 'p')), std::string::npos) << "a small previous summary stays whole";
  }
}

TEST(CompactionFitsTheSummaryRequest, APreviousSummaryTakesNoMoreThanHalfTheRoomTheConversationNeeds) {
  const std::string previous(40000, 's');
  CompactionPreparation plan = summarising({entry(1, user(std::string(4000, 'c'))), entry(2, user("b"))}, previous);
  const std::uint64_t budget = 3000;
  auto fitted = fit_compaction_prompt(plan, budget);
  ASSERT_TRUE(fitted);
  EXPECT_LE(request_tokens(*fitted), budget);
  EXPECT_NE(fitted->find(std::string(4000, 'c')), std::string::npos) << "the conversation, within half, stays whole";
  EXPECT_NE(fitted->find(" bytes cut ...]"), std::string::npos);
  EXPECT_EQ(plan.previous_summary, previous) << "the plan keeps the summary it had";
}

TEST(CompactionFitsTheSummaryRequest, NoneWhenTheFixedTextsLeaveNoRoom) {
  CompactionPreparation plan = summarising({entry(1, user("a")), entry(2, answer(5)), entry(3, user("b"))});
  // The request with an empty conversation.
  const std::uint64_t fixed = request_tokens(compaction_prompt_text(CompactionPreparation{}));
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{117}, std::uint64_t{118}, fixed}) {
    CompactionPreparation copy = plan;
    EXPECT_FALSE(fit_compaction_prompt(copy, budget)) << budget;
    EXPECT_EQ(copy.first_kept_entry, id(3));
    EXPECT_EQ(copy.entries_to_summarize.size(), 2u);
  }
}

TEST(CompactionTexts, FixedTextsAndTheirAssembly) {
  EXPECT_EQ(kCompactionSystemPrompt.size(), 475u);
  EXPECT_EQ(kCompactionCheckpointFormat.size(), 366u);
  EXPECT_EQ(estimate_tokens_for_text(kCompactionSystemPrompt), 118u);

  CompactionPreparation plan;
  plan.entries_to_summarize = {entry(1, user("hi"))};
  EXPECT_EQ(compaction_prompt_text(plan), "Here is the conversation to summarize:\n\n<conversation>\n[User]\nhi\n"
                                          "</conversation>\n\n" + std::string(kCompactionCheckpointFormat));
  plan.previous_summary = "old";
  EXPECT_TRUE(compaction_prompt_text(plan).starts_with(
      "The messages below are NEW conversation messages to incorporate into the existing summary provided in "
      "<previous-summary> tags.\n\n<previous-summary>\nold\n</previous-summary>\n\nNew conversation:\n"
      "<conversation>\n[User]\nhi\n</conversation>\n\nUpdate the summary"));

  EXPECT_EQ(compaction_summary_text(" answer \n", {}), " answer \n");
  EXPECT_EQ(compaction_summary_text("S", {{"a", id(1), FileOpKind::Read}, {"b", id(2), FileOpKind::Modify}}),
            "S\n\n## Files Touched\n- Read: a\n- Modify: b");
}

}  // namespace
}  // namespace tessel_agent
