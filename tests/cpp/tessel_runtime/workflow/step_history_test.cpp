// The step history: copies that share records and keep their own length, records that never
// change under a copy, and the compact JSON text it keeps and reuses, which must always be the
// text of the records the history holds.

#include "tessel_runtime/workflow/step_history.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "tessel_runtime/workflow/state.hpp"

namespace tessel_runtime::workflow {
namespace {

namespace json = platform::json;

// `levels` of arrays under the structured output's "deep" member.
StepRecord record(const std::string& step, int n, int levels = 0) {
  json::Value deep = json::Value::array();
  for (int i = 1; i < levels; ++i) deep = json::Value::array({deep});
  StepResult result{std::to_string(n), json::Value::object({{"n", static_cast<std::uint64_t>(n)}, {"deep", deep}})};
  return StepRecord{step, platform::UtcDateTime::from_unix(1'700'000'000 + n), platform::UtcDateTime::from_unix(1'700'000'000 + n),
                    result, std::nullopt, Transition{Transition::To{step == "a" ? "b" : "a"}}};
}

std::vector<std::string> ids(const StepHistory& history) {
  std::vector<std::string> out;
  for (const StepRecord& r : history) out.push_back(r.step_id + std::to_string(r.started_at.unix_seconds() % 100));
  return out;
}

// The text written record by record, with nothing kept.
std::string fresh_text(const StepHistory& history) {
  return json::to_text(std::vector<StepRecord>(history.begin(), history.end()));
}

// The history's text, kept texts reused, and the nesting measured with it are those of its records
// written afresh.
testing::AssertionResult writes_as_fresh(const StepHistory& history) {
  const json::MeasuredText kept = json::to_measured_text(history);
  const json::MeasuredText fresh = json::to_measured_text(std::vector<StepRecord>(history.begin(), history.end()));
  if (kept.text != fresh.text) return testing::AssertionFailure() << kept.text << "\n  is not\n" << fresh.text;
  if (kept.nesting != fresh.nesting) {
    return testing::AssertionFailure() << "nesting " << kept.nesting << ", written afresh " << fresh.nesting;
  }
  return testing::AssertionSuccess();
}

TEST(StepHistory, ACopyKeepsItsOwnRecordsWhileEitherGrows) {
  StepHistory history;
  for (int n = 0; n < 3; ++n) history.push_back(record("a", n));
  const StepHistory three = history;
  StepHistory branch = history;
  for (int n = 3; n < 40; ++n) history.push_back(record("a", n));  // past the first block's room
  branch.push_back(record("b", 90));
  branch.push_back(record("b", 91));

  EXPECT_EQ(ids(three), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(ids(branch), (std::vector<std::string>{"a0", "a1", "a2", "b90", "b91"}));
  ASSERT_EQ(history.size(), 40u);
  EXPECT_EQ(history[3].step_id, "a") << "the branch's appends do not reach the history it was copied from";
  EXPECT_EQ(history.back().result->output, "39");

  // A shorter history appends after its own last record, not after what others appended.
  StepHistory cut = history;
  cut.truncate(2);
  cut.push_back(record("b", 92));
  EXPECT_EQ(ids(cut), (std::vector<std::string>{"a0", "a1", "b92"}));
  EXPECT_EQ(history.size(), 40u);
  EXPECT_EQ(history[2].step_id, "a");

  // Changing a record changes it in that history alone.
  StepHistory edited = three;
  edited.edit(1).step_id = "z";
  EXPECT_EQ(three[1].step_id, "a");
  EXPECT_EQ(history[1].step_id, "a");
  EXPECT_EQ(edited[1].step_id, "z");

  StepHistory moved = std::move(edited);
  EXPECT_TRUE(edited.empty());  // a moved-from history is empty
  EXPECT_EQ(moved.size(), 3u);
}

TEST(StepHistory, KeptTextIsAlwaysTheTextOfTheRecordsHeld) {
  StepHistory history;
  EXPECT_EQ(json::to_text(history), "[]");
  for (int n = 0; n < 5; ++n) history.push_back(record("a", n, n == 3 ? 9 : 1));
  EXPECT_TRUE(writes_as_fresh(history));
  EXPECT_EQ(json::to_measured_text(history).nesting, 13u) << "the deepest record counts, wherever it is";
  const StepHistory two = [&] {
    StepHistory copy = history;
    copy.truncate(2);
    return copy;
  }();
  EXPECT_TRUE(writes_as_fresh(two)) << "a shorter copy writes only its own records";
  EXPECT_EQ(json::to_measured_text(two).nesting, 5u) << "and nests only as deep as they do";

  for (int n = 5; n < 50; ++n) history.push_back(record("b", n));  // a new block takes the kept text over
  EXPECT_TRUE(writes_as_fresh(history));

  StepHistory branch = two;
  branch.push_back(record("c", 77, 20));
  EXPECT_TRUE(writes_as_fresh(branch));

  // An edit after the text was kept shows in the next text, also when it is made through the
  // reference after a first writing.
  StepRecord& changed = history.edit(3);
  changed.step_id = "x";
  EXPECT_TRUE(writes_as_fresh(history));
  changed.result->output = "later";
  EXPECT_TRUE(writes_as_fresh(history));
  history.push_back(record("a", 60));
  EXPECT_TRUE(writes_as_fresh(history));

  // Inside a state, next to other members, and read back.
  WorkflowState state = WorkflowState::fresh("a");
  state.step_history = history;
  const std::string text = json::to_text(state);
  auto back = json::from_text<WorkflowState>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, state);
  EXPECT_EQ(json::to_text(*back), text);
  EXPECT_EQ(json::to_value(state)["step_history"], json::parse(fresh_text(history)).value());
}

// The run loop appends under the state lock while judges, executors and saves read copies taken
// under that lock, without it.
TEST(StepHistory, CopiesAreReadWhileTheHistoryGrows) {
  std::mutex lock;
  StepHistory history;
  constexpr int kRecords = 2000;
  std::thread reader([&] {
    std::size_t seen = 0;
    while (seen < kRecords) {
      StepHistory copy;
      {
        std::lock_guard held(lock);
        copy = history;
      }
      for (std::size_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy[i].result->output, std::to_string(i));
      if (copy.size() % 7 == 3) {
        ASSERT_EQ(json::to_text(copy), fresh_text(copy));
      }
      seen = copy.size();
    }
  });
  for (int n = 0; n < kRecords; ++n) {
    StepRecord next = record("a", n);
    std::lock_guard held(lock);
    history.push_back(std::move(next));
  }
  reader.join();
  EXPECT_TRUE(writes_as_fresh(history));
}

}  // namespace
}  // namespace tessel_runtime::workflow
