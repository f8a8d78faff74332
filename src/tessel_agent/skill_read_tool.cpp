#include "tessel_agent/skill_read_tool.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/utf8.hpp"
#include "tessel_agent/skills.hpp"

namespace tessel_agent {

using platform::json::Value;
using tessel_types::ToolError;

namespace {

std::unexpected<ToolError> failed(std::string message) {
  return std::unexpected(ToolError(ToolError::ExecutionFailed{std::move(message)}));
}

// A copy of the first skill of that name; the list is locked only while it is searched.
std::optional<tessel_types::Skill> find_skill(const SharedSkills& skills, std::string_view name) {
  return skills->with([&](const std::vector<tessel_types::Skill>& list) -> std::optional<tessel_types::Skill> {
    for (const tessel_types::Skill& skill : list) {
      if (skill.name == name) return skill;
    }
    return std::nullopt;
  });
}

const Value* string_member(const Value& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? &*found : nullptr;
}

// The error of a read through the open file's name, showing the file's own path in its place.
tessel_types::EnvError shown_at(tessel_types::EnvError error, const std::filesystem::path& reopened,
                                const std::filesystem::path& canonical) {
  std::visit(
      [&](auto& alternative) {
        if constexpr (requires { alternative.path; }) {
          if (alternative.path == reopened) alternative.path = canonical;
        }
      },
      error.value);
  return error;
}

}  // namespace

std::string_view SkillReadTool::name() const { return "skill_read"; }

std::string_view SkillReadTool::description() const {
  return "Read a file from a skill's directory. Use this to access skill sub-files referenced in skill content "
         "(e.g. references, examples, scripts).";
}

namespace {

// Never destroyed: threads may still read it while the process exits. Made as the program loads,
// not by the first call: a child forked while another thread made it would wait for ever at its
// own first call.
const Value& kParametersSchema = *new Value(Value::parse(R"({"properties":{"path":{"description":"Optional relative path within the skill directory. Omit to read the main SKILL.md file.","type":"string"},"skill_name":{"description":"Name of the skill to read from.","type":"string"}},"required":["skill_name"],"type":"object"})"));

}  // namespace

const Value& SkillReadTool::parameters_schema() const { return kParametersSchema; }

tessel_types::ToolOutcome SkillReadTool::execute(Value args, const tessel_types::ToolContext& context) const {
  const Value* skill_name = string_member(args, "skill_name");
  if (skill_name == nullptr) return failed("missing 'skill_name' parameter");
  std::optional<std::filesystem::path> relative;
  if (const Value* path = string_member(args, "path")) relative = std::filesystem::path(path->get<std::string>());

  const std::string& wanted = skill_name->get_ref<const std::string&>();
  const std::optional<tessel_types::Skill> skill = find_skill(skills_, wanted);
  if (!skill) return failed("unknown skill: " + wanted);
  auto resource = open_skill_resource(*skill, relative);
  if (!resource) return failed(std::move(resource.error()));
  // Read through the name of the open file, so the read is of the file checked.
  const std::filesystem::path reopened = resource->reopen_path();
  auto text = env_->read_text_file(reopened, context.cancel);
  if (!text) return failed(shown_at(std::move(text.error()), reopened, resource->canonical).to_string());
  return tessel_types::ToolResult{{tessel_types::ContentBlock::Text{truncate_skill_text(std::move(*text))}}, nullptr,
                                  false};
}

std::string truncate_skill_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const std::size_t cut = platform::utf8_prefix(text, max_bytes).size();
  const std::size_t omitted = text.size() - cut;
  text.resize(cut);
  text += "\n\n... (truncated, " + std::to_string(omitted) + " bytes omitted)";
  return text;
}

}  // namespace tessel_agent
