#pragma once
// The checks and helpers of the shell executor: no command text reaches the shell without them.
// The command must be one allowlisted word without shell-significant characters, every argument
// is single-quoted, environment keys and values are validated, and the working directory must be
// a relative path without parent steps. Every failure is the executor's error text.
//
// Optional config members are passed as pointers: nullptr when the key is absent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "tessel_runtime/workflow/executor/executor_error.hpp"

namespace tessel_runtime::workflow::executor {

enum class TruncationStrategy : std::uint8_t { Head, Tail, HeadTail };

// "head" (also when absent), "tail" or "head_tail".
ExecutorResult<TruncationStrategy> parse_truncation_strategy(const platform::json::Value* value);

struct Truncated {
  std::string text;
  bool truncated = false;
};

// At most `max_bytes` bytes of `text`, cut only between characters. head_tail keeps a head and a
// tail around "\n... [truncated {} bytes] ...\n", or falls back to head when that marker (measured
// with the whole length) leaves no room.
Truncated truncate_utf8(std::string_view text, std::size_t max_bytes, TruncationStrategy strategy);

// Non-empty, an ASCII letter or "_" first, then ASCII letters, digits and "_".
bool is_safe_env_key(std::string_view key);

// Keys that change which program an allowlisted command runs, or load code into the shell:
// PATH, IFS, ENV, BASH_ENV, SHELLOPTS, PS4 and every key starting "LD_" (case-sensitive).
bool is_refused_env_key(std::string_view key);

// Whether the text holds NUL, a line feed or a carriage return (arguments and env values).
bool has_unsafe_control_characters(std::string_view text);

// Whether the command holds white space (Unicode), NUL or one of " $ & ' ; < > ` |.
bool has_unsafe_command_characters(std::string_view command);

// The "cwd" member: none for absent or ""; else a relative path without ".." and without a leading
// "." component, joined to `working_dir`.
ExecutorResult<std::optional<std::filesystem::path>> parse_shell_cwd(const platform::json::Value* value,
                                                                     const std::filesystem::path& working_dir);

// POSIX single quotes; a single quote inside becomes '\''.
std::string quote_shell_arg(std::string_view text);

// The command unquoted, then each argument quoted, joined by single spaces.
std::string build_shell_command(std::string_view command, const std::vector<std::string>& args);

// The "env" object as (key, value) pairs in key order.
ExecutorResult<std::vector<std::pair<std::string, std::string>>> parse_env_entries(const platform::json::Value* value);

// An optional array of strings; failures name `key`.
ExecutorResult<std::vector<std::string>> parse_string_array(const platform::json::Value* value, std::string_view key);

}  // namespace tessel_runtime::workflow::executor
