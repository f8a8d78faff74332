#pragma once
// What an LLM step reports of its agent's run while it lasts: the progress items made from the
// loop's events (tool calls and their executions, turn ends, message ends; nothing else).

#include <optional>

#include "tessel_runtime/workflow/engine/engine.hpp"
#include "tessel_types/events.hpp"

namespace tessel_runtime::workflow {

// The progress item of a loop event, texts copied; none for every other event.
std::optional<StepProgress> step_progress_from(const tessel_types::AgentEvent& event);

}  // namespace tessel_runtime::workflow
