#pragma once
// Whole-file reads into memory.
//
//   auto text = platform::read_file(dir / "meta.json");
//   if (!text) std::string why = text.error().message();

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

// The whole content of an open descriptor, read to its end; the errno of a failed read otherwise.
std::expected<std::string, int> read_all(int fd);

// The whole content of the file at `path` (followed through symbolic links).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace platform
