// Whole runs against the fake LLM server on loopback, through each provider adapter.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "run_events.hpp"
#include "scripted_tool.hpp"
#include "support/fake_llm.hpp"
#include "tessel_loop/loop_fn.hpp"
#include "vantor/anthropic/client.hpp"
#include "vantor/openai/client.hpp"

namespace tessel_loop {
namespace {

using namespace tessel_types;
using nlohmann::json;
using testing::ScriptedTool;
using testing::take_all;
using testing::text_result;

// Created on first use and shared by the tests of this process until it ends. State therefore
// carries over between tests unless it is reset.
fake_llm::Server& server() {
  static fake_llm::Server instance;
  return instance;
}

struct AdapterCase {
  std::string name;
  std::string model;
  // Takes the address at run time because the server, and with it the address, does not exist yet
  // when the table is built.
  std::function<std::shared_ptr<const vantor::Provider>(const std::string& url)> provider;
  // Builder names of the fake server for a streamed answer of blocks, and of a text answer.
  std::string stream_builder;
  std::string text_builder;
  // The run's events as each adapter's stream makes them.
  std::string sequence;
};

class EndToEnd : public ::testing::TestWithParam<AdapterCase> {
 protected:
  // Both adapters use one server, and the check for exactly two requests needs each case to start
  // from a clean state.
  void SetUp() override { server().reset(); }
};

TEST_P(EndToEnd, TwoTurnsWithOneToolCall) {
  const AdapterCase& adapter = GetParam();
  const json call = {{"tool_use", {{"id", "call_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}};
  // Two answers are queued before the run starts, one for each model request: the tool call ends
  // the first turn, and the text ends the second and with it the run.
  server().enqueue({{{"builder", adapter.stream_builder}, {"args", {call}}},
                    {{"builder", adapter.text_builder}, {"args", {"It is sunny."}}}});

  const auto weather = std::make_shared<ScriptedTool>(
      "get_weather", [](const platform::json::Value& args, const ToolContext&) -> ToolOutcome {
        // The city from the streamed arguments is worked into the result, so "sunny in Paris" can
        // appear only if the argument fragments were joined and parsed properly.
        return text_result("sunny in " + args.at("city").get<std::string>());
      });
  LoopConfig config;
  config.model = adapter.model;
  config.tools = {weather};
  config.convert_to_llm = std::make_shared<DefaultConvertToLlm>();
  config.max_tokens = 256;
  AgentContext context{{UserMessage{{ContentBlock::Text{"Weather in Paris?"}}, {}}}, "You are terse."};
  auto stream = run_loop(std::move(config), std::move(context), adapter.provider(server().url()));
  const auto taken = take_all(stream);

  EXPECT_EQ(taken.sequence(), adapter.sequence);
  // The first "assistant:" has no text after it because that message holds just the tool call. The
  // user's question is absent, as it was passed in and not made by the run.
  EXPECT_EQ(taken.new_messages(), "assistant: result:sunny in Paris assistant:It is sunny.");
  const auto answers = taken.all<AgentEvent::MessageEnd>();
  // The script above names no token counts, so these are the fake server's figures as read by the
  // adapter from the stream.
  EXPECT_EQ(answers.at(0).message.usage, (TokenUsage{.input_tokens = 10, .output_tokens = 5}));
  EXPECT_EQ(answers.at(1).message.kind, AssistantMessageKind::FinalAnswer);

  const json requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request must carry the history: system prompt, call id and tool result. Searching
  // the raw body for text keeps the check independent of each provider's JSON layout.
  const std::string second = requests[1]["body"];
  EXPECT_NE(second.find("You are terse."), std::string::npos);
  EXPECT_NE(second.find("call_1"), std::string::npos);
  EXPECT_NE(second.find("sunny in Paris"), std::string::npos);
}

// The tool runs after message_end and before turn_end, so the whole call is known before it
// starts. Fragments of arguments bring no message_update, whereas a text delta is followed by one.
AdapterCase anthropic() {
  return AdapterCase{
      .name = "Anthropic",
      .model = "claude-test",
      .provider =
          [](const std::string& url) {
            return vantor::anthropic::AnthropicProviderBuilder("sk-test").base_url(url).build();
          },
      .stream_builder = "anthropic_stream",
      .text_builder = "anthropic_text",
      .sequence = "agent_start turn_start:0 message_start tool_call_start tool_call_args_delta tool_call_args_delta "
                  "tool_call_end message_end tool_execution_start:call_1 tool_execution_end:call_1=ok turn_end:0 "
                  "turn_start:1 message_start text_delta message_update message_end turn_end:1 agent_end",
  };
}

// The same conversation gives more events here than with the other adapter: three argument deltas
// instead of two, and a text delta with its update ahead of the tool call.
AdapterCase openai_compatible() {
  return AdapterCase{
      .name = "OpenAICompatible",
      .model = "gpt-test",
      .provider =
          [](const std::string& url) {
            return vantor::openai::OpenAIProviderBuilder("sk-test").base_url(url).build();
          },
      .stream_builder = "openai_stream",
      .text_builder = "openai_text",
      // The first chunk's empty content opens a text block, and the call's head carries an empty
      // fragment of its arguments.
      .sequence = "agent_start turn_start:0 message_start text_delta message_update tool_call_start "
                  "tool_call_args_delta tool_call_args_delta tool_call_args_delta tool_call_end message_end "
                  "tool_execution_start:call_1 tool_execution_end:call_1=ok turn_end:0 turn_start:1 message_start "
                  "text_delta message_update text_delta message_update message_end turn_end:1 agent_end",
  };
}

INSTANTIATE_TEST_SUITE_P(Adapters, EndToEnd, ::testing::Values(anthropic(), openai_compatible()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessel_loop
