// The session handle: appending at the cursor, reading the active path, and the context the
// model is given from a path.

#include <gtest/gtest.h>

#include "support.hpp"
#include "tessel_agent/session/memory.hpp"
#include "tessel_agent/session/session.hpp"

namespace session_test {
namespace {

using tessel_types::ContentBlock;
using tessel_types::ThinkingLevel;
using tessel_types::UserMessage;

// Stamps the current time, so two calls with the same text may give unequal messages; tests that
// compare messages have to reuse one value.
AgentMessage user(std::string text) {
  return UserMessage{.content = {ContentBlock::Text{std::move(text)}},
                     .timestamp = platform::UtcDateTime::now()};
}

AgentMessage summary(std::string text) {
  return tessel_types::CompactionSummaryMessage{.summary = std::move(text),
                                                .timestamp = platform::UtcDateTime::now()};
}

// The repository is a temporary and is gone when this returns. The session keeps working on the
// storage it was handed.
Session new_session() {
  return Session(*InMemorySessionRepo().create(std::nullopt, std::nullopt));
}

TEST(Session, AppendsAChainAtTheCursor) {
  Session session = new_session();
  EXPECT_TRUE(session.read_active_path()->empty());

  const EntryId first = *session.append(SessionEntryPayload::Message{user("hello")});
  EXPECT_EQ(*session.storage()->active_cursor(), first);
  // The cursor was empty before the first append, so the entry becomes a root. `value()` throws if
  // the entry was not stored, which also fails the test.
  EXPECT_EQ(session.storage()->get_entry(first)->value().parent_id, std::nullopt);

  const EntryId second = *session.append(SessionEntryPayload::ModelChange{.to = "model-b"});
  EXPECT_EQ(*session.storage()->active_cursor(), second);
  // The parent is the cursor as it stood before this append, and the cursor moves on afterwards;
  // that is what turns a series of appends into a chain.
  EXPECT_EQ(session.storage()->get_entry(second)->value().parent_id, first);
  // Appending a model change also updates the session's metadata, so the current model can be read
  // without walking the path.
  EXPECT_EQ(session.storage()->metadata()->model, "model-b");

  auto path = *session.read_active_path();
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0].id, first);
  EXPECT_EQ(path[1].id, second);
}

TEST(Session, ActivePathFollowsTheCursor) {
  Session session = new_session();
  const EntryId only = *session.append(SessionEntryPayload::Message{user("hello")});
  // The deleted entry was the cursor, so the storage clears the cursor, and a session without one
  // has an empty path and no error.
  ASSERT_TRUE(session.storage()->delete_entries({only}));
  EXPECT_TRUE(session.read_active_path()->empty());

  // A cursor that names an entry which is not there is a different case from no cursor: the
  // storage accepts it, and the failure appears when the path is built.
  ASSERT_TRUE(session.storage()->set_active_cursor(id(9)));
  auto missing = session.build_context();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "entry not found: " + id(9).to_string());
}

TEST(Session, EmptySessionBuildsAnEmptyContext) {
  EXPECT_EQ(*new_session().build_context(), BuiltContext{});
}

// Context rebuilding over hand-made paths; entry n has id(n) and hangs off n - 1.
struct ContextCase {
  // Becomes part of the test's name, so it has to be unique within the suite and made of letters,
  // digits and underscores.
  std::string name;
  // Payloads from the root down. The one at index 0 becomes entry 1, so the index is one less than
  // the number used in ids.
  std::vector<SessionEntryPayload> path;
  BuiltContext expected;
};

SessionEntryPayload message(AgentMessage m) { return SessionEntryPayload::Message{std::move(m)}; }
// `first_kept` is an entry number counted from 1, not an index into the path: `compaction(2, ...)`
// keeps from the second payload on. A number beyond the path stands for a kept entry that is not
// there.
SessionEntryPayload compaction(std::uint8_t first_kept, std::string text) {
  return CompactionEntry{.summary_message = summary(std::move(text)), .first_kept_entry = id(first_kept)};
}
SessionEntryPayload model(std::string to) { return SessionEntryPayload::ModelChange{.to = std::move(to)}; }

