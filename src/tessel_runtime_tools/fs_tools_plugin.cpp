/*
 * Builds the file tools around one store pointer, which may be null, and appends them to the
 * caller's list after whatever it already holds.
 */
#include "tessel_runtime_tools/fs_tools_plugin.hpp"

#include "tessel_runtime_tools/bash_tool.hpp"
#include "tessel_runtime_tools/edit_tool.hpp"
#include "tessel_runtime_tools/read_tool.hpp"
#include "tessel_runtime_tools/write_tool.hpp"

namespace tessel_runtime_tools {

FsToolsPlugin::FsToolsPlugin(SharedSnapshotStore store) : store_(std::move(store)) {}

std::string_view FsToolsPlugin::name() const { return "fs-tools"; }

void FsToolsPlugin::register_tools(tessel_types::ToolList& tools) const {
  tools.push_back(std::make_shared<ReadTool>(store_));
  tools.push_back(std::make_shared<WriteTool>(store_));
  tools.push_back(std::make_shared<EditTool>(store_));
  // Takes no store, so a command's file changes leave old snapshots in place; the edit compares
  // its tag with the file's current text instead.
  tools.push_back(std::make_shared<BashTool>());
}

}  // namespace tessel_runtime_tools
