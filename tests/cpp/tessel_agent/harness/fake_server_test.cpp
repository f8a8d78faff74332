// Harness runs against the fake LLM server on loopback, through the Anthropic adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/test_directory.hpp"
#include "run_support.hpp"
#include "support/fake_llm.hpp"
#include "tessel_agent/session/jsonl.hpp"
#include "vantor/anthropic/client.hpp"
#include "vantor/openai/client.hpp"

namespace harness_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

fake_llm::Server& server() {
  static fake_llm::Server instance;
  return instance;
}

class HarnessOverHttp : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }

  std::shared_ptr<AgentHarness> harness() {
    auto provider = vantor::anthropic::AnthropicProviderBuilder("sk-test").base_url(server().url()).build();
    return AgentHarness::new_in_memory(provider, std::make_shared<tessel_types::UnsupportedEnv>(),
                                       AgentHarnessOptions("claude-test"));
  }
};

// Waits for the first event with `tag`; false when none comes before the hang guard.
bool wait_for_tag(tessel_agent::HarnessEventReceiver& events, std::string_view tag) {
  const auto guard = platform::deadline_after(20s);
  for (;;) {
    auto received = events.recv({}, guard);
    if (!received) {
      if (received.error().error == platform::RecvError::Lagged) continue;
      return false;
    }
    if ((*received)->tag() == tag) return true;
  }
}

TEST_F(HarnessOverHttp, OneTurnTextAnswer) {
  server().enqueue({{"builder", "anthropic_text"}, {"args", {"Hello there"}}});
  auto harness = this->harness();
  auto events = harness->subscribe();
  ASSERT_TRUE(harness->prompt("Hi"));
  std::vector<std::string> tags = drain_tags(events);
  std::erase_if(tags, [](const std::string& tag) { return tag == "text_delta" || tag == "message_update"; });
  EXPECT_EQ(tags, (std::vector<std::string>{"phase_change:Idle>Turning", "agent_start", "turn_start", "message_start",
                                            "message_end", "savepoint:2", "turn_end", "agent_end", "settled",
                                            "phase_change:Turning>Idle"}));
  EXPECT_EQ(session_texts(*harness), (std::vector<std::string>{"user:Hi", "assistant:Hello there"}));
  const json requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(std::string(requests[0]["body"]).find("\"Hi\""), std::string::npos);
}

TEST_F(HarnessOverHttp, AbortWhileTheServerStallsMidStreamLetsGoOfTheStream) {
  // The answer stops for a minute after its text delta.
  server().enqueue({{"builder", "anthropic_text"}, {"args", {"Hello there"}}, {"stall", {{"at", 600}, {"seconds", 60}}}});
  auto harness = this->harness();
  auto events = harness->subscribe();
  auto watched = harness->subscribe();
  auto run = prompt_in_background(harness, "Hi");
  ASSERT_TRUE(wait_for_tag(watched, "text_delta"));
  harness->abort();
  // Well before the stall ends: the run gave up the read instead of waiting it out.
  auto ended = run.join({}, platform::deadline_after(20s));
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_TRUE(*ended);
  EXPECT_EQ(harness->state().phase, HarnessPhase::Idle);
  auto tags = drain_tags(events);
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(tags[tags.size() - 2], "aborted");
  EXPECT_EQ(tags.back(), "phase_change:Turning>Idle");
  EXPECT_TRUE(session_texts(*harness).empty());
}

class HarnessOverHttpOnDisk : public platform::test_support::DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    server().reset();
  }

  // A harness with thinking on and the tool "read", over the session stored in `dir`.
  static std::shared_ptr<AgentHarness> harness(const std::filesystem::path& dir) {
    namespace session = tessel_agent::session;
    std::filesystem::create_directories(dir);
    auto storage = session::JsonlSessionStorage::open(dir, session::new_session_metadata(std::nullopt, "claude-test"));
    if (!storage) throw std::runtime_error(storage.error().to_string());
    AgentHarnessOptions options("claude-test");
    options.thinking_level = tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::High{}};
    options.tools.push_back(std::make_shared<ScriptedTool>(
        "read", [](const platform::json::Value&, const tessel_types::ToolContext&) {
          return tessel_types::ToolOutcome(tessel_loop::testing::text_result("contents"));
        }));
    auto provider = vantor::anthropic::AnthropicProviderBuilder("sk-test").base_url(server().url()).build();
    return AgentHarness::with_session(provider, std::make_shared<tessel_types::UnsupportedEnv>(),
                                      tessel_agent::session::Session(*storage), std::move(options));
  }
};

