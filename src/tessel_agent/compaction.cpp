#include "tessel_agent/compaction.hpp"

#include <algorithm>
#include <variant>

#include "platform/json/json.hpp"
#include "platform/overloaded.hpp"
#include "platform/utf8.hpp"

namespace tessel_agent {

using session::CompactionEntry;
using session::SessionEntry;
using session::SessionEntryPayload;
using tessel_types::AgentMessage;
using tessel_types::ContentBlock;

namespace {

std::string compact_json(const platform::json::Value& value) { return platform::json::to_text(value); }

// Only these may start the kept region, so it never begins with an assistant message or a tool
// result that would lose the turn it belongs to.
bool is_boundary(const SessionEntry& entry) {
  if (compaction_of(entry) != nullptr) return true;
  const AgentMessage* message = message_of(entry);
  if (message == nullptr) return false;
  return std::holds_alternative<tessel_types::UserMessage>(message->value) ||
         std::holds_alternative<tessel_types::BranchSummaryMessage>(message->value) ||
         std::holds_alternative<tessel_types::CompactionSummaryMessage>(message->value);
}

// Whether an entry has a part in the conversation text: compaction entries and the other records
// of the session have none.
bool has_text(const SessionEntry& entry) {
  return message_of(entry) != nullptr || std::holds_alternative<SessionEntryPayload::ModelChange>(entry.payload.value);
}

std::optional<std::size_t> index_of(const std::vector<SessionEntry>& entries, const tessel_types::EntryId& id) {
  auto found = std::ranges::find_if(entries, [&](const SessionEntry& entry) { return entry.id == id; });
  if (found == entries.end()) return std::nullopt;
  return static_cast<std::size_t>(found - entries.begin());
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// The custom data an entry reports file operations in: a custom message's or a custom entry's.
const platform::json::Value* custom_data_of(const SessionEntry& entry) {
  if (const AgentMessage* message = message_of(entry)) {
    const auto* custom = std::get_if<tessel_types::CustomMessage>(&message->value);
    return custom == nullptr ? nullptr : &custom->data;
  }
  const auto* custom = std::get_if<SessionEntryPayload::Custom>(&entry.payload.value);
  return custom == nullptr ? nullptr : &custom->data;
}

std::vector<FileOperation> file_operations_of(const std::vector<SessionEntry>& entries) {
  std::vector<FileOperation> operations;
  auto offer = [&](const platform::json::Value& value, const tessel_types::EntryId& id) {
    if (auto operation = parse_file_operation(value, id)) operations.push_back(std::move(*operation));
  };
  for (const auto& entry : entries) {
    const platform::json::Value* data = custom_data_of(entry);
    if (data == nullptr) continue;
    if (data->is_object()) {
      auto listed = data->find("file_operations");
      if (listed != data->end() && listed->is_array()) {
        for (const auto& element : *listed) offer(element, entry.id);
        continue;
      }
    }
    offer(*data, entry.id);
  }
  return operations;
}

}  // namespace

// ---- the live region and the cut

std::size_t live_region_start(const std::vector<SessionEntry>& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (const CompactionEntry* compaction = compaction_of(*entry)) {
      return index_of(entries, compaction->first_kept_entry).value_or(0);
    }
  }
  return 0;
}

std::optional<CompactionPreparation> compute_cut_point(const std::vector<SessionEntry>& entries,
                                                       const std::optional<CompactionEntry>& previous,
                                                       CompactionSettings settings,
                                                       std::optional<std::size_t> live_start,
                                                       std::optional<std::uint64_t> tokens_before) {
  if (entries.empty()) return std::nullopt;
  const std::size_t start =
      live_start.value_or(previous ? index_of(entries, previous->first_kept_entry).value_or(0) : 0);
  if (start >= entries.size()) return std::nullopt;
  const std::uint64_t keep_recent = std::min(settings.keep_recent_tokens,
                                             settings.max_kept_tokens.value_or(settings.keep_recent_tokens));
  // What the entries from each index to the end hold, in the settings' units.
  std::vector<std::uint64_t> kept_from(entries.size() + 1, 0);
  for (std::size_t index = entries.size(); index-- > start;) {
    kept_from[index] = kept_from[index + 1] + scaled_tokens_for_entry(entries[index], settings.scale);
  }

  // From the newest entry back: the candidate is just after the entry at which the kept tokens
  // first exceed the setting, and never past the newest entry.
  std::optional<std::size_t> candidate;
  for (std::size_t index = entries.size(); index-- > start;) {
    if (kept_from[index] > keep_recent && index + 1 < entries.size()) {
      candidate = index + 1;
      break;
    }
  }
  if (!candidate) return std::nullopt;

  std::optional<std::size_t> cut;
  for (std::size_t index = *candidate + 1; index-- > start;) {
    if (is_boundary(entries[index])) {
      cut = index;
      break;
    }
  }
  // A kept part too large for the window starts at the oldest newer boundary within the bound, or
  // is summarised whole: a history that cannot go on as it is must not stay as it is.
  const bool bounded = settings.max_kept_tokens.has_value();
  if (bounded && (!cut || kept_from[*cut] > *settings.max_kept_tokens)) {
    std::size_t later = cut ? *cut + 1 : *candidate;
    while (later < entries.size() && !(is_boundary(entries[later]) && kept_from[later] <= *settings.max_kept_tokens)) {
      ++later;
    }
    cut = later;
  }
  if (!cut) return std::nullopt;
  const bool keeps_nothing = *cut == entries.size();
  if (!keeps_nothing && entries[*cut].id == (previous ? previous->first_kept_entry : entries.front().id)) {
    return std::nullopt;
  }
  // Nor does a cut before which the region holds nothing to summarise, as when it starts at the
  // compaction of a prompt that failed afterwards: asking for a summary of nothing would fail
  // every prompt from then on.
  const auto summarized_end = entries.begin() + static_cast<std::ptrdiff_t>(std::max(*cut, start));
  if (std::none_of(entries.begin() + static_cast<std::ptrdiff_t>(start), summarized_end, has_text)) {
    return std::nullopt;
  }

  CompactionPreparation preparation;
  preparation.entries_to_summarize.assign(entries.begin() + static_cast<std::ptrdiff_t>(start), summarized_end);
  preparation.kept_entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(*cut), entries.end());
  preparation.file_operations = file_operations_of(preparation.entries_to_summarize);
  if (previous) {
    if (const auto* summary = std::get_if<tessel_types::CompactionSummaryMessage>(&previous->summary_message.value)) {
      preparation.previous_summary = summary->summary;
    }
  }
  preparation.first_kept_entry = keeps_nothing ? tessel_types::EntryId::generate() : entries[*cut].id;
  if (tokens_before) {
    preparation.tokens_before = *tokens_before;
  } else {
    std::uint64_t total = previous ? estimate_tokens_for_message(previous->summary_message) : 0;
    for (std::size_t index = start; index < entries.size(); ++index) total += estimate_tokens_for_entry(entries[index]);
    preparation.tokens_before = total;
  }
  return preparation;
}

