// Runtime settings of a harness: what each setter records in the session and announces, when the
// entry is written (at once when idle, at the run's next flush otherwise), and the refused tools.
#include <gtest/gtest.h>

#include "run_support.hpp"

namespace harness_test {
namespace {

using tessel_agent::ModelInfo;
using tessel_agent::session::SessionEntryPayload;
using tessel_types::ToolList;

// The settings tests compare tools by name alone: a second tool("read") made here counts as the
// one already set when set_tools works out what was added or removed.
std::shared_ptr<ScriptedTool> tool(std::string name) {
  return std::make_shared<ScriptedTool>(std::move(name), [](const platform::json::Value&, const tessel_types::ToolContext&) {
    return tessel_types::ToolOutcome(tessel_loop::testing::text_result("ok"));
  });
}

// A run of model "old" held inside its first turn's tool call ("wait") until `finish`; its
// second turn answers "done".
struct HeldRun {
  // Reached by the tool once the run is inside its first turn, so the constructor can wait for a
  // harness that is surely busy.
  Gate started;
  Gate release;
  // Two replies make two turns: the first asks for the tool under the id "c1", and the second,
  // requested after the tool's result, ends the run.
  std::shared_ptr<ScriptedProvider> provider =
      std::make_shared<ScriptedProvider>(std::vector{tool_reply({{"c1", "wait"}}), text_reply("done")});
  std::shared_ptr<AgentHarness> harness;
  // Empty until the constructor has built the harness, since the run can only start after that.
  std::optional<platform::JoinHandle<std::expected<void, tessel_types::HarnessError>>> run;

  // The tool keeps `this`, so the object must stay where it was built until the run has ended.
  HeldRun() {
    AgentHarnessOptions options("old");
    options.tools = {std::make_shared<ScriptedTool>(
        "wait", [this](const platform::json::Value&, const tessel_types::ToolContext&) -> tessel_types::ToolOutcome {
          started.arrive();
          (void)release.wait_for(1);
          return tessel_loop::testing::text_result("waited");
        })};
    harness = make_harness(std::move(options), provider);
    run.emplace(prompt_in_background(harness, "go"));
    // Without this wait a setter could run before the tool call was under way, and its entry would
    // not be sure to land between the call and its result.
    EXPECT_TRUE(started.wait_for(1));
  }

  // Opens the gate the tool waits at, then joins the run. The outer value is the background task's
  // outcome, the inner one the run's own, so true means that the run ended without a HarnessError.
  bool finish() {
    release.arrive();
    return run->join().value().has_value();
  }
};

// The payloads of the session's active path.
std::vector<SessionEntryPayload> recorded(const AgentHarness& harness) {
  std::vector<SessionEntryPayload> payloads;
  // Read from the session and not from the harness state: an entry still queued for a later flush
  // does not show here.
  const auto path = harness.session().read_active_path();
  for (const auto& entry : *path) payloads.push_back(entry.payload);
  return payloads;
}

// Takes what has already arrived and never waits, ending at the first receive that gives no event.
// It suits the setters because they send their event before they return.
std::vector<tessel_agent::HarnessEventHandle> drain(tessel_agent::HarnessEventReceiver& events) {
  std::vector<tessel_agent::HarnessEventHandle> received;
  while (auto event = events.try_recv()) received.push_back(*event);
  return received;
}

TEST(HarnessSettings, SetModelRecordsAChangeAndAnAlreadyCurrentNameChangesNothing) {
  AgentHarnessOptions options("first");
  options.model_info = ModelInfo{1000, 100};
  auto harness = make_harness(std::move(options));
  auto events = harness->subscribe();

  // The name alone decides. It equals the current one, so the ModelInfo of 5 and 5 is dropped with
  // the call and the state keeps 1000 and 100.
  ASSERT_TRUE(harness->set_model("first", ModelInfo{5, 5}));
  EXPECT_TRUE(drain(events).empty());
  EXPECT_TRUE(recorded(*harness).empty());
  EXPECT_EQ(harness->state().model_info, (ModelInfo{1000, 100}));

  // No provider pattern is consulted: any name is taken.
  ASSERT_TRUE(harness->set_model("matches-nothing", std::nullopt));
  EXPECT_EQ(recorded(*harness),
            (std::vector<SessionEntryPayload>{
                SessionEntryPayload::ModelChange{"matches-nothing", std::nullopt, std::nullopt}}));
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 1u);
  auto update = std::get<AgentHarnessEvent::ModelUpdate>(sent[0]->value);
  EXPECT_EQ(update.from, "first");
  EXPECT_EQ(update.to, "matches-nothing");
  auto state = harness->state();
  EXPECT_EQ(state.model, "matches-nothing");
  EXPECT_EQ(state.model_info, std::nullopt);
  // With no ModelInfo given, the window falls back to 200000; the 1000 of the model before must
  // not carry over to the new name.
  EXPECT_EQ(harness->compaction_prereqs({}).context_window, 200000u);
  EXPECT_EQ(harness->session().metadata()->model, "matches-nothing");
}

// There is no comparison with the current level here, unlike set_model: two calls with the level
// in force give two entries and two events, with `from` equal to `to`.
TEST(HarnessSettings, SetThinkingLevelRecordsEveryCallEvenTheSameLevel) {
  auto harness = make_harness();
  auto events = harness->subscribe();
  const auto level = harness->state().thinking_level;
  ASSERT_TRUE(harness->set_thinking_level(level));
  ASSERT_TRUE(harness->set_thinking_level(level));
  EXPECT_EQ(recorded(*harness), (std::vector<SessionEntryPayload>{SessionEntryPayload::ThinkingLevelChange{level},
                                                                  SessionEntryPayload::ThinkingLevelChange{level}}));
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 2u);
  auto update = std::get<AgentHarnessEvent::ThinkingLevelUpdate>(sent[1]->value);
  EXPECT_EQ(update.from, level);
  EXPECT_EQ(update.to, level);
}

