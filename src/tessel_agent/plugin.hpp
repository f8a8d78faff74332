#pragma once
// A plugin: a named bundle of tools, hooks, skills and prompt templates that a harness under
// construction takes in. Installing it hands it the builder's lists, in the order tools, hooks,
// skills, templates; it appends what it carries and keeps nothing of the builder, so one plugin
// may be installed into any number of builders. Nothing is deduplicated here: a tool name given
// twice fails the build's name check.

#include <string_view>
#include <vector>

#include "tessel_agent/harness_hooks.hpp"
#include "tessel_types/skills.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_agent {

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;
  // Each appends to the list it is given; a plugin that carries nothing of a kind leaves it be.
  virtual void register_tools(tessel_types::ToolList& /*tools*/) const {}
  virtual void register_hooks(HarnessHooks& /*hooks*/) const {}
  virtual void register_skills(std::vector<tessel_types::Skill>& /*skills*/) const {}
  virtual void register_prompt_templates(std::vector<tessel_types::PromptTemplate>& /*templates*/) const {}
};

}  // namespace tessel_agent
