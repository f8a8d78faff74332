/*
 * Checks that a plugin which overrides nothing but its name can go through the four registration
 * calls and leave tools, hooks, skills and templates unchanged.
 */
#include "tessel_agent/plugin.hpp"

#include <gtest/gtest.h>

namespace tessel_agent {
namespace {

class NamedOnly final : public Plugin {
 public:
  std::string_view name() const override { return "named-only"; }
};

TEST(Plugin, OneThatCarriesNothingLeavesEveryListAsItWas) {
  tessel_types::ToolList tools;
  HarnessHooks hooks;
  // Starts with one skill, because an empty list could not show a default that clears or replaces
  // what is there.
  std::vector<tessel_types::Skill> skills{tessel_types::Skill{.name = "kept"}};
  std::vector<tessel_types::PromptTemplate> templates;

  const NamedOnly plugin;
  const Plugin& installed = plugin;
  installed.register_tools(tools);
  installed.register_hooks(hooks);
  installed.register_skills(skills);
  installed.register_prompt_templates(templates);

  EXPECT_EQ(installed.name(), "named-only");
  EXPECT_TRUE(tools.empty());
  EXPECT_TRUE(hooks.before_run.empty() && hooks.before_tool_call.empty() && hooks.before_compact.empty());
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "kept");
  EXPECT_TRUE(templates.empty());
}

}  // namespace
}  // namespace tessel_agent