TEST(HarnessSettings, SetToolsRecordsTheNewNamesAnnouncesTheDifferenceAndKeepsTheActiveSubset) {
  AgentHarnessOptions options("m");
  options.tools = {tool("read"), tool("grep")};
  auto harness = make_harness(std::move(options));
  // "gone" names no tool and is still accepted: the active subset is a set of names, not checked
  // against the tools.
  harness->set_active_tools(std::set<std::string>{"grep", "gone"});
  // Subscribed only now, so that the event of set_active_tools is not the first one drained below.
  auto events = harness->subscribe();

  // From {read, grep} to {write, read}: "write" is added, "grep" removed, and "read" is in neither
  // list. The entry holds the whole new list in the order given, not the difference.
  ASSERT_TRUE(harness->set_tools({tool("write"), tool("read")}));
  EXPECT_EQ(recorded(*harness),
            (std::vector<SessionEntryPayload>{SessionEntryPayload::ActiveToolsChange{{"write", "read"}}}));
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 1u);
  auto update = std::get<AgentHarnessEvent::ToolsUpdate>(sent[0]->value);
  EXPECT_EQ(update.added, std::vector<std::string>{"write"});
  EXPECT_EQ(update.removed, std::vector<std::string>{"grep"});
  auto state = harness->state();
  ASSERT_EQ(state.tools.size(), 2u);
  EXPECT_EQ(state.tools[0]->name(), "write");
  // "grep" stays in the subset although its tool has just gone; set_tools leaves the names alone.
  EXPECT_EQ(state.active_tools, (std::set<std::string>{"grep", "gone"}));
  // The flag marks a replacement made while a run is going on, and this harness is idle.
  EXPECT_FALSE(state.tools_replaced_in_run);

  // The same names again, then none.
  ASSERT_TRUE(harness->set_tools({tool("read"), tool("write")}));
  // An event is sent even when nothing differs; at(0) would throw if there were none.
  update = std::get<AgentHarnessEvent::ToolsUpdate>(drain(events).at(0)->value);
  EXPECT_TRUE(update.added.empty() && update.removed.empty());
  ASSERT_TRUE(harness->set_tools({}));
  update = std::get<AgentHarnessEvent::ToolsUpdate>(drain(events).at(0)->value);
  EXPECT_EQ(update.removed, (std::vector<std::string>{"read", "write"}));
  // Taking all tools away is recorded too, as an entry with an empty list of names.
  EXPECT_EQ(recorded(*harness).back(), SessionEntryPayload(SessionEntryPayload::ActiveToolsChange{}));
}