// With thinking on, the service takes the results of an answer's calls only after that answer with
// its reasoning first and unchanged, withheld reasoning (opaque data) included. A session read back
// from its files goes on with the very request the session that wrote them sends.
TEST_F(HarnessOverHttpOnDisk, WithheldReasoningGoesBackInItsPlaceFromTheSessionReadBack) {
  const std::string opaque = "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rL==";
  const json blocks = {{{"thinking", "Let me read a."}, {"signature", "sig-1"}},
                       {{"redacted_thinking", opaque}},
                       {{"text", "Reading a."}},
                       {{"tool_use", {{"id", "call_1"}, {"name", "read"}, {"input", {{"path", "a"}}}}}}};
  server().enqueue({{"builder", "anthropic_stream"}, {"args", blocks}});
  server().enqueue({{"builder", "anthropic_text"}, {"args", {"a holds contents."}}});
  const std::filesystem::path written = directory_ / "written";
  auto writer = harness(written);
  ASSERT_TRUE(writer->prompt("Read a."));

  const std::filesystem::path copy = directory_ / "read-back";
  std::filesystem::copy(written, copy, std::filesystem::copy_options::recursive);
  for (int answer = 0; answer < 2; ++answer) {
    server().enqueue({{"builder", "anthropic_text"}, {"args", {"You are welcome."}}});
  }
  ASSERT_TRUE(writer->prompt("Thanks."));
  ASSERT_TRUE(harness(copy)->prompt("Thanks."));

  const json requests = server().requests();
  ASSERT_EQ(requests.size(), 4u);
  const json echoed = {{"role", "assistant"},
                       {"content",
                        {{{"type", "thinking"}, {"thinking", "Let me read a."}, {"signature", "sig-1"}},
                         {{"type", "redacted_thinking"}, {"data", opaque}},
                         {{"type", "text"}, {"text", "Reading a."}},
                         {{"type", "tool_use"}, {"id", "call_1"}, {"name", "read"}, {"input", {{"path", "a"}}}}}}};
  for (std::size_t at = 1; at < 4; ++at) {
    EXPECT_EQ(json::parse(std::string(requests[at]["body"]))["messages"][1], echoed) << "request " << at;
  }
  EXPECT_EQ(json::parse(std::string(requests[3]["body"])), json::parse(std::string(requests[2]["body"])));
}

class SlowSummaryOverHttp : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { server().reset(); }
};

// The summary model takes 3 s to write its answer, and the HTTP client waits at most 2 s for the
// next piece of a response: streamed, the summary comes piece by piece within that wait and the
// compacting prompt goes on with it, where a one-shot answer, which comes once all of it is
// written, outlived the wait.
TEST_P(SlowSummaryOverHttp, ASummaryWrittenForLongerThanTheReadTimeOutIsWaitedFor) {
  const std::string& api = GetParam();
  std::shared_ptr<vantor::Provider> provider;
  if (api == "anthropic") {
    provider = vantor::anthropic::AnthropicProviderBuilder("sk-test").base_url(server().url()).read_timeout(2s).build();
  } else {
    provider = vantor::openai::OpenAIProviderBuilder("sk-test").base_url(server().url()).read_timeout(2s).build();
  }
  AgentHarnessOptions options("m");
  options.auto_compact = true;
  options.model_info = tessel_agent::ModelInfo{1000, 100};
  options.compaction_reserve_tokens = 900;
  options.compaction_keep_recent_tokens = 10;
  auto harness =
      AgentHarness::new_in_memory(provider, std::make_shared<tessel_types::UnsupportedEnv>(), std::move(options));
  const json answer = {{"builder", api + "_text"}, {"args", {"noted"}}};
  // The second answer's 500 tokens pass the threshold of 100: the third prompt compacts first.
  json large = answer;
  large["kwargs"] = {{"usage", {{"input_tokens", 1}, {"output_tokens", 500}}}};
  const json summary = {{"text", json::array({"The user ", "said ", "first ", "and ", "then ", "second."})}};
  server().enqueue(answer);
  server().enqueue(large);
  server().enqueue({{"builder", "written_slowly"}, {"args", json::array({summary})},
                    {"kwargs", {{"seconds", 3}, {"api", api}}}});
  server().enqueue(answer);
  ASSERT_TRUE(harness->prompt("first"));
  ASSERT_TRUE(harness->prompt("second"));
  auto compacted = harness->prompt("third");
  ASSERT_TRUE(compacted) << compacted.error().to_string();

  auto path = harness->session().read_active_path();
  ASSERT_TRUE(path);
  std::vector<std::string> summaries;
  for (const auto& entry : *path) {
    const auto* compaction = std::get_if<tessel_agent::session::CompactionEntry>(&entry.payload.value);
    if (compaction == nullptr) continue;
    const auto& message = std::get<tessel_types::CompactionSummaryMessage>(compaction->summary_message.value);
    summaries.push_back(message.summary);
  }
  EXPECT_EQ(summaries, std::vector<std::string>{"The user said first and then second."});
  EXPECT_EQ(session_texts(*harness).back(), "assistant:noted");
}

INSTANTIATE_TEST_SUITE_P(Apis, SlowSummaryOverHttp, ::testing::Values("anthropic", "openai"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace harness_test
