#pragma once
// The two ways a run can end with an answer, the built-in "final_answer" tool of the tool mode,
// and how the loop finds the final-answer text among a turn's tool results.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessel_types/content.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_loop {

enum class FinalAnswerMode : std::uint8_t {
  // The model must give its final answer by calling the "final_answer" tool; a text-only answer
  // is progress, and an answer that does not stop for tool use ends the run with an error.
  Tool = 0,
  // An answer that did not stop for tool use is the final answer.
  Heuristic = 2,
};

inline constexpr FinalAnswerMode kDefaultFinalAnswerMode = FinalAnswerMode::Heuristic;

// The name the loop looks for among a turn's calls in the tool mode.
inline constexpr std::string_view kFinalAnswerToolName = "final_answer";

// The built-in final-answer tool: a framework tool named "final_answer", labelled "Final answer",
// that may share a batch. Its schema asks for one string member "text"; it is built once per
// process and shared by every instance. A call with a string "text" succeeds with that text as
// content, details {"kind":"final_answer","text":...} and terminate set; any other arguments fail
// with the invalid-arguments error "missing string field 'text'", which the model reads.
class BuiltinFinalAnswerTool final : public tessel_types::Tool {
 public:
  BuiltinFinalAnswerTool();

  std::string_view name() const override { return kFinalAnswerToolName; }
  tessel_types::ToolLevel level() const override { return tessel_types::ToolLevel::BuiltIn; }
  std::string_view label() const override { return "Final answer"; }
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override { return schema_; }
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  const platform::json::Value& schema_;
};

// The final-answer text of a turn, taken from the results' details (so an after-tool-call hook
// that patches the details changes the answer). Walks the calls from the last to the first; for a
// call named `tool_name`, the first result with its id that succeeded with a string "text" in its
// details gives the text. None when either list is empty or no call yields one.
//   calls:   the turn's tool calls in answer order
//   results: the turn's (tool call id, outcome) pairs
std::optional<std::string> final_answer_text_from_results(std::string_view tool_name,
                                                          std::span<const tessel_types::ContentBlock::ToolUse> calls,
                                                          std::span<const tessel_types::ToolCallOutcome> results);

}  // namespace tessel_loop
