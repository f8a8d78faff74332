/*
 * Reads descriptors to their end into strings and opens regular files without waiting on special
 * ones. Failures carry the errno value, taken before the owning descriptor is closed on return.
 */
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.hpp"

namespace platform {

std::expected<std::string, int> read_all(int fd) {
  std::string content;
  struct stat status {};
  // The size only reserves memory; the loop reads until end of file, so a file that grows or
  // reports size 0 is still read in full.
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    content.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      content.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

std::expected<UniqueFd, FileFailure> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before its type could
  // be checked.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(FileFailure{FileFailure::Kind::System, errno});
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(FileFailure{FileFailure::Kind::System, errno});
  // A directory can be opened read-only, so it is refused here with the error a read would give.
  if (S_ISDIR(status.st_mode)) return std::unexpected(FileFailure{FileFailure::Kind::System, EISDIR});
  if (!S_ISREG(status.st_mode)) return std::unexpected(FileFailure{FileFailure::Kind::NotRegular, 0});
  // Reads of a regular file never wait; the flag goes all the same, so the descriptor reads as any
  // other would.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(FileFailure{FileFailure::Kind::System, errno});
  }
  return file;
}

// Unlike `open_regular_file`, this doesn't check the type, so opening a FIFO may wait for a
// writer.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto content = read_all(file.get());
  if (!content) return std::unexpected(std::error_code(content.error(), std::system_category()));
  return std::move(*content);
}

}  // namespace platform
