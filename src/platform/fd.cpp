/*
 * Closes owned descriptors at most once and writes whole buffers, with `append_whole` using
 * `write_all` and rolling back to the earlier size on failure.
 */
#include "platform/fd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// The member becomes -1 before the call, so the destructor won't close the number again, even when
// this close reports an error.
int UniqueFd::close() { return ::close(std::exchange(fd_, -1)); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // After writing 3 of 10 bytes, the next pass starts at the fourth.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, AppendError> append_whole(int fd, std::string_view bytes) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(AppendError{std::error_code(errno, std::system_category()), {}});
  auto written = write_all(fd, bytes);
  if (written) return {};
  int cut = 0;
  do {
    cut = ::ftruncate(fd, before.st_size);
  } while (cut != 0 && errno == EINTR);
  // The old size marks where leftover bytes would begin.
  if (cut != 0) return std::unexpected(AppendError{written.error(), before.st_size});
  return std::unexpected(AppendError{written.error(), {}});
}

}  // namespace platform
