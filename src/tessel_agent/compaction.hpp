#pragma once
// Compaction planning: where the uncompacted ("live") region of a path begins, where to cut it into entries to summarise and entries to keep, the file
// operations reported in the summarised entries, the plain-text rendering of entries for the
// summarising model, and the fixed texts of the summary request. Pure functions: no input or
// output, no lock, no model call. Its amounts are in the units of token_count.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "tessel_agent/token_count.hpp"
#include "tessel_agent/session/types.hpp"
#include "tessel_types/content.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_agent {

// The index of the path's last compaction's first kept entry; 0 without a compaction or when
// that entry is not on the path.
std::size_t live_region_start(const std::vector<session::SessionEntry>& entries);

enum class FileOpKind : std::uint8_t { Read, Modify };
// "Read" or "Modify".
std::string_view to_string(FileOpKind kind);

// One file access reported inside summarised entries.
struct FileOperation {
  std::string path;
  tessel_types::EntryId at_entry;
  FileOpKind kind = FileOpKind::Read;

  // {"at_entry": id text, "kind": "Read"|"Modify", "path": text}; only ever written.
  platform::json::Value to_json() const;
  friend bool operator==(const FileOperation&, const FileOperation&) = default;
};

// An object with a string "path" and a string "kind" that is, ignoring ASCII case, "read"
// (Read) or "write", "modify", "created" or "modified" (Modify); anything else gives none.
std::optional<FileOperation> parse_file_operation(const platform::json::Value& value,
                                                  const tessel_types::EntryId& at_entry);

// The token settings of compaction; only `keep_recent_tokens` plans the cut, with the two below.
struct CompactionSettings {
  std::uint64_t reserve_tokens = 0;
  std::uint64_t keep_recent_tokens = 0;
  // The units of the two amounts and of the walk: the service's count as judged.
  TokenScale scale;
  // The most the kept part may hold, so that the request after the compaction fits its window;
  // none: no bound. A plan over it keeps from a newer boundary entry, or keeps nothing.
  std::optional<std::uint64_t> max_kept_tokens;
};

// The plan of one compaction.
struct CompactionPreparation {
  // The live-region entries before the cut, oldest first.
  std::vector<session::SessionEntry> entries_to_summarize;
  // From the cut to the end of the path.
  std::vector<session::SessionEntry> kept_entries;
  std::vector<FileOperation> file_operations;
  // The previous compaction's summary text, when its summary message is a compaction summary.
  std::optional<std::string> previous_summary;
  // With no kept entries (all of the region is summarised): a fresh id, which the compaction entry
  // itself takes, so that the context rebuilt after it holds only what comes after it.
  tessel_types::EntryId first_kept_entry;
  std::uint64_t tokens_before = 0;
};

// Where the live region is cut so that the newest `keep_recent_tokens` stay, starting the kept
// part at a boundary entry (a compaction entry, or a user, branch-summary or compaction-summary
// message). None when nothing can be cut: an empty or single-entry region, a region within the
// setting, no boundary at or before the candidate, or a cut that would compact nothing new (the
// previous cut again, or one before which the region holds no message: only earlier compactions).
// With `max_kept_tokens`, a kept part larger than that moves to the oldest newer boundary entry
// within it, or, without one, the whole region is summarised and nothing kept; a region within
// both amounts is not cut.
std::optional<CompactionPreparation> compute_cut_point(const std::vector<session::SessionEntry>& entries,
                                                       const std::optional<session::CompactionEntry>& previous,
                                                       CompactionSettings settings,
                                                       std::optional<std::size_t> live_start,
                                                       std::optional<std::uint64_t> tokens_before);

// Blocks joined by "\n": text, thinking text, "[image]", "[Tool: name(compact input)]",
// "[reasoning withheld]".
std::string content_blocks_to_text(const std::vector<tessel_types::ContentBlock>& blocks);

// Messages and model changes, each under its header ("[User]", "[Assistant]", "[Tool Result]" or
// "[Tool Result (error)]", "[Branch Summary]", "[Previous Summary]", "[Custom: type]", "[Config]
// Model changed to: ..."), separated by blank lines; other entries are skipped.
std::string format_entries_as_text(const std::vector<session::SessionEntry>& entries);

extern const std::string_view kCompactionSystemPrompt;
extern const std::string_view kCompactionCheckpointFormat;

// The user prompt of the summary request: the first-summary prompt, or the update prompt when
// the plan carries a previous summary.
std::string compaction_prompt_text(const CompactionPreparation& preparation);

// The user prompt of a summary request whose whole input (the system prompt included) stays within
// `input_budget` estimated tokens. When the plan's does not, the oldest entries to summarise that
// fit, up to a boundary entry, are summarised and the rest join the kept entries (in `plan`, for
// the next compaction); when not even the entries before the first such boundary fit, their text
// is cut in its middle, and so is a previous summary that would leave the conversation less than
// half the room. None, with `plan` unchanged, when the fixed texts alone leave no room.
// With `max_left_out`, the entries left for the next compaction may add at most that many tokens
// (in `scale`) to the kept part; past it the text is cut instead.
std::optional<std::string> fit_compaction_prompt(CompactionPreparation& plan, std::uint64_t input_budget,
                                                 TokenScale scale = {},
                                                 std::optional<std::uint64_t> max_left_out = std::nullopt);

// `text` in at most `max_bytes`: its start and its end around a note of how much was cut between
// them ("[... N bytes cut ...]"), so that both the question and its outcome of an oversized entry
// stay. No character is split.
std::string cut_to(std::string_view text, std::size_t max_bytes);

// The model's answer, untrimmed, followed by the "## Files Touched" section when operations were
// gathered.
std::string compaction_summary_text(std::string_view answer, const std::vector<FileOperation>& operations);

}  // namespace tessel_agent
