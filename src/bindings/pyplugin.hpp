#pragma once
// Plugins, execution environments and skills from Python: `create_plugin`, `create_fs_tools_plugin`,
// `create_os_env`, `load_skills`, and the opaque classes `Plugin`, `ExecutionEnv` and `Skill`
// that carry them to `HarnessBuilder.plugin`, `env`, `skill` and `skills`.

#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/held_refs.hpp"
#include "tessel_agent/plugin.hpp"
#include "tessel_types/env.hpp"
#include "tessel_types/skills.hpp"

namespace bindings {

// Backs `korvo.Plugin`.
struct PyPluginWrapper {
  std::shared_ptr<const tessel_agent::Plugin> plugin;
  HeldRefs held{};  // the handles of the tools and hooks of a plugin made by create_plugin
  bool sole_holder() const { return plugin.use_count() == 1; }
};

// The plugin for a new holder whose references `held` records: one made by create_plugin gives
// a copy with handles of its own (hand_over_again), any other is shared as it is. Needs the
// interpreter lock.
std::shared_ptr<const tessel_agent::Plugin> plugin_for_holder(const PyPluginWrapper& plugin, HeldRefs& held);

// Backs `korvo.ExecutionEnv`.
struct PyEnvWrapper {
  std::shared_ptr<const tessel_types::ExecutionEnv> env;
};

// Backs `korvo.Skill`.
struct PySkill {
  tessel_types::Skill skill;
};

// Adds skills to a builder through HarnessBuilder::install: one skill ("korvo-single-skill") or
// several in order ("korvo-multi-skill").
class SkillsPlugin final : public tessel_agent::Plugin {
 public:
  SkillsPlugin(const char* name, std::vector<tessel_types::Skill> skills) : name_(name), skills_(std::move(skills)) {}
  std::string_view name() const override { return name_; }
  void register_skills(std::vector<tessel_types::Skill>& skills) const override {
    skills.reserve(skills.size() + skills_.size());
    skills.insert(skills.end(), skills_.begin(), skills_.end());
  }

 private:
  const char* name_;
  std::vector<tessel_types::Skill> skills_;
};

pybind11::object make_plugin_class(pybind11::module_& module);
pybind11::object make_create_plugin(pybind11::module_& module);
pybind11::object make_create_fs_tools_plugin(pybind11::module_& module);
pybind11::object make_execution_env_class(pybind11::module_& module);
pybind11::object make_create_os_env(pybind11::module_& module);
pybind11::object make_skill_class(pybind11::module_& module);
pybind11::object make_load_skills(pybind11::module_& module);

}  // namespace bindings
