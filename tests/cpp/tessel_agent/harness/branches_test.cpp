// Branch operations of a harness: fork, navigation, deletion (with its cursor moves), the branch
// list and branch summaries, and their refusal while the harness is busy.
#include <gtest/gtest.h>

#include <algorithm>

#include "run_support.hpp"
#include "summary_provider.hpp"

namespace harness_test {
namespace {

using tessel_agent::session::SessionEntry;
using tessel_agent::session::SessionEntryPayload;
using tessel_types::EntryId;

// Drives branch operations on an in-memory harness and checks their effect from the outside. A
// test seeds entries through the session, whose append puts an entry below the cursor and moves
// the cursor onto it, and subscribes only afterwards, so that seeding leaves no events in the list
// it checks. It then runs one operation and compares the event tags, the stored ids and the
// cursor. Stored ids cover all branches, while the session texts follow the active path alone, so
// an entry can be missing from the second and still exist.
AgentMessage user(std::string text) { return tessel_agent::user_text_message(std::move(text)); }

// The model name and the limit both show up again in the summary request. The default of 8192 lies
// above the 4096 that a summary asks for at most.
std::shared_ptr<AgentHarness> harness_over(std::shared_ptr<vantor::Provider> provider, std::uint32_t max_tokens = 8192) {
  AgentHarnessOptions options("summary-model");
  options.max_tokens = max_tokens;
  return AgentHarness::new_in_memory(std::move(provider), std::make_shared<tessel_types::UnsupportedEnv>(),
                                     std::move(options));
}

std::optional<EntryId> cursor(const AgentHarness& harness) { return harness.session().metadata()->active_cursor; }

// Reads the whole storage, including entries off the active path. The result stays in a named
// local because the loop refers into it. Sorting makes the comparison independent of storage
// order; expected lists go through sorted() for the same reason, as generated ids need not sort in
// order of creation.
std::vector<EntryId> stored_ids(const AgentHarness& harness) {
  std::vector<EntryId> ids;
  const auto entries = harness.session().storage()->all_entries();
  for (const auto& entry : *entries) ids.push_back(entry.id);
  std::ranges::sort(ids);
  return ids;
}

std::vector<EntryId> sorted(std::vector<EntryId> ids) {
  std::ranges::sort(ids);
  return ids;
}

// root - A - X; X has Y (an older continuation) and B (a branch point); B - M1 - M2.
struct ForkedTree {
  std::shared_ptr<AgentHarness> harness = make_harness();
  EntryId root, a, x, y, b, m1, m2;

