#pragma once
// Whole-file reads into memory.
//
//   auto text = platform::read_file(dir / "meta.json");
//   if (!text) std::string why = text.error().message();

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fd.hpp"

namespace platform {

// Why a file could not be opened or written by name.
struct FileFailure {
  enum class Kind {
    // The system's error, in `error_number`.
    System,
    // The path names something other than a regular file or a directory: a FIFO, a device, a
    // socket. Nothing was read from it or written to it.
    NotRegular,
    // Only from a rewrite in place: writing failed (`error_number`) and so did putting the old
    // content back, so the file holds neither whole.
    OldContentLost,
  };
  Kind kind = Kind::System;
  int error_number = 0;
};

// The regular file at `path` (followed through symbolic links), opened for reading. The open does
// not wait: a FIFO without a writer is refused at once, as is a device such as /dev/zero, which
// never ends; the check is made on what was opened. A directory fails with EISDIR.
std::expected<UniqueFd, FileFailure> open_regular_file(const std::filesystem::path& path);

// The whole content of an open descriptor, read to its end; the errno of a failed read otherwise.
std::expected<std::string, int> read_all(int fd);

// The whole content of the file at `path` (followed through symbolic links).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace platform
