#pragma once
// The run's context variables: a key-value blackboard shared by the steps of a run. The engine
// keeps the live copy behind a lock of its own (`SharedWorkflowContext`); executors and step
// caches lock it only while they copy or change the variables.

#include <map>
#include <memory>
#include <string>

#include "platform/guarded.hpp"
#include "platform/json/value.hpp"

namespace tessel_runtime::workflow {

struct WorkflowContext {
  // Keys in ascending byte order.
  std::map<std::string, platform::json::Value> variables;
};

using SharedWorkflowContext = platform::Guarded<WorkflowContext>;

}  // namespace tessel_runtime::workflow
