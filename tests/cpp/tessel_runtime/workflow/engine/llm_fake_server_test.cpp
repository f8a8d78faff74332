// A workflow whose structured LLM step talks to the fake LLM server through the OpenAI-compatible
// adapter over loopback HTTP, and whose answer an "eq" edge routes into a JSON transform step.

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "support/fake_llm.hpp"
#include "tessel_runtime/workflow/engine/llm_fixture.hpp"
#include "tessel_runtime/workflow/engine/structured_output.hpp"
#include "vantor/openai/client.hpp"

namespace {

using namespace tessel_runtime::workflow;
using namespace tessel_runtime::workflow::testing_support;

// Both edges test the same pointer in the structured answer of check, so {"ok": true} leads to
// report and {"ok": false} to alarm. The report step then copies /ok under a new key: {"ok": true}
// becomes {"passed": true}, the final message expected below.
constexpr const char* kWorkflow = R"({
  "steps": [
    {"kind": "llm", "id": "check", "name": "Check", "prompt": "Is the build green?", "allowed_tools": [],
     "structured": true},
    {"kind": "executor", "id": "report", "name": "Report", "executor_name": "json_transform",
     "config": {"source": "prev_result.structured", "fields": {"passed": "/ok"}}},
    {"kind": "executor", "id": "alarm", "name": "Alarm", "executor_name": "json_transform",
     "config": {"input": "alarm"}}
  ],
  "edges": [
    {"from": "check", "to": "report", "condition": {"op": "eq", "pointer": "/ok", "value": true}},
    {"from": "check", "to": "alarm", "condition": {"op": "eq", "pointer": "/ok", "value": false}}
  ],
  "entry_step": "check"
})";

TEST(LlmStepOverHttp, AStructuredAnswerIsRoutedByItsConditionIntoTheTransform) {
  fake_llm::Server server;
  // The answer is wrapped in a Markdown fence so that the parsed value and the raw text can be
  // told apart: structured holds the bare object, while output keeps the fence.
  server.enqueue({{"builder", "openai_text"}, {"args", {"```json\n{\"ok\": true}\n```"}}});
  LlmKit kit;
  WorkflowEngineConfig config = kit.config();
  config.model = "gpt-test";
  // Takes the place of the kit's scripted provider; the session factory and the scratch directory
  // stay those of the kit.
  config.provider = vantor::openai::OpenAIProviderBuilder("sk-test").base_url(server.url()).build();
  auto workflow = platform::json::from_text<Workflow>(kWorkflow);
  ASSERT_TRUE(workflow.has_value()) << workflow.error().message();
  auto created = WorkflowEngine::create(std::move(*workflow), config, std::make_shared<ScriptedJudge>(
                                                                          std::vector<Transition>{}, true));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto engine = std::make_shared<WorkflowEngine>(std::move(*created));

  auto ran = engine->run();

  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_EQ(ran->final_message, "{\"passed\":true}");
  const WorkflowState state = engine->copy_state().state;
  ASSERT_EQ(state.step_history.size(), 2u);
  const StepResult& check = *state.step_history[0].result;
  EXPECT_EQ(check.structured_status, StructuredStatus::Ok);
  EXPECT_EQ(check.structured, (platform::json::Value{{"ok", true}}));
  EXPECT_EQ(check.output, "```json\n{\"ok\": true}\n```");
  EXPECT_EQ(state.step_history[1].step_id, "report");

  const auto requests = server.requests();
  // One request for two steps: report is an executor step and asks no model.
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  // The JSON shape is asked for by the system message checked below, not by the API's own
  // response_format field.
  EXPECT_FALSE(body.contains("response_format"));
  ASSERT_FALSE(body["messages"].empty());
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kStructuredOutputInstruction));
  // With no variables set and no earlier records there is no context block, so the prompt arrives
  // bare.
  EXPECT_EQ(body["messages"].back()["content"], "Is the build green?");
}

}  // namespace