  // The order matters, since an append goes wherever the cursor stands. Y lands below X and takes
  // the cursor; the fork at X then moves it to B, so M1 and M2 continue below B. The cursor ends
  // on M2.
  ForkedTree() {
    auto& session = harness->session();
    root = *session.append(user("root"));
    a = *session.append(user("a"));
    x = *session.append(user("x"));
    y = *session.append(user("y"));
    b = *harness->fork_branch(x, "retry");
    m1 = *session.append(user("m1"));
    m2 = *session.append(user("m2"));
  }
};

TEST(HarnessBranches, DeletingALeafTakesItsSingleChildChainAndMovesTheCursorToTheFork) {
  for (bool cursor_on_deleted : {true, false}) {
    SCOPED_TRACE(cursor_on_deleted ? "cursor on M2" : "cursor on Y");
    ForkedTree tree;
    if (!cursor_on_deleted) {
      // The constructor leaves the cursor on M2, so only the other case has to move it. This comes
      // before the subscription to keep the navigation's events out of the list below.
      ASSERT_TRUE(tree.harness->navigate_tree(tree.y));
    }
    auto events = tree.harness->subscribe();
    ASSERT_TRUE(tree.harness->delete_branch(tree.m2));
    EXPECT_EQ(drain_tags(events), (std::vector<std::string>{"phase_change:Idle>Branching", "branch_deleted",
                                                            "phase_change:Branching>Idle"}));
    // M2, M1 and B go, since each is left without children. X stays because Y still hangs from it.
    EXPECT_EQ(stored_ids(*tree.harness), sorted({tree.root, tree.a, tree.x, tree.y}));
    // A cursor on a deleted entry falls back to X, the nearest survivor; one on Y is outside the
    // deleted chain and stays.
    EXPECT_EQ(cursor(*tree.harness), cursor_on_deleted ? tree.x : tree.y);
  }
}

TEST(HarnessBranches, TheBranchDeletedEventNamesTheGivenEntry) {
  ForkedTree tree;
  auto events = tree.harness->subscribe();
  ASSERT_TRUE(tree.harness->delete_branch(tree.m1));
  std::vector<EntryId> named;
  while (auto received = events.try_recv()) {
    if (const auto* deleted = std::get_if<AgentHarnessEvent::BranchDeleted>(&(*received)->value)) {
      // The pointer reaches into the received event, which ends with this iteration, so the id is
      // copied out.
      named.push_back(deleted->leaf);
    }
  }
  // One event for the whole deletion, naming M1: neither M2, the real leaf below it, nor B, which
  // goes as well.
  EXPECT_EQ(named, std::vector{tree.m1});
  // An interior entry goes with its subtree; the cursor, in that subtree, moves to the fork.
  EXPECT_EQ(stored_ids(*tree.harness), sorted({tree.root, tree.a, tree.x, tree.y}));
  EXPECT_EQ(cursor(*tree.harness), tree.x);
}

TEST(HarnessBranches, DeletingTheLeafOfALinearSessionDeletesItAllAndClearsTheCursor) {
  auto harness = make_harness();
  EntryId last;
  // Each pass overwrites the id, so the last one, the leaf, is what remains.
  for (const char* text : {"root", "a", "b", "c"}) last = *harness->session().append(user(text));
  ASSERT_TRUE(harness->delete_branch(last));
  EXPECT_TRUE(stored_ids(*harness).empty());
  EXPECT_EQ(cursor(*harness), std::nullopt);
  // Without a cursor the active path reads as empty and not as an error.
  EXPECT_TRUE(harness->session().read_active_path()->empty());
}

TEST(HarnessBranches, DeletionStopsOnTheCyclicLinksOfADamagedSession) {
  // A's parent is C, C's is B, B's is A: no root, and each walk would go round forever.
  auto harness = make_harness();
  // Entries go straight into storage because a session append takes the cursor as parent and could
  // never close a loop.
  auto& storage = *harness->session().storage();
  const EntryId a = EntryId::generate(), b = EntryId::generate(), c = EntryId::generate();
  const auto now = platform::UtcDateTime::now();
  // The first entry names C as its parent before C is stored; storage accepts that.
  for (auto [id, parent] : {std::pair(a, c), std::pair(b, a), std::pair(c, b)}) {
    ASSERT_TRUE(storage.append_entry(SessionEntry{id, parent, now, user("loop")}));
  }
  // A direct storage append does not set the cursor, so it is placed by hand, on an entry that the
  // deletion will remove. No ancestor survives to take it, hence the empty cursor at the end.
  ASSERT_TRUE(storage.set_active_cursor(b));
  ASSERT_TRUE(harness->delete_branch(a));
  EXPECT_TRUE(stored_ids(*harness).empty());
  EXPECT_EQ(cursor(*harness), std::nullopt);
}

TEST(HarnessBranches, ForkAppendsALabelledBranchPointAndTheNextPromptContinuesBelowIt) {
  auto provider = std::make_shared<ScriptedProvider>(std::vector{text_reply("again")});
  auto harness = make_harness(AgentHarnessOptions("m"), provider);
  const EntryId first = *harness->session().append(user("first"));
  (void)*harness->session().append(user("second"));
  auto events = harness->subscribe();

  // Forks from the first entry while the cursor is on the second, so the new parent must come from
  // the argument and not from the cursor.
  auto forked = harness->fork_branch(first, "try two");
  ASSERT_TRUE(forked);
  EXPECT_EQ(drain_tags(events), (std::vector<std::string>{"phase_change:Idle>Branching", "branch_forked",
                                                          "phase_change:Branching>Idle"}));
  auto entry = **harness->session().storage()->get_entry(*forked);
  EXPECT_EQ(entry.parent_id, first);
  EXPECT_EQ(entry.payload, SessionEntryPayload(SessionEntryPayload::BranchPoint{first, "try two"}));
  EXPECT_EQ(cursor(*harness), *forked);

  ASSERT_TRUE(harness->prompt("retry"));
  // "entry" stands for the branch point. "second" is still stored, but lies on the other branch
  // and so off the active path.
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:first", "entry", "user:retry", "assistant:again"}));
}

TEST(HarnessBranches, ForkEventCarriesTheLabelOrNone) {
  for (std::optional<std::string> label : {std::optional<std::string>("L"), std::optional<std::string>()}) {
    auto harness = make_harness();
    const EntryId from = *harness->session().append(user("x"));
    auto events = harness->subscribe();
    auto forked = harness->fork_branch(from, label);
    ASSERT_TRUE(forked);
    (void)events.try_recv();
    // The event discarded above is the phase change. std::get throws on any other alternative, so
    // a changed event order fails the test here.
    auto event = std::get<AgentHarnessEvent::BranchForked>((*events.try_recv())->value);
    EXPECT_EQ(event.from, from);
    EXPECT_EQ(event.new_leaf, *forked);
    EXPECT_EQ(event.label, label);
    auto stored = std::get<SessionEntryPayload::BranchPoint>((**harness->session().storage()->get_entry(*forked)).payload.value);
    EXPECT_EQ(stored.label, label);
  }
}

TEST(HarnessBranches, AnIdThatNamesNoEntryIsRefusedAndChangesNothing) {
  const EntryId missing = EntryId::generate();
  // The error text of a refused operation; none when it succeeded.
  auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().to_string();
  };
  // The operations return different result types; turning each into an optional error text lets
  // one loop check them all.
  const std::vector<std::pair<std::string, std::function<std::optional<std::string>(AgentHarness&)>>> operations = {
      {"fork", [&](AgentHarness& h) { return error_of(h.fork_branch(missing, "l")); }},
      {"navigate", [&](AgentHarness& h) { return error_of(h.navigate_tree(missing)); }},
      {"delete", [&](AgentHarness& h) { return error_of(h.delete_branch(missing)); }},
      {"summary", [&](AgentHarness& h) { return error_of(h.generate_branch_summary(missing)); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // A fresh harness for each operation, so that nothing carries over from the one before.
    auto harness = make_harness();
    const EntryId only = *harness->session().append(user("x"));
    auto events = harness->subscribe();
    // An operation that succeeded gives an empty optional, which never equals a string, so it
    // fails here too.
    EXPECT_EQ(operation(*harness), "entry not found: " + missing.to_string());
    // The id is looked up after the phase has changed: the pair of phase events is sent with
    // nothing in between. A busy harness, by contrast, refuses without any event.
    EXPECT_EQ(drain_tags(events),
              (std::vector<std::string>{"phase_change:Idle>Branching", "phase_change:Branching>Idle"}));
    EXPECT_EQ(stored_ids(*harness), std::vector{only});
    EXPECT_EQ(cursor(*harness), only);
  }
}

TEST(HarnessBranches, NavigationToTheCursorWritesNothingAndReportsFromEqualTo) {
  auto harness = make_harness();
  const EntryId first = *harness->session().append(user("first"));
  const EntryId second = *harness->session().append(user("second"));
  // A copy of the whole metadata, so a write to any compared field shows up, not just a moved
  // cursor.
  const auto before = *harness->session().metadata();
  auto events = harness->subscribe();
  ASSERT_TRUE(harness->navigate_tree(second));
  EXPECT_EQ(*harness->session().metadata(), before);
  (void)events.try_recv();
  // The switch is reported even though nothing moved.
  auto same = std::get<AgentHarnessEvent::BranchSwitched>((*events.try_recv())->value);
  EXPECT_EQ(same.from, second);
  EXPECT_EQ(same.to, second);

  ASSERT_TRUE(harness->navigate_tree(first));
  (void)drain_tags(events);
  EXPECT_EQ(cursor(*harness), first);
  EXPECT_EQ(session_texts(*harness), std::vector<std::string>{"user:first"});
}

TEST(HarnessBranches, NavigationWithoutACursorReportsTheTargetAsFrom) {
  auto harness = make_harness();
  const EntryId stored = EntryId::generate();
  // Writing directly to storage leaves the cursor unset, which a session append would not.
  ASSERT_TRUE(harness->session().storage()->append_entry(SessionEntry{stored, std::nullopt, platform::UtcDateTime::now(), user("x")}));
  auto events = harness->subscribe();
  ASSERT_TRUE(harness->navigate_tree(stored));
  (void)events.try_recv();
  auto switched = std::get<AgentHarnessEvent::BranchSwitched>((*events.try_recv())->value);
  EXPECT_EQ(switched.from, stored);
  EXPECT_EQ(cursor(*harness), stored);
}

TEST(HarnessBranches, BranchOperationsAreRefusedDuringARunWhileTheListWorks) {
  Gate started;
  AgentHarnessOptions options("m");
  options.tools = {blocking_tool(started)};
  // The first reply calls the blocking tool, which holds the run in its Turning phase while the
  // operations are tried.
  auto provider = std::make_shared<ScriptedProvider>(std::vector{tool_reply({{"c1", "wait"}}), text_reply("done")});
  auto harness = make_harness(std::move(options), provider);
  const EntryId earlier = *harness->session().append(user("earlier"));
  auto run = prompt_in_background(harness, "go");
  // Until the tool has started, the run could still be writing entries or be in another phase.
  // After this point the snapshot and the subscription below see a run at rest.
  ASSERT_TRUE(started.wait_for(1));
  const auto before = *harness->session().storage()->all_entries();
  auto events = harness->subscribe();

  const std::string busy = "harness is not idle (current phase: Turning)";
  EXPECT_EQ(harness->fork_branch(earlier, std::nullopt).error().to_string(), busy);
  EXPECT_EQ(harness->navigate_tree(earlier).error().to_string(), busy);
  EXPECT_EQ(harness->delete_branch(earlier).error().to_string(), busy);
  EXPECT_EQ(harness->generate_branch_summary(earlier).error().to_string(), busy);
  auto listed = harness->list_branches();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(harness->state().phase, HarnessPhase::Turning);
  // The refusal comes before any phase change, so not even a phase event is sent.
  EXPECT_TRUE(drain_tags(events).empty());
  EXPECT_EQ(*harness->session().storage()->all_entries(), before);

  harness->abort();
  // Joining ends the background run before the gate and the other locals go away. The aborted run
  // still returns a success value.
  ASSERT_TRUE(run.join().value());
}

TEST(HarnessBranches, ListCountsEveryEntryOfEachPathAndNamesForkedBranches) {
  auto harness = make_harness();
  EXPECT_TRUE(harness->list_branches()->empty());

  std::vector<EntryId> ids;
  for (const char* text : {"1", "2", "3", "4", "5"}) ids.push_back(*harness->session().append(user(text)));
  auto linear = *harness->list_branches();
  ASSERT_EQ(linear.size(), 1u);
  const auto fifth = **harness->session().storage()->get_entry(ids[4]);
  // The timestamp is that of the leaf, the newest entry on the path.
  EXPECT_EQ(linear[0], (tessel_agent::BranchInfo{ids[4], std::nullopt, 5, fifth.timestamp, std::nullopt}));

  const EntryId point = *harness->fork_branch(ids[1], "other way");
  const EntryId tip = *harness->session().append(user("6"));
  auto forked = *harness->list_branches();
  ASSERT_EQ(forked.size(), 2u);
  // Sorting by count gives the two branches a fixed order, 4 before 5, whatever order the list
  // came in.
  std::ranges::sort(forked, {}, &tessel_agent::BranchInfo::message_count);
  EXPECT_EQ(forked[0].leaf_id, tip);  // 1, 2, the branch point, 6
  EXPECT_EQ(forked[0].message_count, 4u);
  // The label comes from the branch point on this path. The older continuation shares entries 1
  // and 2 but has no branch point, so it has no label.
  EXPECT_EQ(forked[0].label, "other way");
  EXPECT_EQ(forked[1].leaf_id, ids[4]);
  EXPECT_EQ(forked[1].label, std::nullopt);
  (void)point;
}

TEST(HarnessBranchSummary, RequestsTheFixedPromptsWithinTheOutputLimitAndRecordsTheAnswerAtTheCursor) {
  // One limit on each side of the cap: 8192 is cut to 4096, while 1000 is below it and stays 1000.
  for (std::uint32_t max_tokens : {8192u, 1000u}) {
    SCOPED_TRACE(max_tokens);
    auto provider = std::make_shared<SummaryProvider>(std::vector<tessel_loop::testing::Reply>{},
                                                      std::vector<SummaryProvider::Answer>{{" Went well. "}});
    auto harness = harness_over(provider, max_tokens);
    const EntryId root = *harness->session().append(user("plan the trip"));
    const EntryId leaf = *harness->session().append(user("book the train"));
    // Moves the cursor off the branch to be summarised, so the test can tell the summarised entry
    // from the place where the summary is stored.
    const EntryId elsewhere = *harness->fork_branch(root, std::nullopt);
    auto events = harness->subscribe();

    auto summary = harness->generate_branch_summary(leaf);
    ASSERT_TRUE(summary);
    const auto path = *harness->session().storage()->path_to_root(leaf);
    // The answer keeps its surrounding spaces, and the token count covers the path from the root
    // to the summarised leaf.
    EXPECT_EQ(*summary, (tessel_agent::session::BranchSummaryEntry{leaf, root, " Went well. ",
                                                                    tessel_agent::estimate_tokens(path)}));
    EXPECT_EQ(drain_tags(events), (std::vector<std::string>{"phase_change:Idle>Branching", "branch_summarized",
                                                            "phase_change:Branching>Idle"}));

    const auto chats = provider->chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].model, "summary-model");
    EXPECT_EQ(chats[0].sampling.max_tokens, std::min(max_tokens, 4096u));
    EXPECT_TRUE(chats[0].tools.empty());
    ASSERT_EQ(chats[0].messages.size(), 2u);
    EXPECT_EQ(std::get<vantor::Message::System>(chats[0].messages[0].value).text,
              "You are a context summarization assistant. Summarize the provided conversation branch concisely, "
              "preserving goals, decisions, and next steps.");
    const auto& content = std::get<vantor::Message::User>(chats[0].messages[1].value).content;
    EXPECT_EQ(std::get<vantor::RequestContent::Text>(content.at(0).value).text,
              "Here is the conversation branch to summarize:\n\n<conversation>\n" +
                  tessel_agent::format_entries_as_text(path) +
                  "\n</conversation>\n\nProduce a concise summary of what was accomplished in this branch, key "
                  "decisions made, and any outstanding work.");

    // Appended below the cursor (the other branch), which moves onto it.
    auto tip = **harness->session().storage()->get_entry(*cursor(*harness));
    EXPECT_EQ(tip.parent_id, elsewhere);
    EXPECT_EQ(tip.payload, SessionEntryPayload(*summary));
    // The list finds it for the branch whose path holds the summarised entry.
    const auto branches = harness->list_branches();
    for (const auto& branch : *branches) {
      // The summary entry is itself the leaf of the other branch, yet that branch shows no
      // summary: the match goes by the entry summarised, not by where the summary sits.
      EXPECT_EQ(branch.summary, branch.leaf_id == leaf ? std::optional<std::string>(" Went well. ") : std::nullopt);
    }
  }
}

TEST(HarnessBranchSummary, AProviderFailureChangesNothing) {
  auto provider = std::make_shared<SummaryProvider>(std::vector<tessel_loop::testing::Reply>{},
                                                    std::vector<SummaryProvider::Answer>{});
  auto harness = harness_over(provider);
  const EntryId leaf = *harness->session().append(user("x"));
  auto failed = harness->generate_branch_summary(leaf);
  ASSERT_FALSE(failed);
  // With no answers scripted the provider fails the call, and the harness puts its own prefix
  // before the provider's text.
  EXPECT_EQ(failed.error().to_string(), "summary model call failed: invalid request: no summary scripted");
  EXPECT_EQ(stored_ids(*harness), std::vector{leaf});
  EXPECT_EQ(harness->state().phase, HarnessPhase::Idle);
}

TEST(HarnessBranchSummary, AbortEndsAHungSummaryAndTheHarnessReturnsToIdle) {
  auto provider = std::make_shared<SummaryProvider>(std::vector<tessel_loop::testing::Reply>{},
                                                    std::vector<SummaryProvider::Answer>{{"", true}});
  auto harness = harness_over(provider);
  const EntryId leaf = *harness->session().append(user("x"));
  // The call blocks until it is aborted, so it runs in the background. The lambda holds its own
  // shared pointer to the harness.
  auto summary = platform::spawn([harness, leaf] { return harness->generate_branch_summary(leaf); });
  // Waits for the request to reach the provider, so that the abort meets a pending call and does
  // not come before it.
  ASSERT_TRUE(provider->called.wait_for(1));
  harness->abort();
  auto ended = summary.join().value();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(std::holds_alternative<tessel_types::HarnessError::Agent>(ended.error().value));
  EXPECT_EQ(harness->state().phase, HarnessPhase::Idle);
  EXPECT_EQ(stored_ids(*harness), std::vector{leaf});
  // The operation's abort token must be gone afterwards, or a cancelled token would linger in an
  // idle harness.
  EXPECT_FALSE(harness->inner()->with([](const auto& inner) { return inner.abort_token.has_value(); }));
}

}  // namespace
}  // namespace harness_test
