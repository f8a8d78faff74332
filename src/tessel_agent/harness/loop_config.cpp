// The loop configuration of one run.

#include <memory>
#include <vector>

#include "tessel_agent/harness/core.hpp"
#include "tessel_agent/harness/prepare_next_turn.hpp"
#include "tessel_loop/composite.hpp"

namespace tessel_agent {

namespace {

// One composite of the registered hooks of a kind, or none when none is registered.
template <typename Composite, typename Hook>
std::shared_ptr<Hook> composite_of(const std::vector<std::shared_ptr<Hook>>& hooks) {
  if (hooks.empty()) return nullptr;
  return std::make_shared<Composite>(hooks);
}

}  // namespace

tessel_loop::LoopConfig AgentHarness::build_loop_config(MessageReceiver steer, MessageReceiver follow_up,
                                                        platform::CancellationToken run_token) const {
  auto tools = std::make_shared<RunToolWrapper>(
      composite_of<tessel_loop::CompositeBeforeToolCallHook>(hooks_.before_tool_call),
      composite_of<tessel_loop::CompositeAfterToolCallHook>(hooks_.after_tool_call));

  tessel_loop::LoopConfig config;
  // One critical section reads the settings and puts the wrapped tools in place, so a list that
  // `set_tools` stores meanwhile is never overwritten by the wrapped copy of an older one.
  inner_->with([&](HarnessInner& inner) {
    HarnessState& state = inner.state;
    state.tools = tools->wrap(state.tools);
    config.tools = state.tools;
    config.retry = inner.retry;
    config.model = state.model;
    config.thinking_level = state.thinking_level;
    config.temperature = state.temperature;
    config.response_format = state.response_format;
    config.active_tools = state.active_tools;
    config.final_answer_mode = state.final_answer_mode;
    config.max_tokens = inner.max_tokens;
  });

  config.prepare_next_turn = std::make_shared<DefaultPrepareNextTurn>(
      inner_, composite_of<tessel_loop::CompositePrepareNextTurnHook>(hooks_.prepare_next_turn), std::move(tools));
  config.transform_context = composite_of<tessel_loop::CompositeTransformContextHook>(hooks_.transform_context);
  config.should_stop = composite_of<tessel_loop::CompositeShouldStopHook>(hooks_.should_stop);
  config.before_provider_request =
      composite_of<tessel_loop::CompositeBeforeProviderRequestHook>(hooks_.before_provider_request);
  config.after_provider_response =
      composite_of<tessel_loop::CompositeAfterProviderResponseHook>(hooks_.after_provider_response);
  config.stream_options = stream_options_;
  config.env = env_;
  config.convert_to_llm = converter_;
  config.cancel_token = std::move(run_token);
  config.steer_queue.emplace(std::move(steer));
  config.follow_up_queue.emplace(std::move(follow_up));
  config.sequential_tools = false;
  return config;
}

}  // namespace tessel_agent
