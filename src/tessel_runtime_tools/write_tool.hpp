#pragma once
// The model-facing "write" tool: replaces a file's whole content, creating missing parent
// directories. The file no longer holds the lines of its snapshot, so the snapshot is dropped and
// no later edit can pass a tag check against the old content.

#include "tessel_runtime_tools/snapshot_store.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_runtime_tools {

class WriteTool final : public tessel_types::Tool {
 public:
  explicit WriteTool(SharedSnapshotStore store = nullptr);

  std::string_view name() const override;
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  SharedSnapshotStore store_;
};

}  // namespace tessel_runtime_tools