// ---- file operations

std::string_view to_string(FileOpKind kind) { return kind == FileOpKind::Read ? "Read" : "Modify"; }

platform::json::Value FileOperation::to_json() const {
  return platform::json::Value{{"path", path}, {"kind", std::string(to_string(kind))}, {"at_entry", at_entry.to_string()}};
}

std::optional<FileOperation> parse_file_operation(const platform::json::Value& value,
                                                  const tessel_types::EntryId& at_entry) {
  if (!value.is_object()) return std::nullopt;
  auto path = value.find("path");
  auto kind = value.find("kind");
  if (path == value.end() || !path->is_string() || kind == value.end() || !kind->is_string()) return std::nullopt;
  const auto& word = kind->get_ref<const std::string&>();
  FileOpKind parsed;
  if (equals_ignoring_ascii_case(word, "read")) {
    parsed = FileOpKind::Read;
  } else if (equals_ignoring_ascii_case(word, "write") || equals_ignoring_ascii_case(word, "modify") ||
             equals_ignoring_ascii_case(word, "created") || equals_ignoring_ascii_case(word, "modified")) {
    parsed = FileOpKind::Modify;
  } else {
    return std::nullopt;
  }
  return FileOperation{path->get<std::string>(), at_entry, parsed};
}

// ---- text rendering

