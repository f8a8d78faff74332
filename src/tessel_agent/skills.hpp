#pragma once
// Skills on disk: the front matter of a SKILL.md file, the skill record made from it, and the
// resolution of a file inside a skill's directory that the skill-read tool reads.
//
// Front matter is a block of "key: value" lines between a first line "---" and a closing line
// "---". Keys are case-blind; values are single-line texts that lose one pair of matching quotes.
//
//   auto skill = tessel_agent::parse_skill_file("skills/pdf-tools/SKILL.md", text);
//   if (!skill) report(skill.error());   // a one-line text for the loader's diagnostics

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessel_types/skills.hpp"

namespace tessel_agent {

// Skill names: 1 to 64 characters of a-z, 0-9 and "-". Descriptions: 1 to 1024 code points.
inline constexpr std::size_t kMaxSkillNameLength = 64;
inline constexpr std::size_t kMaxSkillDescriptionLength = 1024;

struct Frontmatter {
  // Lower-case keys; a key given twice keeps its last value.
  std::map<std::string, std::string> fields;
  // The text after the block, without the line feeds that open it; the whole text when the file
  // has no front matter.
  std::string body;
};

// Carriage-return line-feed pairs count as line feeds. Never fails: a text without a well-formed
// block has an empty map and the whole text as its body.
Frontmatter parse_frontmatter(std::string_view text);

// The skill described by one SKILL.md file (`path` as given, `text` its whole content), or the
// one-line reason it is not a valid skill. Reads no file.
std::expected<tessel_types::Skill, std::string> parse_skill_file(const std::filesystem::path& path,
                                                                 std::string_view text);

// The canonical path of the file the model asked for: the skill's SKILL.md when `relative` is
// absent, otherwise a relative path inside the skill directory that, after following links, must
// still lie inside it. Works on the host's file system; the text of a failure is what the model
// reads.
std::expected<std::filesystem::path, std::string> resolve_skill_resource(
    const tessel_types::Skill& skill, const std::optional<std::filesystem::path>& relative);

}  // namespace tessel_agent
