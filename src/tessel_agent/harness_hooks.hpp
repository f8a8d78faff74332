#pragma once
// The hooks of one harness: one ordered list per hook kind, in a fixed order of kinds. Builders
// and plugins append; each list keeps registration order, which is the order the hooks run in.

#include <memory>
#include <vector>

#include "tessel_types/hooks.hpp"

namespace tessel_agent {

struct HarnessHooks {
  std::vector<std::shared_ptr<tessel_types::BeforeRunHook>> before_run;
  std::vector<std::shared_ptr<tessel_types::BeforeTurnHook>> before_turn;
  std::vector<std::shared_ptr<tessel_types::AfterTurnHook>> after_turn;
  std::vector<std::shared_ptr<tessel_types::BeforeToolCallHook>> before_tool_call;
  std::vector<std::shared_ptr<tessel_types::AfterToolCallHook>> after_tool_call;
  std::vector<std::shared_ptr<tessel_types::TransformContextHook>> transform_context;
  std::vector<std::shared_ptr<tessel_types::PrepareNextTurnHook>> prepare_next_turn;
  std::vector<std::shared_ptr<tessel_types::ShouldStopHook>> should_stop;
  std::vector<std::shared_ptr<tessel_types::BeforeProviderRequestHook>> before_provider_request;
  std::vector<std::shared_ptr<tessel_types::AfterProviderResponseHook>> after_provider_response;
  std::vector<std::shared_ptr<tessel_types::BeforeCompactHook>> before_compact;
};

}  // namespace tessel_agent
