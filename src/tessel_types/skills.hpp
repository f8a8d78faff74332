#pragma once
// Records that carry skills, loading diagnostics and prompt templates between the loaders, the
// harness and its before-run hooks. Parsing and scanning belong to the loaders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessel_types/errors.hpp"

namespace tessel_types {

// One loaded skill: a directory holding a SKILL.md file. Skills are told apart by `name`.
struct Skill {
  std::string name;
  std::optional<std::string> label;
  std::string description;
  // The SKILL.md file the skill was read from.
  std::filesystem::path source;
  // The skill's directory; paths the skill-read tool is given resolve inside it.
  std::filesystem::path base_dir;
  // Whether the skill is closed to invocation by the model.
  bool disable_model_invocation = false;
};

// A skill with the skills location it was loaded from, as the loader was given it.
struct SourcedSkill {
  Skill skill;
  std::string origin;
};

// One problem met while loading skills.
struct SkillDiagnostic {
  // The skills directory or the skill file concerned.
  std::string source;
  DiagnosticLevel level = DiagnosticLevel::Warn;
  std::string message;

  // `SkillDiagnostic { source: "...", level: Warn, message: "..." }`, always on one line.
  std::string debug_string() const;
};

// A prompt template of a harness; a harness keeps the first of several with one name.
struct PromptTemplate {
  std::string name;
  std::string description;
  std::string content;
  // The file the template was read from, when it came from one.
  std::filesystem::path source;
};

// The skills and templates of a harness, copied when a run starts for its before-run hooks.
struct AgentHarnessResources {
  std::vector<Skill> skills;
  std::vector<PromptTemplate> templates;
};

}  // namespace tessel_types
