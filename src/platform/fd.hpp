#pragma once
// Owning file descriptors and whole writes to them.
//
//   platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
//   if (file.get() < 0) return fail(errno);
//   if (auto written = platform::write_all(file.get(), line); !written) return fail(written.error());
//   if (file.close() != 0) return fail(errno);  // a close that loses buffered data is an error too

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// Closes its descriptor (when it holds one, >= 0) when it goes; `close` closes it earlier and
// reports the result.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // 0, or -1 with errno set, as close(2).
  int close();
  void reset();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after short writes and interruptions.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Why `append_whole` failed: the error, and where the part of the bytes that stayed in the file
// begins when the file could not be cut back either.
struct AppendError {
  std::error_code error;
  std::optional<off_t> left_from;
};

// Appends `bytes` to a file opened with O_APPEND, all of them or none: a write that fails part-way
// (a full disk, a file-size limit) is undone by cutting the file back to the size it had before,
// so no part of a record stays behind for a reader, or the next append, to meet. The caller sees
// to it that nothing else appends to the file meanwhile.
std::expected<void, AppendError> append_whole(int fd, std::string_view bytes);

}  // namespace platform
