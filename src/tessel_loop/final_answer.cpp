#include "tessel_loop/final_answer.hpp"

#include <ranges>

namespace tessel_loop {

namespace {

const platform::json::Value& final_answer_schema() {
  // Never destroyed: threads may still read it while the process exits.
  static const platform::json::Value& schema = *new platform::json::Value{
      {"type", "object"},
      {"properties", {{"text", {{"type", "string"}, {"description", "Final answer text to show to the user."}}}}},
      {"required", platform::json::Value::array({"text"})},
      {"additionalProperties", false},
  };
  return schema;
}

// Made as the program loads, not by the first loop: a child forked while another thread made it
// would wait for ever at its own first loop.
[[maybe_unused]] const platform::json::Value& kFinalAnswerSchemaMadeAtLoad = final_answer_schema();

// The "text" member of `value` when it is an object holding a string there.
const std::string* text_member(const platform::json::Value& value) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find("text");
  if (found == value.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

BuiltinFinalAnswerTool::BuiltinFinalAnswerTool() : schema_(final_answer_schema()) {}

std::string_view BuiltinFinalAnswerTool::description() const {
  return "Use this only when ready to give the final answer to the user.";
}

tessel_types::ToolOutcome BuiltinFinalAnswerTool::execute(platform::json::Value args,
                                                          const tessel_types::ToolContext& /*context*/) const {
  const std::string* text = text_member(args);
  if (text == nullptr) return std::unexpected(tessel_types::ToolError::InvalidArguments{"missing string field 'text'"});
  return tessel_types::ToolResult{
      .content = {tessel_types::ContentBlock::Text{*text}},
      .details = {{"kind", "final_answer"}, {"text", *text}},
      .terminate = true,
  };
}

std::optional<std::string> final_answer_text_from_results(std::string_view tool_name,
                                                          std::span<const tessel_types::ContentBlock::ToolUse> calls,
                                                          std::span<const tessel_types::ToolCallOutcome> results) {
  for (const auto& call : calls | std::views::reverse) {
    if (call.name != tool_name) continue;
    for (const auto& result : results) {
      if (result.tool_use_id != call.id || !result.outcome) continue;
      if (const std::string* text = text_member(result.outcome->details)) return *text;
    }
  }
  return std::nullopt;
}

}  // namespace tessel_loop
