// Harness runs against the fake LLM server on loopback, through the Anthropic adapter.
#include <gtest/gtest.h>

#include <chrono>

#include "run_support.hpp"
#include "support/fake_llm.hpp"
#include "vantor/anthropic/client.hpp"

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

}  // namespace
}  // namespace harness_test
