#pragma once
// The context block an LLM step's model reads ahead of the step's prompt: the run's context
// variables, one line each, and a summary of the steps decided so far, newest kept first within
// a byte budget. Pure functions of their arguments; the model reads their texts, so wording,
// order and limits are fixed.
//
//   Context:
//     topic: "billing"
//   - step 'triage' → {"to":"review"}
//     output: looks like a refund
//
//   ---
//
//   <the step's prompt>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "tessel_runtime/workflow/step_record.hpp"

namespace tessel_runtime::workflow {

// A record's output is cut at this many characters, its structured value (as compact JSON text)
// at the second; the summary keeps whole records within the byte budget.
inline constexpr std::size_t kRecordOutputLimit = 1000;
inline constexpr std::size_t kRecordStructuredLimit = 4000;
inline constexpr std::size_t kHistoryBudgetBytes = 20000;

// The first `max_chars` characters (Unicode scalar values) of `text`, followed directly by
// "... (truncated {n} chars)" when n characters were cut off.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// "- step '{id}' → {transition}" with its structured and output lines, or, without a result, the
// record's clock times and "  output: (no result)".
std::string format_step_record(const StepRecord& record);

// The newest records that fit the budget, oldest first, after "(earlier {n} steps omitted)" when
// older ones were left out. The newest record is always shown.
std::string format_step_history_summary(std::span<const StepRecord> records);

// "  {key}: {compact JSON value}" per variable, keys in byte order; empty without variables.
std::string format_context_vars(const platform::json::Value& variables);

// The step's prompt behind the context block; the prompt unchanged when there is nothing to show.
std::string join_step_prompt(std::string_view prompt, const platform::json::Value& variables,
                             std::span<const StepRecord> records);

}  // namespace tessel_runtime::workflow
