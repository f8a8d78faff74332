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

#include "platform/fd.hpp"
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

// A file of a skill, opened once: what the skill-read tool checked is what it reads.
struct SkillResource {
  // Opened for no operation (O_PATH): a device or a FIFO is not opened for reading by it. The
  // file is read again through `reopen_path`, which names this open file and no path.
  platform::UniqueFd file;
  // Where the opened file lies, links followed.
  std::filesystem::path canonical;

  std::filesystem::path reopen_path() const;
};

// The file the model asked for: the skill's SKILL.md when `relative` is absent, otherwise a
// relative path inside the skill directory. Either is opened once (the directory first, the path
// then looked up from it) and what was opened must lie inside the skill directory after following
// links, and be a regular file or a directory (a directory fails in the read). A link swapped in
// between the check and the read is never followed, since nothing is looked up by name after the
// check. Works on the host's file system; the text of a failure is what the model reads.
std::expected<SkillResource, std::string> open_skill_resource(const tessel_types::Skill& skill,
                                                              const std::optional<std::filesystem::path>& relative);

}  // namespace tessel_agent
