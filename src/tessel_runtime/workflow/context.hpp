#pragma once
// The engine keeps the run's live context variables behind a lock of their own; executors and
// step caches take it only while they copy or change the variables.

#include "platform/guarded.hpp"
#include "tessel_runtime/workflow/state.hpp"

namespace tessel_runtime::workflow {

using SharedWorkflowContext = platform::Guarded<WorkflowContext>;

}  // namespace tessel_runtime::workflow
