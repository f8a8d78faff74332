/*
 * Turns the text of a SKILL.md file into a checked skill record, and opens a file of a skill only
 * after learning where the opened file really lies. Parsing is text work: the front matter becomes
 * a map of fields, and the record is built from that map, stopping at the first rule broken.
 * Opening works on descriptors: the directory and the file are opened first, the location of each
 * is then read back through /proc, and the two are compared. The descriptor that passed is handed
 * to the caller, and the name used to read it again holds only while that descriptor stays open.
 */
#include "tessel_agent/skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <system_error>
#include <utility>

#include "platform/utf8.hpp"
#include "tessel_types/errors.hpp"

namespace tessel_agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFence = "---";

std::string normalise_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    // Drops a carriage return only when a line feed follows directly; a lone one stays, so
    // "a\r\r\nb" becomes "a\r\nb".
    if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n') continue;
    out += text[index];
  }
  return out;
}

// The position of the line feed that opens the closing "---" line, searching from `from`; the
// line must hold the three hyphens alone.
std::optional<std::size_t> find_closing_fence(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find("\n---", from); at != std::string_view::npos; at = text.find("\n---", at + 1)) {
    const std::size_t after = at + 1 + kFence.size();
    // A line such as "----" or "--- x" is passed over and the search goes on; the end of the text
    // closes the line as well as a line feed does.
    if (after == text.size() || text[after] == '\n') return at;
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The parameter is an unsigned char because std::tolower is undefined for the negative values a
  // plain char may hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view strip_matching_quotes(std::string_view value) {
  // The length test keeps a lone quote from matching itself as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

void read_fields(std::string_view block, std::map<std::string, std::string>& fields) {
  while (true) {
    const std::size_t end = block.find('\n');
    const std::string_view line = platform::trim_whitespace(block.substr(0, end));
    if (!line.empty() && line.front() != '#') {
      // Splits at the first colon, so "description: use: x" gives the value "use: x"; a line
      // without a colon is ignored.
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string key = ascii_lower(platform::trim_whitespace(line.substr(0, colon)));
        if (!key.empty()) {
          // Trimming comes before the quotes are taken off, so spaces inside quotes survive.
          fields[std::move(key)] = std::string(strip_matching_quotes(platform::trim_whitespace(line.substr(colon + 1))));
        }
      }
    }
    // Tested after the line is handled, so a last line without a line feed is still read.
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
}

bool valid_skill_name(std::string_view name) {
  // all_of holds for an empty text, hence the separate test. Accepted characters are one byte
  // each, so the size is the character count.
  return !name.empty() && name.size() <= kMaxSkillNameLength &&
         std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::size_t count_code_points(std::string_view text) {
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx): "é", stored as C3 A9, counts
  // once.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The name of the directory holding the file, or "" when there is none to take: no parent, a
// root, a parent ending in "." or "..", or a name that is not UTF-8.
std::string holding_directory_name(const fs::path& file) {
  const fs::path parent = file.parent_path();
  fs::path last;
  for (const fs::path& component : parent) {
    if (!component.empty() && component != ".") last = component;
  }
  // A bare "SKILL.md" has no parent, so nothing is found; the empty name returned then fails
  // `valid_skill_name` in `parse_skill_file`.
  if (last.empty() || last == ".." || last.has_root_directory()) return {};
  std::string name = last.native();
  return platform::is_valid_utf8(name) ? name : std::string();
}

// The pointer is into the map, so it lasts no longer than `frontmatter`. Keys must be asked for in
// lower case, as `read_fields` stores them.
const std::string* field(const Frontmatter& frontmatter, const std::string& key) {
  const auto found = frontmatter.fields.find(key);
  return found == frontmatter.fields.end() ? nullptr : &found->second;
}

std::string io_text(std::error_code code) { return tessel_types::IoError::from_code(code).to_string(); }

// Component by component, so that /skills/ab does not count as inside /skills/a.
bool lies_within(const fs::path& path, const fs::path& base) {
  // A comparison of names alone, so both paths must already have their links resolved. Equal paths
  // count as inside.
  auto path_at = path.begin();
  for (const fs::path& component : base) {
    if (path_at == path.end() || *path_at != component) return false;
    ++path_at;
  }
  return true;
}

bool climbs_out(const fs::path& relative) {
  // Refuses even "a/../b", which would stay inside; a name like "a..b" passes, since whole
  // components are compared.
  for (const fs::path& component : relative) {
    if (component == "..") return true;
  }
  return false;
}

// Call it straight after the failed system call, before another call can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

fs::path descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the file open on `fd` lies now, as the system tracks it: what was opened, whatever its
// name has come to mean since. The system tells it through /proc, and without /proc nothing can
// be read: the text says so, rather than leave a missing file to be looked for.
std::expected<fs::path, std::string> opened_path(int fd) {
  std::error_code error;
  fs::path path = fs::read_symlink(descriptor_path(fd), error);
  if (!error) return path;
  if (::access("/proc/self/fd", F_OK) != 0) {
    return std::unexpected("/proc is not mounted, and skill_read needs it to tell where each file it opens lies (" +
                           io_text(error) + ")");
  }
  return std::unexpected(io_text(error));
}

}  // namespace

Frontmatter parse_frontmatter(std::string_view raw) {
  Frontmatter result;
  result.body = normalise_line_endings(raw);
  const std::string_view text = result.body;
  const std::size_t opening = kFence.size() + 1;
  // The fence must be the very first bytes; a blank line ahead of it makes the whole text the
  // body.
  if (!text.starts_with("---\n")) return result;
  const std::optional<std::size_t> closing = find_closing_fence(text, opening);
  if (!closing) return result;
  read_fields(text.substr(opening, *closing - opening), result.fields);
  // For "---\nname: a\n---\n\nHi" the block starts at 4 and `closing` is 11, so the fields come
  // from "name: a" and the body from position 15, "\n\nHi", which the loop below cuts to "Hi".
  std::string_view body = text.substr(*closing + 1 + kFence.size());
  while (body.starts_with('\n')) body.remove_prefix(1);
  // `body` views `result.body` itself, so it is copied into a new string before the old text is
  // replaced.
  result.body = std::string(body);
  return result;
}

std::expected<tessel_types::Skill, std::string> parse_skill_file(const fs::path& path, std::string_view text) {
  const Frontmatter frontmatter = parse_frontmatter(text);
  const std::string* given_name = field(frontmatter, "name");
  // A name that is given but empty does not fall back to the directory; it is refused below.
  std::string name = given_name ? *given_name : holding_directory_name(path);
  if (!valid_skill_name(name)) {
    return std::unexpected("invalid skill name '" + name +
                           "': must be lowercase letters/digits/hyphens, \u2264 64 chars");
  }
  const std::string* description = field(frontmatter, "description");
  if (description == nullptr || description->empty()) {
    return std::unexpected(std::string("skill 'description' is required and must not be empty"));
  }
  if (const std::size_t length = count_code_points(*description); length > kMaxSkillDescriptionLength) {
    return std::unexpected("skill description exceeds 1024 chars (" + std::to_string(length) + " chars)");
  }
  tessel_types::Skill skill;
  skill.name = std::move(name);
  skill.description = *description;
  if (const std::string* label = field(frontmatter, "label"); label != nullptr && !label->empty()) {
    skill.label = *label;
  }
  const std::string* invocation = field(frontmatter, "disable-model-invocation");
  // Only the exact value "true" counts, with or without quotes around it; "True" or "yes" leaves
  // the flag false.
  skill.disable_model_invocation = invocation != nullptr && *invocation == "true";
  // Both paths are kept unresolved, so `open_skill_resource` looks a relative one up from the
  // working directory of that moment.
  skill.source = path;
  skill.base_dir = path.parent_path();
  return skill;
}

fs::path SkillResource::reopen_path() const { return descriptor_path(file.get()); }

std::expected<SkillResource, std::string> open_skill_resource(const tessel_types::Skill& skill,
                                                              const std::optional<fs::path>& relative) {
  // The system would read such a path only up to the NUL: another file than the one named.
  if (relative && relative->native().find('\0') != std::string::npos) {
    return std::unexpected(std::string("path contains a NUL character"));
  }
  // These tests see only the spelling of the path; a link that leads outside is caught by
  // `lies_within` once the file is open.
  if (relative && (climbs_out(*relative) || relative->is_absolute() || relative->has_root_directory())) {
    return std::unexpected(std::string("path traversal or absolute path not allowed"));
  }
  const std::string unresolved = relative ? "failed to canonicalize: " : "failed to canonicalize source: ";
  const platform::UniqueFd base(::open(skill.base_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return std::unexpected(unresolved + io_text(last_error()));
  // The main file by the name the skill was loaded from; any other from the directory opened.
  platform::UniqueFd file(
      relative ? ::openat(base.get(), relative->empty() ? "." : relative->c_str(), O_PATH | O_CLOEXEC)
               : ::open(skill.source.c_str(), O_PATH | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(unresolved + io_text(last_error()));
  auto canonical = opened_path(file.get());
  if (!canonical) return std::unexpected(unresolved + canonical.error());
  auto base_canonical = opened_path(base.get());
  if (!base_canonical) return std::unexpected("failed to canonicalize base_dir: " + base_canonical.error());
  // Both sides are resolved locations, so a skill directory that is itself reached through a link
  // still matches its files. The main file is held to this too.
  if (!lies_within(*canonical, *base_canonical)) {
    return std::unexpected(std::string("resolved path escapes skill base_dir"));
  }
  struct stat status {};
  // Asks about the open descriptor rather than the name, so the type belongs to the file whose
  // location was just checked.
  if (::fstat(file.get(), &status) != 0) return std::unexpected(unresolved + io_text(last_error()));
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    return std::unexpected(
        tessel_types::EnvError(tessel_types::EnvError::Io{
                                   tessel_types::IoError::with_message("not a regular file: " + canonical->native())})
            .to_string());
  }
  return SkillResource{std::move(file), std::move(*canonical)};
}

}  // namespace tessel_agent
