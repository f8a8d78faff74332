#pragma once
// What the built-in tools share: reading their JSON arguments the same forgiving way, building
// their one-text results, and turning an environment failure into the error the model reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_runtime_tools {

// The member `key` of an object when it is a JSON string; nothing otherwise (also when the
// arguments are not an object).
std::optional<std::string> string_argument(const platform::json::Value& args, std::string_view key);

// The member `key` when it is a JSON integer of at least 0; a negative or fractional number, or
// a value of another type, counts as not given.
std::optional<std::uint64_t> non_negative_integer_argument(const platform::json::Value& args, std::string_view key);

// The invalid-arguments failure "missing string field '{key}'".
std::unexpected<tessel_types::ToolError> missing_string_field(std::string_view key);

// The execution-failed error carrying the environment error's own text.
tessel_types::ToolError execution_failed(const tessel_types::EnvError& error);

// One text block for the model, the details for programs, and never a request to stop.
tessel_types::ToolResult text_result(std::string text, platform::json::Value details);

}  // namespace tessel_runtime_tools
