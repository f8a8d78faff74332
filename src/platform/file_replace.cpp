#include "platform/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"
#include "platform/sha256.hpp"
#include "platform/uuid.hpp"

namespace platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Flushes the directory entry of a rename. Some file systems refuse fsync on a directory; the
// rename itself has happened by then, so that is not a failure.
void sync_directory(const std::filesystem::path& directory) {
  const UniqueFd entry(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (entry.get() >= 0) ::fsync(entry.get());
}

}  // namespace

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view contents,
                                                  const ReplaceOptions& options) {
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  std::uint8_t random[8];
  secure_random_bytes(random, sizeof random);
  const std::filesystem::path temporary =
      directory / ("." + path.filename().string() + "." + to_hex(std::span<const std::uint8_t>(random)) + ".tmp");

  UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(options.permissions)));
  if (file.get() < 0) return std::unexpected(last_error());
  auto written = write_all(file.get(), contents);
  if (written && ::fsync(file.get()) != 0) written = std::unexpected(last_error());
  if (file.close() != 0 && written) written = std::unexpected(last_error());
  bool replaced = false;
  if (written && !options.sync_directory_on_replace) {
    struct stat target {};
    replaced = ::lstat(path.c_str(), &target) == 0;
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(last_error());
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (!replaced) sync_directory(directory);
  return {};
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return error.message();
  }
  char buffer[256];
  const char* message = ::strerror_r(error.value(), buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace platform
