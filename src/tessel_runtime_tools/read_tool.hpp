#pragma once
// The model-facing "read" tool: lists a directory, or returns a window of a text file with
// numbered lines. With a snapshot store attached, reading a file of up to 4 MiB records its lines
// and prints their tag in a header, so that a later edit can name the version it was made
// against. A read that records nothing (raw, a larger file, a binary one) drops the file's
// earlier snapshot, so no older lines can stand for what the file holds now.

#include "tessel_runtime_tools/snapshot_store.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_runtime_tools {

class ReadTool final : public tessel_types::Tool {
 public:
  // Without a store the tool never records and never prints a header.
  explicit ReadTool(SharedSnapshotStore store = nullptr);

  std::string_view name() const override;
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  SharedSnapshotStore store_;
};

}  // namespace tessel_runtime_tools
