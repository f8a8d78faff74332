/*
 * Renders workflow variables and step records as text and puts them in front of a step's prompt.
 * join_step_prompt gathers both parts and adds the heading and separator only if at least one part
 * has text. The history summary renders records through format_step_record, which shortens long
 * values with truncate_chars before their bytes count against the budget. No state is kept between
 * calls.
 */
#include "tessel_runtime/workflow/engine/prompt_context.hpp"

#include <cstdio>

#include "platform/json/json.hpp"
#include "platform/utf8.hpp"

namespace tessel_runtime::workflow {

namespace {

// "%H:%M:%S" of the UTC time.
std::string clock_time(const platform::UtcDateTime& time) {
  const platform::CivilDateTime civil = time.civil();
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", civil.hour, civil.minute, civil.second);
  return text;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t position = 0;
  std::size_t kept = 0;
  // Steps over whole characters, so the cut never lands inside a multi-byte sequence: "héllo" with
  // a limit of 3 stops at byte 4 and gives "hél... (truncated 2 chars)".
  while (position < text.size() && kept < max_chars) {
    position += platform::decode_utf8(text, position).length;
    ++kept;
  }
  if (position == text.size()) return std::string(text);
  std::size_t cut = 0;
  for (std::size_t rest = position; rest < text.size(); ++cut) rest += platform::decode_utf8(text, rest).length;
  return std::string(text.substr(0, position)) + "... (truncated " + std::to_string(cut) + " chars)";
}

std::string format_step_record(const StepRecord& record) {
  std::string text = "- step '" + record.step_id + "' \u2192 " + platform::json::to_text(record.transition);
  if (!record.result) {
    return text + " (" + clock_time(record.started_at) + " \u2192 " + clock_time(record.ended_at) +
           ")\n  output: (no result)";
  }
  // The limit applies to the serialized text, so a shortened value may no longer parse as JSON.
  if (record.result->structured) {
    text += "\n  structured: " +
            truncate_chars(platform::json::to_text(*record.result->structured), kRecordStructuredLimit);
  }
  return text + "\n  output: " + truncate_chars(record.result->output, kRecordOutputLimit);
}

std::string format_step_history_summary(std::span<const StepRecord> records) {
  if (records.empty()) return {};
  std::vector<std::string> chosen;  // newest first
  // Added before any budget check, so the newest record stays even if it alone exceeds the budget.
  chosen.push_back(format_step_record(records.back()));
  std::size_t total = chosen.back().size() + 1;
  for (std::size_t index = records.size() - 1; index-- > 0;) {
    std::string text = format_step_record(records[index]);
    total += text.size() + 1;
    // Stops at the first record that does not fit instead of trying older, smaller ones, so the
    // kept records have no gaps. With records of 9000 bytes the total runs 9001, 18002, 27003, and
    // two are kept.
    if (total > kHistoryBudgetBytes) break;
    chosen.push_back(std::move(text));
  }
  std::string joined;
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    if (!joined.empty()) joined += '\n';
    joined += *it;
  }
  const std::size_t omitted = records.size() - chosen.size();
  if (omitted == 0) return joined;
  return "(earlier " + std::to_string(omitted) + " steps omitted)\n" + joined;
}

std::string format_context_vars(const platform::json::Value& variables) {
  std::string text;
  // A value that is not an object counts as no variables, which lets join_step_prompt return the
  // bare prompt.
  if (!variables.is_object()) return text;
  // The object keeps its keys in byte order already.
  for (const auto& [key, value] : variables.items()) {
    if (!text.empty()) text += '\n';
    text += "  " + key + ": " + platform::json::to_text(value);
  }
  return text;
}

std::string join_step_prompt(std::string_view prompt, const platform::json::Value& variables,
                             std::span<const StepRecord> records) {
  const std::string vars = format_context_vars(variables);
  const std::string history = format_step_history_summary(records);
  if (vars.empty() && history.empty()) return std::string(prompt);
  std::string context = vars;
  if (!history.empty()) {
    if (!context.empty()) context += '\n';
    context += history;
  }
  return "Context:\n" + context + "\n\n---\n\n" + std::string(prompt);
}

}  // namespace tessel_runtime::workflow