class ContextRebuilding : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextRebuilding, FromEntries) {
  std::vector<SessionEntry> entries;
  std::uint8_t n = 1;
  for (const auto& payload : GetParam().path) {
    // The first entry has no parent and each later one points to the entry before it, which gives
    // the single chain that a path from root to cursor has.
    entries.push_back(entry(n, n == 1 ? std::nullopt : std::optional<std::uint8_t>(n - 1), payload));
    ++n;
  }
  EXPECT_EQ(build_context_from_entries(entries), GetParam().expected);
}

// Messages are made once so that the expected contexts compare equal to the path's copies.
const AgentMessage kU1 = user("u1");
const AgentMessage kA1 = tessel_types::AssistantMessage{.message_id = "a1", .turn_id = "t1"};
const AgentMessage kU2 = user("u2");
const AgentMessage kA2 = tessel_types::AssistantMessage{.message_id = "a2", .turn_id = "t2"};
const AgentMessage kU3 = user("u3");

// `compaction_at` is an index counted from 0, unlike the number given to `compaction`. In
// "SummaryThenKeptEntries" the compaction is entry 3 and so at index 2, while it keeps from entry
// 2.
ContextCase with_summary(std::string name, std::vector<SessionEntryPayload> path,
                         BuiltContext expected, std::size_t compaction_at) {
  // The summary in the expectation is the compaction's own.
  const auto& held = std::get<CompactionEntry>(path.at(compaction_at).value);
  // Has to happen before `path` is moved in the return, because `held` refers into it. The
  // summary's timestamp is set when it is made, so it is copied from the path and not built again.
  expected.messages.insert(expected.messages.begin(), held.summary_message);
  return {std::move(name), std::move(path), std::move(expected)};
}

// With a compaction, the context is the last summary, then the messages from the kept entry on. In
// "OnlyTheLastCompactionCounts" entry 5 keeps from entry 2, giving the second summary, a1, u2 and
// u3; the earlier summary in entry 3 is left out. Settings follow the same cut: with the model
// change in entry 1 and keeping from entry 3, no model is set, while a change after the compaction
// applies. If the kept entry is not on the path, as with 42, the messages before the compaction
// all stay.
INSTANTIATE_TEST_SUITE_P(
    Paths, ContextRebuilding,
    ::testing::Values(
        ContextCase{"WholePathWithoutCompaction",
                    {message(kU1), model("m1"), message(kA1),
                     SessionEntryPayload::ThinkingLevelChange{ThinkingLevel{ThinkingLevel::High{}}},
                     SessionEntryPayload::ActiveToolsChange{{"read"}}, label("l"),
                     SessionEntryPayload::Custom{"c", nullptr}, SessionEntryPayload::SessionInfo{"s"},
                     SessionEntryPayload::BranchPoint{id(1), std::nullopt},
                     BranchSummaryEntry{id(1), id(1), "b", 3}, SessionEntryPayload::Unknown{}},
                    {.messages = {kU1, kA1},
                     .model = "m1",
                     .thinking_level = ThinkingLevel{ThinkingLevel::High{}},
                     .active_tools = std::vector<std::string>{"read"}}},
        // user, assistant, compaction keeping the assistant, user, assistant, user
        with_summary("SummaryThenKeptEntries",
                     {message(kU1), message(kA1), compaction(2, "sum"), message(kU2), message(kA2),
                      message(kU3)},
                     {.messages = {kA1, kU2, kA2, kU3}}, 2),
        with_summary("FirstKeptNotOnPathKeepsAll",
                     {message(kU1), message(kA1), compaction(42, "sum"), message(kU2)},
                     {.messages = {kU1, kA1, kU2}}, 2),
        with_summary("ModelChangeBeforeFirstKeptIsDropped",
                     {model("old"), message(kU1), message(kA1), compaction(3, "sum"), message(kU2)},
                     {.messages = {kA1, kU2}}, 3),
        with_summary("ModelChangeAfterCompactionCounts",
                     {model("old"), message(kU1), message(kA1), compaction(3, "sum"), model("new")},
                     {.messages = {kA1}, .model = "new"}, 3),
        with_summary("OnlyTheLastCompactionCounts",
                     {message(kU1), message(kA1), compaction(1, "first"), message(kU2),
                      compaction(2, "second"), message(kU3)},
                     {.messages = {kA1, kU2, kU3}}, 4)),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace session_test
