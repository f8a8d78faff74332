#pragma once
// The checks and helpers of the shell executor: no command text reaches the shell without them.
// The command must be one allowlisted word without shell-significant characters, every argument
// is single-quoted, environment keys and values are validated, and the working directory must be
// a relative path without parent steps whose real path stays below the working directory's.
// Every failure is the executor's error text.
//
// Optional config members are passed as pointers: nullptr when the key is absent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/json/value.hpp"
#include "tessel_types/env.hpp"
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

// `text` as the environment returned it, with the environment's cut of it and the bytes written
// behind it where invalid UTF-8 was replaced (`written`): the cut's kept bytes are what the
// strategy cuts (the environment's own note after them is left out), and
// "\n[output truncated: {} more bytes were dropped]" follows, counting every byte of the output
// past the last one shown (so for tail and head_tail those the environment dropped). The note is
// there whenever it fits in `max_bytes`, the kept bytes cut to the room it leaves; only a
// `max_bytes` smaller than the note (as it reads with nothing shown before it) leaves it out, the
// kept bytes then cut to `max_bytes`, and the flag alone tells of the cut. Without a cut, as
// `truncate_utf8`. The note and a head_tail marker count bytes of the output as written, not
// those of the replacement characters shown for invalid ones.
Truncated truncate_output(std::string_view text, const std::optional<tessel_types::OutputCut>& cut,
                          const std::optional<std::string>& written, std::size_t max_bytes,
                          TruncationStrategy strategy);

// Non-empty, an ASCII letter or "_" first, then ASCII letters, digits and "_".
bool is_safe_env_key(std::string_view key);

// Keys that change which program an allowlisted command runs, load code into it or into the shell,
// or set the shell's options at start: PATH, IFS, ENV, BASH_ENV, SHELLOPTS, BASHOPTS, PS4,
// GCONV_PATH (the C library loads character-set converters from it) and every key starting "LD_"
// (case-sensitive).
bool is_refused_env_key(std::string_view key);

// Whether the text holds NUL, a line feed or a carriage return (arguments and env values).
bool has_unsafe_control_characters(std::string_view text);

// Whether the command holds white space (Unicode), NUL or one of " $ & ' ; < > ` |.
bool has_unsafe_command_characters(std::string_view command);

// Where a command is to run: the path, and the directory it named when it was checked, held open.
struct ShellCwd {
  std::filesystem::path path;
  // None where the path holds NUL (for the environment to refuse) or could not be opened.
  platform::UniqueFd directory;
  // Why the path could not be opened (a missing directory, a dangling link) or where it leads could
  // not be told (a directory that may not be searched): the command cannot start there, and does
  // not start by the path either, which may name another place by then.
  std::error_code unopened;
};

// The "cwd" member: none for absent or ""; else a relative path without ".." and without a leading
// "." component, joined to `working_dir`. The directory that path leads to is opened and refused
// unless it is `working_dir` (as the path leads there now) or lies below it (a link may lead
// outside); the command then runs in that very directory, held open, whatever the path names by
// then (a link swapped in meanwhile).
ExecutorResult<std::optional<ShellCwd>> parse_shell_cwd(const platform::json::Value* value,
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