std::string content_blocks_to_text(const std::vector<ContentBlock>& blocks) {
  std::string text;
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    if (index > 0) text += '\n';
    std::visit(platform::Overloaded{
                   [&](const ContentBlock::Text& block) { text += block.text; },
                   [&](const ContentBlock::Thinking& block) { text += block.thinking; },
                   [&](const ContentBlock::Image&) { text += "[image]"; },
                   [&](const ContentBlock::ToolUse& call) {
                     text += "[Tool: " + call.name + "(" + compact_json(call.input) + ")]";
                   },
                   // Its data is no text anyone can read.
                   [&](const ContentBlock::RedactedThinking&) { text += "[reasoning withheld]"; },
               },
               blocks[index].value);
  }
  return text;
}

namespace {

// Between two entries of the conversation text.
constexpr std::string_view kEntrySeparator = "\n\n";

// An entry's part of the conversation text; none for the entries it leaves out.
std::optional<std::string> entry_text(const SessionEntry& entry) {
  if (const AgentMessage* message = message_of(entry)) {
    return std::visit(
        platform::Overloaded{
            [](const tessel_types::UserMessage& user) { return "[User]\n" + content_blocks_to_text(user.content); },
            [](const tessel_types::AssistantMessage& assistant) {
              return "[Assistant]\n" + content_blocks_to_text(assistant.content);
            },
            [](const tessel_types::ToolResultMessage& result) {
              return std::string("[Tool Result") + (result.is_error ? " (error)" : "") + "]\n" +
                     content_blocks_to_text(result.content);
            },
            [](const tessel_types::BranchSummaryMessage& summary) { return "[Branch Summary]\n" + summary.summary; },
            [](const tessel_types::CompactionSummaryMessage& summary) {
              return "[Previous Summary]\n" + summary.summary;
            },
            [](const tessel_types::CustomMessage& custom) {
              return "[Custom: " + custom.type + "]\n" + compact_json(custom.data);
            },
        },
        message->value);
  }
  if (const auto* change = std::get_if<SessionEntryPayload::ModelChange>(&entry.payload.value)) {
    return "[Config] Model changed to: " + change->to;
  }
  return std::nullopt;
}

}  // namespace

std::string format_entries_as_text(const std::vector<SessionEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    std::optional<std::string> part = entry_text(entry);
    if (!part) continue;
    if (!text.empty()) text += kEntrySeparator;
    text += *part;
  }
  return text;
}

// ---- the summary texts

const std::string_view kCompactionSystemPrompt =
    "You are a context summarization assistant. Your task is to read a conversation between a user and an AI "
    "coding assistant, then produce a structured summary that another LLM instance will use to continue the work "
    "seamlessly.\n\nBe concise but complete. Preserve:\n- What the user is trying to accomplish\n- What has been "
    "done and what remains\n- Key decisions and their rationale\n- Critical technical details (file paths, "
    "function names, error messages)\n- The immediate next steps\n";

const std::string_view kCompactionCheckpointFormat =
    "Create a structured context checkpoint summary using this format:\n\n## Goal\n[What is the user trying to "
    "accomplish?]\n\n## Progress\n### Done\n- [x] [Completed tasks]\n### In Progress\n- [ ] [Current work]\n\n## "
    "Key Decisions\n- **[Decision]**: [Brief rationale]\n\n## Next Steps\n1. [Ordered list]\n\n## Critical "
    "Context\n- [File paths, function names, error messages to preserve]\n";