TEST(HarnessSettings, SetToolsWithConflictingNamesIsRefusedAndLeavesTheOldTools) {
  // Each list breaks one rule: a name given twice, a reserved name, and a blank one, where a
  // single space counts as empty.
  const std::vector<std::pair<ToolList, std::string>> cases = {
      {{tool("dup"), tool("dup")}, "internal: duplicate tool name: 'dup' (level User vs User)"},
      {{tool("skill_read")},
       "internal: tool name 'skill_read' is reserved by the framework; business tools must not use this name"},
      {{tool(" ")}, "internal: tool name must not be empty"},
  };
  for (const auto& [tools, text] : cases) {
    SCOPED_TRACE(text);
    AgentHarnessOptions options("m");
    options.tools = {tool("kept")};
    auto harness = make_harness(std::move(options));
    auto events = harness->subscribe();
    // The list is checked before anything changes, so a refusal leaves no trace: "kept" is still
    // the only tool, with no event and no entry.
    auto refused = harness->set_tools(tools);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), text);
    auto state = harness->state();
    ASSERT_EQ(state.tools.size(), 1u);
    EXPECT_EQ(state.tools[0]->name(), "kept");
    EXPECT_TRUE(drain(events).empty());
    EXPECT_TRUE(recorded(*harness).empty());
  }
}

TEST(HarnessSettings, TheUnrecordedSettersChangeTheStateOnly) {
  auto harness = make_harness();
  auto events = harness->subscribe();
  harness->set_temperature(0.25f);
  harness->set_max_tokens(77);
  harness->set_system_prompt("be brief");
  harness->set_active_tools(std::set<std::string>{"no-such-tool"});
  // nullopt lifts the restriction, which differs from an empty set of names.
  harness->set_active_tools(std::nullopt);
  auto state = harness->state();
  EXPECT_EQ(state.temperature, 0.25f);
  EXPECT_EQ(state.system_prompt, "be brief");
  EXPECT_EQ(state.active_tools, std::nullopt);
  // The limit is read from the inner state, under its lock.
  EXPECT_EQ(harness->inner()->with([](const auto& inner) { return inner.max_tokens; }), 77u);
  auto sent = drain(events);
  // Five setter calls, two events: only the active tools are announced, while the temperature, the
  // token limit and the system prompt change silently.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<AgentHarnessEvent::ActiveToolsUpdate>(sent[0]->value).active, std::set<std::string>{"no-such-tool"});
  EXPECT_EQ(std::get<AgentHarnessEvent::ActiveToolsUpdate>(sent[1]->value).active, std::nullopt);
  EXPECT_TRUE(recorded(*harness).empty());

  harness->set_temperature(std::nullopt);
  harness->set_system_prompt(std::nullopt);
  EXPECT_FALSE(harness->state().temperature || harness->state().system_prompt);
}

TEST(HarnessSettings, ASetterDuringARunSendsItsEventAtOnceAndItsEntryWithTheNextFlush) {
  HeldRun held;
  auto& harness = held.harness;
  auto events = harness->subscribe();
  ASSERT_TRUE(harness->set_model("new", std::nullopt));
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AgentHarnessEvent::ModelUpdate>(sent[0]->value));
  // The event is already out while the session has no entry at all: the run has not flushed even
  // its own messages yet.
  EXPECT_TRUE(recorded(*harness).empty());
  ASSERT_TRUE(held.finish());

  // Queued after the assistant's tool call and before the tool's result.
  auto path = recorded(*harness);
  // The prompt "go", the assistant's tool call, the model change, the tool's result and the answer
  // "done".
  ASSERT_EQ(path.size(), 5u);
  EXPECT_EQ(path[2], SessionEntryPayload(SessionEntryPayload::ModelChange{"new", std::nullopt, std::nullopt}));
  EXPECT_TRUE(std::holds_alternative<tessel_types::ToolResultMessage>(std::get<SessionEntryPayload::Message>(path[3].value).value));
  // The second turn asked for the new model.
  EXPECT_EQ(held.provider->requests().back().model, "new");
}

TEST(HarnessSettings, ToolsSetDuringARunOutliveTheRun) {
  HeldRun held;
  auto& harness = held.harness;
  ASSERT_TRUE(harness->set_tools({tool("fresh")}));
  // Raised because the run is still held in its tool call; it is down again once the run has
  // ended.
  EXPECT_TRUE(harness->state().tools_replaced_in_run);
  ASSERT_TRUE(held.finish());
  // The end of the run must not put back the list it started with, which held only "wait".
  auto state = harness->state();
  ASSERT_EQ(state.tools.size(), 1u);
  EXPECT_EQ(state.tools[0]->name(), "fresh");
  EXPECT_FALSE(state.tools_replaced_in_run);
  // Position 2 again: after the prompt and the tool call, as for a model set during a run.
  EXPECT_EQ(recorded(*harness).at(2), SessionEntryPayload(SessionEntryPayload::ActiveToolsChange{{"fresh"}}));
}

}  // namespace
}  // namespace harness_test
