/*
 * Checks that FsToolsPlugin adds its four tools to a list in a fixed order and that they work on
 * the store given to the plugin. Registering appends and creates new tool objects, so several
 * lists can come from one plugin while still sharing its snapshots. The tests reach tools by
 * position, which ties them to the order read, write, edit, bash.
 */
#include "tessel_runtime_tools/fs_tools_plugin.hpp"

#include <gtest/gtest.h>

#include "tessel_runtime_tools/tool_call.hpp"

namespace tessel_runtime_tools {
namespace {

using platform::json::Value;

// Copies each name into a string, so the result does not depend on the tools staying alive.
std::vector<std::string> names_of(const tessel_types::ToolList& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.emplace_back(tool->name());
  return names;
}

// A minimal tool placed in the list first, to show that registration keeps existing entries and
// their position.
class Earlier final : public tessel_types::Tool {
 public:
  std::string_view name() const override { return "earlier"; }
  std::string_view description() const override { return "registered before the plugin"; }
  const Value& parameters_schema() const override {
    // Static because the method returns a reference, which must outlive the call.
    static const Value schema = Value::object();
    return schema;
  }
  tessel_types::ToolOutcome execute(Value, const tessel_types::ToolContext&) const override {
    return tessel_types::ToolResult{};
  }
};

TEST(FsToolsPlugin, AppendsReadWriteEditAndBashAfterWhatWasThere) {
  const FsToolsPlugin plugin(std::make_shared<FileSnapshotStore>());
  EXPECT_EQ(plugin.name(), "fs-tools");

  tessel_types::ToolList tools{std::make_shared<Earlier>()};
  tessel_agent::HarnessHooks hooks;
  std::vector<tessel_types::Skill> skills;
  std::vector<tessel_types::PromptTemplate> templates;
  plugin.register_tools(tools);
  plugin.register_hooks(hooks);
  plugin.register_skills(skills);
  plugin.register_prompt_templates(templates);
  EXPECT_EQ(names_of(tools), (std::vector<std::string>{"earlier", "read", "write", "edit", "bash"}));
  EXPECT_TRUE(skills.empty() && templates.empty() && hooks.before_tool_call.empty());

  // Every registration makes new tools; a second one gives a name conflict for the build to find.
  plugin.register_tools(tools);
  // One earlier tool plus two rounds of four gives nine. Index 1 is the first "read" and index 5
  // the second, so the next check compares the same tool from both rounds.
  EXPECT_EQ(tools.size(), 9u);
  EXPECT_NE(tools[1], tools[5]);
  EXPECT_EQ(tessel_types::check_tool_name_conflicts(tools).error(), "duplicate tool name: 'read' (level User vs User)");
}

class FsToolsPluginLocal : public LocalToolTest {};

// These lists start empty, so index 0 is read, 1 is write and 2 is edit.
TEST_F(FsToolsPluginLocal, ToolsOfOnePluginShareItsStoreAndNoOther) {
  tessel_runtime_sandbox_os::write_file(dir.path() / "f.txt", "a\nb\n");
  const std::string path = path_of("f.txt");
  auto other_store = std::make_shared<FileSnapshotStore>();
  tessel_types::ToolList first;
  tessel_types::ToolList second;
  tessel_types::ToolList other;
  FsToolsPlugin plugin(store);
  plugin.register_tools(first);
  plugin.register_tools(second);
  FsToolsPlugin(other_store).register_tools(other);

  // A read by one set of tools is known to the edit of another set made by the same plugin.
  auto read = first[0]->execute(Value{{"path", "f.txt"}}, context_for(env));
  const Value tag = read->details["tag"];
  EXPECT_EQ(store->lookup(path)->tag, tag.get<std::string>());
  EXPECT_FALSE(other_store->lookup(path));
  ASSERT_TRUE(second[2]->execute(Value{{"path", "f.txt"}, {"tag", tag}, {"operations", Value::array()}}, context_for(env)));
  // The other plugin's edit records its result in its own store only. That is why the write below,
  // made through the first plugin, clears one snapshot and leaves the other in place.
  ASSERT_TRUE(other[2]->execute(Value{{"path", "f.txt"}, {"operations", Value::array()}}, context_for(env)));
  EXPECT_TRUE(store->lookup(path));
  ASSERT_TRUE(second[1]->execute(Value{{"path", "f.txt"}, {"content", "new\n"}}, context_for(env)));
  EXPECT_FALSE(store->lookup(path));
  EXPECT_TRUE(other_store->lookup(path));
}

TEST(FsToolsPlugin, WithoutARealEnvironmentEveryToolReportsIt) {
  tessel_types::ToolList tools;
  FsToolsPlugin(std::make_shared<FileSnapshotStore>()).register_tools(tools);
  // Valid arguments for each tool, in registration order. They must pass the argument checks, or
  // the call would fail with a different message before it reached the environment.
  const std::vector<Value> args{Value{{"path", "a.txt"}}, Value{{"path", "a.txt"}, {"content", "x"}},
                                Value{{"path", "a.txt"}, {"operations", Value::array()}}, Value{{"command", "ls"}}};
  for (std::size_t index = 0; index < tools.size(); ++index) {
    auto outcome = tools[index]->execute(args[index], context_for(std::make_shared<tessel_types::UnsupportedEnv>()));
    EXPECT_EQ(outcome_text(outcome), "tool execution failed: other: execution environment is not available")
        << tools[index]->name();
  }
}

}  // namespace
}  // namespace tessel_runtime_tools
