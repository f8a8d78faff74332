#pragma once
// The built-in tool "skill_read": the model names a skill (and optionally a file inside its
// directory) and receives the file's text, cut at 262144 bytes on a character boundary. The
// skills it offers are the ones the builder made visible to the model (`SharedSkills`); the list
// is shared with the harness and filled once.

#include <memory>
#include <string>
#include <string_view>

#include "tessel_agent/harness/options.hpp"
#include "tessel_types/env.hpp"
#include "tessel_types/skills.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_agent {

// Longest text the tool returns; anything after it is replaced by a note of how much was cut.
inline constexpr std::size_t kSkillReadMaxBytes = 262144;

class SkillReadTool final : public tessel_types::Tool {
 public:
  SkillReadTool(SharedSkills skills, std::shared_ptr<const tessel_types::ExecutionEnv> env)
      : skills_(std::move(skills)), env_(std::move(env)) {}

  std::string_view name() const override;
  tessel_types::ToolLevel level() const override { return tessel_types::ToolLevel::BuiltIn; }
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  // Every failure is an execution failure whose text the model reads; none ends the run.
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  SharedSkills skills_;
  std::shared_ptr<const tessel_types::ExecutionEnv> env_;
};

// `text` cut to its longest prefix of at most `max_bytes` that ends on a character boundary,
// followed by a note counting the bytes cut; unchanged when it fits.
std::string truncate_skill_text(std::string text, std::size_t max_bytes = kSkillReadMaxBytes);

}  // namespace tessel_agent