namespace {

std::string prompt_text(const std::optional<std::string>& previous_summary, std::string_view conversation) {
  const std::string format(kCompactionCheckpointFormat);
  if (!previous_summary) {
    return "Here is the conversation to summarize:\n\n<conversation>\n" + std::string(conversation) +
           "\n</conversation>\n\n" + format;
  }
  return "The messages below are NEW conversation messages to incorporate into the existing summary provided in "
         "<previous-summary> tags.\n\n<previous-summary>\n" +
         *previous_summary + "\n</previous-summary>\n\nNew conversation:\n<conversation>\n" +
         std::string(conversation) +
         "\n</conversation>\n\nUpdate the summary to incorporate the new information. Preserve existing completed "
         "items, update in-progress items, add new progress.\n\n" +
         format;
}

std::string cut_note(std::size_t bytes) { return "\n\n[... " + std::to_string(bytes) + " bytes cut ...]\n\n"; }

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string cut_to(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The note for the whole text is at least as long as the note written.
  const std::size_t note = cut_note(text.size()).size();
  if (max_bytes <= note) return std::string(platform::utf8_prefix(text, max_bytes));
  const std::size_t kept = max_bytes - note;
  const std::string_view head = platform::utf8_prefix(text, kept - kept / 2);
  std::size_t tail = text.size() - kept / 2;
  while (tail < text.size() && is_utf8_continuation(text[tail])) ++tail;
  return std::string(head) + cut_note(tail - head.size()) + std::string(text.substr(tail));
}

std::string compaction_prompt_text(const CompactionPreparation& preparation) {
  return prompt_text(preparation.previous_summary, format_entries_as_text(preparation.entries_to_summarize));
}

std::optional<std::string> fit_compaction_prompt(CompactionPreparation& plan, std::uint64_t input_budget,
                                                 TokenScale scale, std::optional<std::uint64_t> max_left_out) {
  const std::uint64_t system = estimate_tokens_for_text(kCompactionSystemPrompt);
  std::string whole = compaction_prompt_text(plan);
  if (system + estimate_tokens_for_text(whole) <= input_budget) return whole;
  if (input_budget <= system) return std::nullopt;
  // A text of n bytes counts n / 4 tokens: the prompt may take this many bytes.
  const std::uint64_t prompt_bytes = (input_budget - system) * 4 + 3;
  const std::optional<std::string> no_text = plan.previous_summary ? std::optional<std::string>("") : std::nullopt;
  const std::size_t fixed = prompt_text(no_text, "").size();
  if (prompt_bytes <= fixed) return std::nullopt;
  const std::uint64_t room = prompt_bytes - fixed;

  // The conversation text of the first `count` entries to summarise, by length, and the counts
  // that end at a boundary entry (or at the plan's own cut) after something to summarise and leave
  // the kept part within its bound.
  const std::vector<SessionEntry>& entries = plan.entries_to_summarize;
  std::vector<std::uint64_t> left_out(entries.size() + 1, 0);
  for (std::size_t index = entries.size(); index-- > 0;) {
    left_out[index] = left_out[index + 1] + scaled_tokens_for_entry(entries[index], scale);
  }
  std::vector<std::pair<std::size_t, std::uint64_t>> cuts;
  std::uint64_t length = 0;
  bool any_text = false;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (auto part = entry_text(entries[index])) {
      length += (any_text ? kEntrySeparator.size() : 0) + part->size();
      any_text = true;
    }
    const std::size_t count = index + 1;
    if (any_text && (count == entries.size() || is_boundary(entries[count])) &&
        left_out[count] <= max_left_out.value_or(left_out[count])) {
      cuts.emplace_back(count, length);
    }
  }
  if (cuts.empty()) return std::nullopt;

  // The previous summary keeps what the whole conversation leaves of the room, and at least half
  // of it; the conversation has the rest.
  const std::uint64_t previous = plan.previous_summary ? plan.previous_summary->size() : 0;
  const std::uint64_t whole_text = cuts.back().second;
  const std::uint64_t previous_room =
      std::min(previous, std::max(room / 2, room > whole_text ? room - whole_text : 0));
  const std::uint64_t text_room = room - previous_room;
  if (text_room == 0) return std::nullopt;

  // The most that fits, or else the least there is, to be cut.
  auto chosen = cuts.begin();
  for (auto cut = cuts.begin(); cut != cuts.end() && cut->second <= text_room; ++cut) chosen = cut;
  if (const std::size_t count = chosen->first; count < entries.size()) {
    plan.kept_entries.insert(plan.kept_entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count),
                             entries.end());
    plan.entries_to_summarize.resize(count);
    plan.first_kept_entry = plan.kept_entries.front().id;
    plan.file_operations = file_operations_of(plan.entries_to_summarize);
  }
  std::optional<std::string> previous_text;
  if (plan.previous_summary) previous_text = cut_to(*plan.previous_summary, previous_room);
  return prompt_text(previous_text, cut_to(format_entries_as_text(plan.entries_to_summarize), text_room));
}

std::string compaction_summary_text(std::string_view answer, const std::vector<FileOperation>& operations) {
  std::string text(answer);
  if (operations.empty()) return text;
  text += "\n\n## Files Touched\n";
  for (std::size_t index = 0; index < operations.size(); ++index) {
    if (index > 0) text += '\n';
    text += "- " + std::string(to_string(operations[index].kind)) + ": " + operations[index].path;
  }
  return text;
}

}  // namespace tessel_agent
