#pragma once
// Shared pieces of the harness tests: a harness over a scripted provider, and a reader of the
// events a subscriber has received so far.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel_agent/harness/core.hpp"
#include "tessel_loop/scripted_provider.hpp"
#include "tessel_types/env.hpp"

namespace harness_test {

using tessel_agent::AgentHarness;
using tessel_agent::AgentHarnessEvent;
using tessel_agent::AgentHarnessOptions;
using tessel_loop::testing::ScriptedProvider;
using tessel_types::HarnessPhase;

inline std::shared_ptr<AgentHarness> make_harness(AgentHarnessOptions options = AgentHarnessOptions("test-model"),
                                                  std::shared_ptr<ScriptedProvider> provider = nullptr) {
  if (!provider) provider = std::make_shared<ScriptedProvider>();
  return AgentHarness::new_in_memory(std::move(provider), std::make_shared<tessel_types::UnsupportedEnv>(),
                                     std::move(options));
}

// The tags of the events the receiver holds now, with a phase change written
// "phase_change:Idle>Turning" and a savepoint "savepoint:2"; a lag is "lagged:N".
inline std::vector<std::string> drain_tags(tessel_agent::HarnessEventReceiver& events) {
  std::vector<std::string> tags;
  for (;;) {
    auto received = events.try_recv();
    if (!received) {
      if (received.error().error != platform::RecvError::Lagged) return tags;
      tags.push_back("lagged:" + std::to_string(received.error().lost));
      continue;
    }
    const AgentHarnessEvent& event = **received;
    std::string tag(event.tag());
    if (const auto* change = std::get_if<AgentHarnessEvent::PhaseChange>(&event.value)) {
      tag += ":" + std::string(tessel_types::debug_name(change->from)) + ">" +
             std::string(tessel_types::debug_name(change->to));
    } else if (const auto* savepoint = std::get_if<AgentHarnessEvent::Savepoint>(&event.value)) {
      tag += ":" + std::to_string(savepoint->entries_flushed);
    }
    tags.push_back(std::move(tag));
  }
}

}  // namespace harness_test
