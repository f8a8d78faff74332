/*
 * Helpers that read optional tool arguments and shape outcomes. A wrong type is reported just like
 * a missing member, so callers choose between a default and missing_string_field.
 */
#include "tessel_runtime_tools/tool_support.hpp"

namespace tessel_runtime_tools {

using platform::json::Value;

std::optional<std::string> string_argument(const Value& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer_argument(const Value& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_number_integer()) return std::nullopt;
  // Unsigned values are returned directly, since those above the signed 64-bit maximum would not
  // fit the signed read below.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const std::int64_t value = found->get<std::int64_t>();
  // Checked before the cast, which would turn -1 into 18446744073709551615.
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::unexpected<tessel_types::ToolError> missing_string_field(std::string_view key) {
  return std::unexpected(
      tessel_types::ToolError(tessel_types::ToolError::InvalidArguments{"missing string field '" + std::string(key) + "'"}));
}

tessel_types::ToolError execution_failed(const tessel_types::EnvError& error) {
  return tessel_types::ToolError::ExecutionFailed{error.to_string()};
}

// The text is moved into a single content block, so an empty text still gives one block.
tessel_types::ToolResult text_result(std::string text, Value details) {
  return tessel_types::ToolResult{{tessel_types::ContentBlock::Text{std::move(text)}}, std::move(details), false};
}

}  // namespace tessel_runtime_tools
