#pragma once
// Replacing a file's whole contents so that a reader sees either the old file or the new one,
// never a part: the contents go to a temporary file in the same directory, which is flushed to
// disk and then renamed over the target.
//
//   if (auto written = platform::replace_file(dir / "plan.json", text); !written) {
//     return std::unexpected(StoreError::io(platform::os_error_text(written.error())));
//   }

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

struct ReplaceOptions {
  // Mode bits of the new file (the process's umask still applies).
  unsigned permissions = 0666;
  // Where the contents are written first, in the target's directory; empty: a hidden, randomly
  // named file beside the target. A file already there (left by a failed replacement) is removed
  // first.
  std::filesystem::path temporary;
};

// On failure the target is unchanged and no temporary file is left behind.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view contents,
                                                  const ReplaceOptions& options = {});

// An operating-system error as text: the system's message, then " (os error N)".
std::string os_error_text(const std::error_code& error);

}  // namespace platform
