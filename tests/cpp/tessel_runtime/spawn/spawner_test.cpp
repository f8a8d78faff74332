/*
 * Runs child agents on a scripted model provider and checks what the spawner promises: the cap on
 * concurrent children, failures that leave no trace, sessions on disk, what a child reads and
 * reports, its hooks and its cost. A test usually queues provider replies, builds a spawner from
 * the kit, spawns, and then looks at the bus's events and in-flight count or at the requests the
 * provider recorded. Replies and child tools must be in place before the spawn, because the child
 * runs on by itself once started. A hanging reply keeps a child alive until it is aborted.
 */
#include "tessel_runtime/spawn/spawner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "spawner_support.hpp"
#include "tessel_loop/scripted_tool.hpp"
#include "tessel_runtime/rules/chain.hpp"
#include "tessel_runtime/rules/hook.hpp"
#include "tessel_runtime/rules/predicates.hpp"

namespace spawn_test {
namespace {

using tessel_loop::testing::Call;
using tessel_loop::testing::Gate;
using tessel_loop::testing::Reply;
using tessel_loop::testing::ScriptedTool;
using tessel_loop::testing::text_reply;
using tessel_loop::testing::tool_reply;

// A success reads as "ok", so a spawn that should have been refused shows up as a text mismatch
// instead of an access to an error that is not there.
std::string error_text(const std::expected<std::string, tessel_types::AgentError>& spawned) {
  return spawned ? "ok" : spawned.error().to_string();
}

TEST(SpawnerCap, ACapRefusesSpawnsBeyondItUntilAChildIsHandedOn) {
  SpawnKit kit;
  // With a cap of 0 even the first spawn is one too many, so the limit is tested before any child
  // exists.
  auto no_room = kit.spawner().max_concurrent(0);
  EXPECT_EQ(error_text(no_room.spawn_async({.prompt = "p"})),
            "resource limit exceeded: concurrent sub-agent limit reached (0 in-flight)");
  EXPECT_EQ(kit.bus->in_flight, 0u);

  // Three replies serve four attempts: "one", "two" and the last "three" each take one, while the
  // refused "three" must not reach the provider. Hanging keeps the first two children in flight
  // while the cap of 2 is tested.
  for (int i = 0; i < 3; ++i) kit.provider->push(Reply{.hang = true});
  auto two = kit.spawner().max_concurrent(2);
  auto first = two.spawn_async({.prompt = "one"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(two.spawn_async({.prompt = "two"}));
  EXPECT_EQ(error_text(two.spawn_async({.prompt = "three"})),
            "resource limit exceeded: concurrent sub-agent limit reached (2 in-flight)");
  EXPECT_EQ(kit.bus->in_flight, 2u);

  // Aborting one child takes the count from 2 to 1, below the cap. The count is polled after the
  // event is read, so the test does not depend on which of the two shows first; a spawn made
  // before the drop would still be refused.
  kit.bus->abort_agent(*first);
  EXPECT_EQ(next_event(*kit.bus), "failed:" + *first + ":aborted");
  ASSERT_TRUE(eventually([&] { return kit.bus->in_flight == 1; }));
  EXPECT_TRUE(two.spawn_async({.prompt = "three"}));
}

TEST(SpawnerCap, OfRacingSpawnsExactlyOneTakesTheLastPlace) {
  SpawnKit kit;
  constexpr int kRacers = 8;
  // Hanging replies make the winner keep its place. If its child could finish, a later racer could
  // rightly take the freed place and started would pass 1.
  for (int i = 0; i < kRacers; ++i) kit.provider->push(Reply{.hang = true});
  // All eight threads share this spawner, so checking the cap and taking the place must be one
  // step: with separate steps, several threads could see 0 in flight and all go ahead.
  const auto spawner = kit.spawner().max_concurrent(1);
  std::atomic<int> started{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&] {
      if (spawner.spawn_async({.prompt = "race"})) ++started;
    });
  }
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(kit.bus->in_flight, 1u);
}

TEST(SpawnerFailure, AFailedSpawnLeavesInFlightAndTheBusAsTheyWere) {
  SpawnKit kit;
  std::filesystem::create_directories(kit.dir.path() / "step");
  // A plain file now sits where sessions_dir() points, so no session directory can be made there.
  // It is present for all the cases, so the first two also show that a bad alias and a missing
  // environment factory are reported ahead of the directory failure.
  tessel_runtime_sandbox_os::write_file(kit.dir.path() / "step" / "sub-agents", "a file, not a directory");
  struct Case {
    std::string name;
    HarnessSubAgentSpawner spawner;
    SpawnOptions options;
    std::string expected_prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown alias", kit.spawner(), {.prompt = "p", .provider = ""}, "internal: unknown provider alias: "});
  // Built directly, because kit.spawner() already sets the environment factory.
  cases.push_back({"no env factory",
                   HarnessSubAgentSpawner("m", kit.provider, kit.sessions_dir(), kit.bus, nullptr),
                   {.prompt = "p"},
                   "internal: EnvFactory not set \u2014 call HarnessSubAgentSpawner::env_factory() before use"});
  cases.push_back({"sessions dir is a file", kit.spawner(), {.prompt = "p"}, "internal: failed to create session dir: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = c.spawner.spawn_async(c.options);
    ASSERT_FALSE(spawned);
    const std::string text = spawned.error().to_string();
    EXPECT_EQ(text.substr(0, c.expected_prefix.size()), c.expected_prefix) << text;
    if (c.name == "unknown alias") {
      EXPECT_EQ(text, c.expected_prefix);
    }
    // Checked after each case, so a place or a registration left behind by one failure is caught
    // there. The single status entry is "Main", registered by the kit.
    EXPECT_EQ(kit.bus->in_flight, 0u);
    EXPECT_EQ(kit.bus->query_status().size(), 1u);
  }
}

TEST(SpawnerSessions, EachSpawnGetsAFreshTimeOrderedSessionOnDisk) {
  SpawnKit kit;
  kit.provider->push(text_reply("a"));
  kit.provider->push(text_reply("b"));
  const auto spawner = kit.spawner();
  // The children may take the two replies in either order, so nothing below relies on which answer
  // went to which child.
  auto first = spawner.spawn_async({.prompt = "one"});
  auto second = spawner.spawn_async({.prompt = "two"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // A spawn returns while its child may still be running, so the disk is read only after both have
  // ended.
  ASSERT_TRUE(eventually([&] { return kit.bus->in_flight == 0; }));
  for (const auto& id : {*first, *second}) {
    SCOPED_TRACE(id);
    // The id is a UUID in its 36-character text form. Eight digits, a dash, four digits and a dash
    // fill indexes 0 to 13, so index 14 is the version digit. Version 7 ids start with a
    // timestamp, which makes them sort by time.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7');
    EXPECT_TRUE(std::filesystem::is_regular_file(kit.sessions_dir() / id / "meta.json"));
    EXPECT_TRUE(std::filesystem::is_regular_file(kit.sessions_dir() / id / "entries.jsonl"));
  }
}

TEST(SpawnerRun, TheChildReadsContextThenPromptAndReportsItsFinalAnswer) {
  SpawnKit kit;
  auto noop = std::make_shared<ScriptedTool>("noop", [](const platform::json::Value&, const tessel_types::ToolContext&) {
    return tessel_types::ToolOutcome(tessel_loop::testing::text_result("noted"));
  });
  // Set before kit.spawner() is called, since that copies the list into its plugin factory and
  // later changes would not reach the child.
  kit.child_tools = {noop};
  // A first turn that streams text beside its tool call, then a final answer.
  Reply thinking = tool_reply({Call{"t1", "noop"}});
  // The text goes ahead of the tool call's own events in the first turn. The completion must carry
  // the last turn's text alone: "the answer", not "looking. the answer".
  thinking.items.insert(thinking.items.begin(),
                        {vantor::StreamEvent::BlockStart{9, vantor::ContentKind::Text{}},
                         vantor::StreamEvent::TextDelta{9, "looking. "}, vantor::StreamEvent::BlockStop{9, {}}});
  kit.provider->push(std::move(thinking));
  kit.provider->push(text_reply("the answer"));

  auto id = kit.spawner().spawn_async({.prompt = "P", .context = "C"});
  ASSERT_TRUE(id);
  EXPECT_EQ(next_event(*kit.bus), "completed:" + *id + ":the answer");
  auto requests = kit.provider->requests();
  ASSERT_FALSE(requests.empty());
  // Context and prompt form one user message, context first; sent apart, they would give two
  // entries here.
  EXPECT_EQ(request_texts(requests[0]), std::vector<std::string>{"user:Context:\nC\n\n---\n\nP"});
}

TEST(SpawnerRun, AStreamThatBreaksOffFailsTheChildWithItsError) {
  SpawnKit kit;
  // Text streamed, then the stream breaks off: what was streamed is no result.
  kit.provider->push(Reply{.items = {vantor::StreamEvent::BlockStart{0, vantor::ContentKind::Text{}},
                                     vantor::StreamEvent::TextDelta{0, "half "},
                                     vantor::StreamEvent::TextDelta{0, "done"}}});
  auto id = kit.spawner().spawn_async({.prompt = "P"});
  ASSERT_TRUE(id);
  EXPECT_EQ(next_event(*kit.bus), "failed:" + *id + ":internal: stream ended without MessageEnd");
}

TEST(SpawnerRun, AChildAbortedBeforeAnyOutputEndsAbortedWithoutAResult) {
  SpawnKit kit;
  kit.provider->push(Reply{.hang = true});
  auto id = kit.spawner().spawn_async({.prompt = "P"});
  ASSERT_TRUE(id);
  // The abort has to hit a child whose model call is already waiting, not one that has yet to
  // start.
  ASSERT_TRUE(kit.provider->called.wait_for(1));
  // The wait is in place before the abort: a completion that finds no waiter goes to the parent's
  // event channel instead.
  std::optional<SubAgentEvent> waited;
  // The thread writes waited, which is declared first and so outlives it; the test may read it
  // only after the join.
  std::jthread waiter([&] { waited = kit.bus->wait("Main", *id, std::chrono::seconds(20), {}); });
  ASSERT_TRUE(eventually([&] { return kit.bus->waiter_count("Main") == 1; }));
  kit.bus->abort_agent(*id);
  waiter.join();
  ASSERT_TRUE(waited);
  // An aborted child still arrives as a Completed event, and the error inside its result tells the
  // abort apart from an answer.
  const auto& completed = std::get<SubAgentEvent::Completed>(waited->value);
  ASSERT_FALSE(completed.result);
  EXPECT_TRUE(std::holds_alternative<tessel_types::AgentError::Aborted>(completed.result.error().value));
}

TEST(SpawnerMend, AChildReadsAMessageSteeredIntoItAndRunsOn) {
  SpawnKit kit;
  Gate in_tool;
  Gate release;
  // The gates hold the child between its two model calls: in_tool reports that it is inside the
  // tool, and release lets it go on once the message is sent. Without that hold the child could
  // make its last call before "hello" arrived.
  kit.child_tools = {std::make_shared<ScriptedTool>(
      "work", [&](const platform::json::Value&, const tessel_types::ToolContext&) {
        in_tool.arrive();
        release.wait_for(1);
        return tessel_types::ToolOutcome(tessel_loop::testing::text_result("worked"));
      })};
  kit.provider->push(tool_reply({Call{"w1", "work"}}));
  kit.provider->push(text_reply("finished"));

  auto id = kit.spawner().spawn_async({.prompt = "P"});
  ASSERT_TRUE(id);
  ASSERT_TRUE(in_tool.wait_for(1));
  EXPECT_TRUE(kit.bus->send("Main", *id, "hello"));
  release.arrive();

  EXPECT_EQ(next_event(*kit.bus), "completed:" + *id + ":finished");
  auto requests = kit.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The steered message comes after the tool result, as a user message with its sender in front.
  EXPECT_EQ(request_texts(requests[1]),
            (std::vector<std::string>{"user:P", "assistant", "result:worked", "user:[from:Main] hello"}));
}

TEST(SpawnerMend, ChildHooksOutliveTheBuilderCustomisation) {
  SpawnKit kit;
  std::atomic<int> bash_runs{0};
  auto bash = std::make_shared<ScriptedTool>("bash", [&](const platform::json::Value&, const tessel_types::ToolContext&) {
    ++bash_runs;
    return tessel_types::ToolOutcome(tessel_loop::testing::text_result("ran"));
  });
  // child_tools stays empty, so bash reaches the child through this customization alone, and the
  // hooks must guard it all the same.
  auto add_bash = std::make_shared<const tessel_runtime::spawn::BuilderCustomization>(
      [bash](tessel_runtime::HarnessBuilder builder) { return std::move(builder).tool(bash); });
  tessel_agent::HarnessHooks gate;
  gate.before_tool_call.push_back(std::make_shared<tessel_runtime::rules::RuleBasedApprovalHook>(
      tessel_runtime::rules::RuleChainBuilder()
          .rule({"*", std::make_unique<tessel_runtime::rules::Contains>(std::vector<std::string>{"read"}),
                 tessel_runtime::rules::RuleDecision::Allow})
          .build()));
  kit.provider->push(tool_reply({Call{"b1", "bash"}}));
  kit.provider->push(text_reply("stopped"));

  auto id = kit.spawner().customize_builder(add_bash).child_hooks(std::move(gate)).spawn_async({.prompt = "P"});
  ASSERT_TRUE(id);
  EXPECT_EQ(next_event(*kit.bus), "completed:" + *id + ":stopped");
  auto requests = kit.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  // A denial goes back to the model as the tool's result and does not fail the child, which takes
  // its second reply and completes with "stopped".
  EXPECT_EQ(request_texts(requests[1]).back(), "result:rule denied");
  EXPECT_EQ(bash_runs, 0);
}

// A dollar an input token for the children's model, three for the other one; nothing else priced.
struct PerModelPricing final : tessel_types::PricingProvider {
  std::optional<tessel_types::TokenPrice> price_for(std::string_view model, std::string_view) const override {
    // Prices are per million tokens, so 1e6 makes one token cost exactly 1.
    if (model == "child-model") return tessel_types::TokenPrice{.input_per_mtok = 1e6};
    if (model == "other-model") return tessel_types::TokenPrice{.input_per_mtok = 3e6};
    return std::nullopt;
  }
};

TEST(SpawnerCost, EachCallOfAChildCountsInItsParentAtTheParentsPriceOfTheModelCalled) {
  SpawnKit kit;
  auto parent = tessel_runtime::HarnessBuilder("parent-model")
                    .provider("parent-model", kit.provider)
                    .pricing(std::make_shared<PerModelPricing>())
                    .build(std::make_shared<tessel_types::UnsupportedEnv>());
  ASSERT_TRUE(parent);
  // Attached before the first spawn so that the children's calls are counted. The parent makes no
  // call of its own, so its usage holds nothing but theirs.
  kit.bus->set_parent_cost_counter((*parent)->cost_counter());
  auto other = std::make_shared<ScriptedProvider>();
  other->push(tool_reply({Call{"l1", "look"}}));
  other->push(text_reply("done"));
  const auto spawner = kit.spawner().provider_alias({"other", "other-model", other});

  // One call answered, then aborted while its second waits: the call it made counts.
  kit.provider->push(tool_reply({Call{"l2", "look"}}));
  kit.provider->push(Reply{.hang = true});
  auto aborted = spawner.spawn_async({.prompt = "P"});
  ASSERT_TRUE(aborted);
  // The second call starts only after the first was answered, so exactly one finished call stands
  // when the abort comes.
  ASSERT_TRUE(kit.provider->called.wait_for(2));
  kit.bus->abort_agent(*aborted);
  EXPECT_EQ(next_event(*kit.bus), "failed:" + *aborted + ":aborted");
  auto done = spawner.spawn_async({.prompt = "P", .provider = "other"});
  ASSERT_TRUE(done);
  EXPECT_EQ(next_event(*kit.bus), "completed:" + *done + ":done");

  const tessel_types::CostAggregate spent = (*parent)->usage();
  // Three answered calls of 10 input tokens give 30. The child-model call costs 10 x 1 = 10 and
  // the two other-model calls cost 2 x 10 x 3 = 60, 70 in total; the hanging call adds nothing.
  EXPECT_EQ(spent.total_input_tokens, 30u);
  EXPECT_DOUBLE_EQ(spent.total_cost, 70.0);
  ASSERT_EQ(spent.by_model.size(), 2u);
  EXPECT_EQ(spent.by_model.at("child-model").call_count, 1u);
  EXPECT_DOUBLE_EQ(spent.by_model.at("child-model").cost, 10.0);
  EXPECT_EQ(spent.by_model.at("other-model").call_count, 2u);
  EXPECT_DOUBLE_EQ(spent.by_model.at("other-model").cost, 60.0);
}

}  // namespace
}  // namespace spawn_test
