#pragma once
// The "fs-tools" plugin: gives a harness the read, write, edit and bash tools. The read, write and
// edit tools of one plugin share its snapshot store, so a tag printed by a read is known to the
// edit; two plugins never share one. The plugin holds no environment: every tool works on the
// environment of the call's context, that is, of the harness that runs it.

#include "tessel_agent/plugin.hpp"
#include "tessel_runtime_tools/snapshot_store.hpp"

namespace tessel_runtime_tools {

class FsToolsPlugin final : public tessel_agent::Plugin {
 public:
  // Without a store the tools record no snapshots and check no tags.
  explicit FsToolsPlugin(SharedSnapshotStore store = nullptr);

  std::string_view name() const override;
  // Appends newly made read, write, edit and bash tools, in that order; only the store is shared
  // between the tools of several calls.
  void register_tools(tessel_types::ToolList& tools) const override;

 private:
  SharedSnapshotStore store_;
};

}  // namespace tessel_runtime_tools
