#pragma once
// Compaction planning: token estimates of session entries, where the uncompacted ("live") region
// of a path begins, where to cut it into entries to summarise and entries to keep, the file
// operations reported in the summarised entries, the plain-text rendering of entries for the
// summarising model, and the fixed texts of the summary request. Pure functions: no input or
// output, no lock, no model call.
//
// One token is taken to be 4 bytes of UTF-8 text; images count 250; an assistant message whose
// usage reports output counts that output (its reasoning included: the services count it within).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "tessel_agent/session/types.hpp"
#include "tessel_types/content.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_agent {

std::uint64_t estimate_tokens_for_text(std::string_view text);
std::uint64_t estimate_tokens_for_content_blocks(const std::vector<tessel_types::ContentBlock>& blocks);
std::uint64_t estimate_tokens_for_message(const tessel_types::AgentMessage& message);
// A message entry counts its message; every other entry 0.
std::uint64_t estimate_tokens_for_entry(const session::SessionEntry& entry);
std::uint64_t estimate_tokens(const std::vector<session::SessionEntry>& entries);

// How a service counts against the estimate: `ratio` of its tokens per estimated token of text (at
// least 1, as the estimate is never judged too high). An assistant message that carries usage
// counts its output as the service counted it, unscaled. The default is the plain estimate.
struct TokenScale {
  double ratio = 1.0;

  // `tokens` estimated tokens of text as the service counts them, rounded up.
  std::uint64_t of(std::uint64_t tokens) const;
};
std::uint64_t scaled_tokens_for_message(const tessel_types::AgentMessage& message, TokenScale scale);
// A message entry counts its message; every other entry 0.
std::uint64_t scaled_tokens_for_entry(const session::SessionEntry& entry, TokenScale scale);

// The input a service reports it counted for a request (cached input counted once), when that can
// be what an answered request held: none for a count of 0 (no count) and for one above `window`
// (no answered request held more than its window).
std::optional<std::uint64_t> counted_input(const std::optional<tessel_types::TokenUsage>& usage,
                                           std::uint64_t window);

// The newest answer of `entries` whose count is credible for `window` (see counted_input: the last
// credible count stands until a newer one replaces it), and where the request it answered began:
// the last compaction before it, whose summary that request opened with, and the index of that
// compaction's first kept entry when the entries hold it before the answer. None when no answer
// reports a credible count.
struct MeasuredRequest {
  std::size_t answer = 0;
  std::uint64_t counted = 0;
  std::optional<std::size_t> compaction;
  std::optional<std::size_t> first_kept;
};
std::optional<MeasuredRequest> newest_measured_request(const std::vector<session::SessionEntry>& entries,
                                                       std::uint64_t window);

// The ratio between what the service counted as the input of the newest answer on the path that
// reports one and the estimate of that answer's request: the context the path held before it plus
// `fixed_tokens` (the estimate of the system prompt and tools). An answer whose count is no count
// (0, or more than `window`) is passed over for an older one: the last credible measure stands.
// None when no answer reports a credible count.
// `whole` is the count of that request against its whole estimate, answers included: the figure for
// a text that is no part of the conversation (a summary's instructions), as an answer's output count
// that falls short of what its text counts as input would charge the whole gap to a few short prompts.
// `fixed` is the scale of the fixed parts: `scale` unless the oldest credible answer sent over the same
// region shows the history adds less per estimated token than the one ratio (at least 64 estimated
// tokens apart), when the rest of the count is the fixed parts' (at most eight times their estimate)
// and `scale` is what the history adds.
struct MeasuredScale {
  tessel_types::EntryId answer;
  // What the service counted as that answer's input.
  std::uint64_t counted = 0;
  TokenScale scale;
  TokenScale whole;
  TokenScale fixed;
};
std::optional<MeasuredScale> measure_scale(const std::vector<session::SessionEntry>& entries,
                                           std::uint64_t fixed_tokens, std::uint64_t window);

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
