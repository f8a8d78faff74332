/*
 * Compares checkpoints and makes fresh task ids.
 */
#include "tessel_runtime/lifecycle/task.hpp"

#include "platform/uuid.hpp"

namespace tessel_runtime::lifecycle {

bool operator==(const Checkpoint& left, const Checkpoint& right) {
  // The payload, possibly a deep tree, comes last, so it is compared only when all else matches.
  return left.seq == right.seq && left.saved_at == right.saved_at && left.description == right.description &&
         platform::json::same(left.payload, right.payload);
}

TaskId new_task_id() { return TaskId{"task-" + platform::Uuid::v4().to_string()}; }

}  // namespace tessel_runtime::lifecycle
