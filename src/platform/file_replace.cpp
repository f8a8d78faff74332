#include "platform/file_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/changes_under_way.hpp"
#include "platform/fd.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_read.hpp"
#include "platform/fork.hpp"
#include "platform/sha256.hpp"
#include "platform/uuid.hpp"

namespace platform {
namespace {

constexpr std::size_t kRandomBytes = 8;
constexpr std::string_view kTemporarySuffix = ".tmp";
// The first names a writer tries are numbered, the same for every writer of one file, so that a
// sweep looks up exactly those instead of listing the directory, whatever else it holds. A writer
// that finds them all taken (that many writers of one file at once, in other processes) takes a
// random one, which a sweep that lists the directory finds.
constexpr int kNumberedNames = 8;
// A temporary file found unlinked once its writer held it was taken by a sweep in between; the
// writer starts again under a new name, a few times at most.
constexpr int kNameAttempts = kNumberedNames + 4;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::filesystem::path directory_of(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  return directory.empty() ? std::filesystem::path(".") : directory;
}

// Flushes the directory entry of a rename. Some file systems refuse fsync on a directory; the
// rename itself has happened by then, so that is not a failure.
void sync_directory(const std::filesystem::path& directory) {
  const UniqueFd entry(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (entry.get() >= 0) ::fsync(entry.get());
}

std::string temporary_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + "."; }

// Whether `name` is one of the temporary names replace_file gives beside `path`: the prefix, the
// random bytes in lowercase hex, the suffix.
bool is_temporary_of(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 2 * kRandomBytes + kTemporarySuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return false;
  for (char c : name.substr(prefix.size(), 2 * kRandomBytes)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The `attempt`th name a writer of `path` tries: the numbered ones first, then random ones.
std::filesystem::path temporary_name(const std::filesystem::path& directory, const std::filesystem::path& path,
                                     int attempt) {
  std::uint8_t bytes[kRandomBytes] = {};
  if (attempt < kNumberedNames) {
    bytes[kRandomBytes - 1] = static_cast<std::uint8_t>(attempt);
  } else {
    secure_random_bytes(bytes, sizeof bytes);
  }
  return directory / (temporary_prefix(path) + to_hex(std::span<const std::uint8_t>(bytes)) + std::string(kTemporarySuffix));
}

// A temporary file made unnamed, locked, and only then given its name, so no sweep ever finds it
// unlocked. Nothing where the file system cannot make unnamed files or /proc is not mounted. Its
// descriptor is one that no forked child keeps, as it holds the lock that tells its writer lives.
std::optional<std::pair<ForkLocalFd, std::filesystem::path>> create_locked_before_named(
    const std::filesystem::path& directory, const std::filesystem::path& path, unsigned permissions) {
  auto opened = ForkLocalFd::open(directory, O_TMPFILE | O_WRONLY, permissions);
  if (!opened) return std::nullopt;
  ForkLocalFd file = std::move(*opened);
  if (flock_retrying(file.get(), LOCK_EX) != 0) return std::nullopt;
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path temporary = temporary_name(directory, path, attempt);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return std::pair<ForkLocalFd, std::filesystem::path>(std::move(file), std::move(temporary));
    }
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

// A new temporary file beside `path`, locked: the lock tells a sweep that its writer lives.
std::expected<std::pair<ForkLocalFd, std::filesystem::path>, std::error_code> create_temporary(
    const std::filesystem::path& directory, const std::filesystem::path& path, unsigned permissions) {
  if (auto made = create_locked_before_named(directory, path, permissions)) return std::move(*made);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path temporary = temporary_name(directory, path, attempt);
    auto opened = ForkLocalFd::open(temporary, O_WRONLY | O_CREAT | O_EXCL, permissions);
    if (!opened) {
      if (opened.error() == std::errc::file_exists) continue;
      return std::unexpected(opened.error());
    }
    ForkLocalFd file = std::move(*opened);
    if (int failed = flock_retrying(file.get(), LOCK_EX); failed != 0) {
      ::unlink(temporary.c_str());
      return std::unexpected(std::error_code(failed, std::system_category()));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
      const std::error_code error = last_error();
      ::unlink(temporary.c_str());
      return std::unexpected(error);
    }
    // Swept between its creation and the lock: not ours to write through any more.
    if (info.st_nlink > 0) return std::pair<ForkLocalFd, std::filesystem::path>(std::move(file), std::move(temporary));
  }
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Writes `contents` to a new temporary file beside `path`, has `prepare` give it its attributes,
// flushes it and renames it over `path`. On failure the temporary file is gone and `path` is as
// it was.
template <typename Prepare>
std::expected<void, std::error_code> publish(const std::filesystem::path& path, std::string_view contents,
                                             const ReplaceOptions& options, Prepare&& prepare) {
  const std::filesystem::path directory = directory_of(path);
  auto created = create_temporary(directory, path, options.permissions);
  if (!created) return std::unexpected(created.error());
  auto& [file, temporary] = *created;
  // Named to an exit that may stop waiting for this write, which then removes it.
  TemporaryOfChange named(temporary);
  auto written = prepare(file.get());
  if (written) written = write_all(file.get(), contents);
  if (written && ::fsync(file.get()) != 0) written = std::unexpected(last_error());
  bool replaced = false;
  if (written && !options.sync_directory_on_replace) {
    struct stat target {};
    replaced = ::lstat(path.c_str(), &target) == 0;
  }
  // Renamed while still locked, so no sweep takes it between the flush and the rename. The flush
  // has reported any failure to write; closing afterwards has nothing left to lose.
  if (written && !named.unless_swept([&] { return ::rename(temporary.c_str(), path.c_str()) == 0; })) {
    written = std::unexpected(last_error());
  }
  if (!written) {
    named.unless_swept([&] { return ::unlink(temporary.c_str()) == 0; });
    return written;
  }
  file.close();
  if (!replaced) sync_directory(directory);
  return {};
}

FileFailure system_failure(int error_number) { return FileFailure{FileFailure::Kind::System, error_number}; }
FileFailure system_failure(std::error_code error) { return system_failure(error.value()); }

// The deepest chain of symbolic links followed, as the system's own limit.
constexpr int kMaxLinks = 40;

// Where a write to `path` lands: `path` itself, or, while it names a symbolic link, where the
// link leads, whether or not anything is there.
std::expected<std::filesystem::path, std::error_code> follow_links(std::filesystem::path path) {
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(last_error());
    // Changed since it was looked at: look again.
    if (static_cast<std::size_t>(length) == target.size()) continue;
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path link(target);
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::unexpected(std::error_code(ELOOP, std::system_category()));
}

bool exceeds_file_size_limit(std::size_t size) {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur;
}

// The failures of a replacement that writing in place may not meet: no right to make or rename a
// file in the directory, or to give the owner; no room for a second copy; a name too long to have
// a temporary name made from it.
bool in_place_may_succeed(int error_number) {
  return error_number == EACCES || error_number == EPERM || error_number == ENOSPC || error_number == EDQUOT ||
         error_number == ENAMETOOLONG;
}

// A new file made under its own name, for where no temporary name can be made beside it; removed
// again when its content cannot be written whole.
std::expected<void, std::error_code> create_in_place(const std::filesystem::path& path, std::string_view contents) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(last_error());
  auto written = write_all(file.get(), contents);
  if (written && ::fsync(file.get()) != 0) written = std::unexpected(last_error());
  if (!written) ::unlink(path.c_str());
  return written;
}

std::expected<void, std::error_code> rewrite_from_start(int fd, std::string_view contents) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(last_error());
  if (auto written = write_all(fd, contents); !written) return written;
  int cut = 0;
  do {
    cut = ::ftruncate(fd, static_cast<off_t>(contents.size()));
  } while (cut != 0 && errno == EINTR);
  if (cut != 0 || ::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, FileFailure> rewrite_in_place(const std::filesystem::path& path, std::string_view contents) {
  // Not through a link swapped in since the path was resolved, and without waiting on a FIFO.
  const UniqueFd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(system_failure(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(system_failure(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(FileFailure{FileFailure::Kind::NotRegular, 0});
  auto old = read_all(file.get());
  if (!old) return std::unexpected(system_failure(old.error()));
  if (contents.size() > old->size()) {
    int reserved = 0;
    do {
      reserved = ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(contents.size()));
    } while (reserved != 0 && errno == EINTR);
    // A file system that cannot reserve is written all the same, with the old content to fall back on.
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return std::unexpected(system_failure(errno));
  }
  auto written = rewrite_from_start(file.get(), contents);
  if (written) return {};
  if (!rewrite_from_start(file.get(), *old)) {
    return std::unexpected(FileFailure{FileFailure::Kind::OldContentLost, written.error().value()});
  }
  return std::unexpected(system_failure(written.error()));
}

// Writes to `target`, where the links of the path given lead.
std::expected<void, FileFailure> rewrite_target(const std::filesystem::path& target, std::string_view contents) {
  if (exceeds_file_size_limit(contents.size())) return std::unexpected(system_failure(EFBIG));
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) {
    if (errno != ENOENT) return std::unexpected(system_failure(errno));
    auto made = replace_file(target, contents);
    if (!made && made.error().value() == ENAMETOOLONG) made = create_in_place(target, contents);
    if (!made) return std::unexpected(system_failure(made.error()));
    return {};
  }
  if (S_ISDIR(status.st_mode)) return std::unexpected(system_failure(EISDIR));
  if (!S_ISREG(status.st_mode)) return std::unexpected(FileFailure{FileFailure::Kind::NotRegular, 0});
  // A rename would replace a file this process may not write; the system's write would refuse it.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(system_failure(errno));
  if (status.st_nlink == 1) {
    // Made no more open than the old file from the start, then given its owner and exact mode (a
    // change of owner may clear set-id bits, so the mode comes after) before any content.
    const ReplaceOptions options{.permissions = static_cast<unsigned>(status.st_mode & 0777)};
    auto replaced = publish(target, contents, options, [&](int fd) -> std::expected<void, std::error_code> {
      if (::fchown(fd, status.st_uid, status.st_gid) != 0 || ::fchmod(fd, status.st_mode & 07777) != 0) {
        return std::unexpected(last_error());
      }
      return {};
    });
    if (replaced) return {};
    if (!in_place_may_succeed(replaced.error().value())) return std::unexpected(system_failure(replaced.error()));
  }
  return rewrite_in_place(target, contents);
}

// Removes `candidate`, a temporary file of replace_file's naming, when no living writer holds it.
// Links, directories and FIFOs of that naming are passed over without being opened or waited on.
bool remove_if_stale(const std::filesystem::path& candidate) {
  struct stat named {};
  if (::lstat(candidate.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  // Through a descriptor no forked child keeps: a child would keep the lock taken here.
  auto candidate_file = ForkLocalFd::open(candidate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // The temporary file of a file that may be written but not read has that file's mode.
  if (!candidate_file && candidate_file.error() == std::errc::permission_denied) {
    candidate_file = ForkLocalFd::open(candidate, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  }
  if (!candidate_file) return false;
  const ForkLocalFd& file = *candidate_file;
  // Locked: a writer is still at work on it.
  if (flock_retrying(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return false;
  // Still under this name now that it is locked: its writer died before renaming it.
  if (::lstat(candidate.c_str(), &named) != 0 || named.st_ino != opened.st_ino) return false;
  return ::unlink(candidate.c_str()) == 0;
}

// The sweep of every write: the numbered names only, a look-up each, so that its cost does not
// grow with the directory.
void remove_stale_numbered_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path directory = directory_of(path);
  for (int number = 0; number < kNumberedNames; ++number) remove_if_stale(temporary_name(directory, path, number));
}

// What a write of `target` (its links followed) is to, so that writers of one file take turns
// however they name it: the file there, by device and inode; for a file not there yet, its name
// in its directory; where neither can be looked at, the path itself (the write then fails).
using FileKey = std::tuple<dev_t, ino_t, std::string>;

FileKey key_of(const std::filesystem::path& target) {
  struct stat status {};
  if (::lstat(target.c_str(), &status) == 0) return {status.st_dev, status.st_ino, std::string()};
  if (::stat(directory_of(target).c_str(), &status) == 0) {
    return {status.st_dev, status.st_ino, target.filename().string()};
  }
  return {0, 0, target.native()};
}

// One file's turn: whether a writer holds it, how many writers hold it or wait for it, and the
// key it is found under, that of the file as its last holder found it.
struct Turn {
  bool held = false;
  std::size_t writers = 0;
  FileKey key;
  std::condition_variable released;
};

// The files this process is writing, each with the turn its writers take. Other programs are not
// waited for.
struct FileWriters {
  // Guards `files` and every turn in it, never held while a file is written, so that a fork waits
  // for no write.
  std::mutex mutex;
  std::map<FileKey, std::shared_ptr<Turn>> files;
};

FileWriters& file_writers() {
  static FileWriters* made = [] {
    auto* made = new FileWriters();  // never destroyed: a write may come during exit
    // The writers at work in the parent live on in no child: their turns are not the child's to
    // wait for (a turn one of them holds stays allocated, with that writer's own reference).
    hold_across_fork(made->mutex, [made] { made->files.clear(); });
    return made;
  }();
  return *made;
}

// Set up as the program loads, before any write: set up by the first write, its fork handler
// would miss a fork that another thread made meanwhile, and that child would find the mutex
// locked for ever.
[[maybe_unused]] const FileWriters& kSetUpAtLoad = file_writers();

// With the mutex held: the turn of `key`, made when it has none, counting the caller among its
// writers.
std::shared_ptr<Turn> join_turn(FileWriters& writers, const FileKey& key) {
  std::shared_ptr<Turn>& entry = writers.files[key];
  if (!entry) {
    entry = std::make_shared<Turn>();
    entry->key = key;
  }
  ++entry->writers;
  return entry;
}

// With the mutex held: a writer of `turn` goes, holding it or not; the last one takes it out.
void leave_turn(FileWriters& writers, Turn& turn, bool held) {
  if (held) {
    turn.held = false;
    // All of them: a waiter woken alone might be one that is giving up.
    turn.released.notify_all();
  }
  if (--turn.writers > 0) return;
  if (auto entry = writers.files.find(turn.key); entry != writers.files.end() && entry->second.get() == &turn) {
    writers.files.erase(entry);
  }
}

}  // namespace

struct FileTurn::Held {
  std::shared_ptr<Turn> turn;
};

void FileTurn::Leave::operator()(Held* held) const {
  {
    FileWriters& writers = file_writers();
    std::lock_guard guard(writers.mutex);
    leave_turn(writers, *held->turn, true);
  }
  delete held;
}

std::expected<FileTurn, std::error_code> FileTurn::take(const std::filesystem::path& path,
                                                        const CancellationToken& cancel) {
  auto target = follow_links(path);
  if (!target) return std::unexpected(target.error());
  const FileKey first = key_of(*target);
  FileWriters& writers = file_writers();
  std::unique_lock lock(writers.mutex);
  std::shared_ptr<Turn> turn = join_turn(writers, first);
  for (;;) {
    if (wait_until(lock, turn->released, cancel, kNoDeadline, [&] { return !turn->held; }) != WaitResult::Ready) {
      leave_turn(writers, *turn, false);
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    turn->held = true;
    // A writer before this one may have put a new file in its place (a replacement is a new
    // inode) or made it, and so may another program. The file as it is now belongs to this turn
    // unless another turn has it already, whose writers came after the change: this writer then
    // waits there, behind them. A file that no turn has is this turn's only once it is found there
    // again, looked at after the turn has taken its key: the look comes before the lock, and in
    // between the turn that had the file may have replaced it and gone, and another writer taken
    // the turn of the new file.
    std::shared_ptr<Turn> next;
    while (!next) {
      lock.unlock();
      FileKey now = key_of(*target);
      lock.lock();
      if (const auto found = writers.files.find(now); found != writers.files.end()) {
        next = found->second;
        continue;
      }
      if (auto old = writers.files.find(turn->key); old != writers.files.end() && old->second == turn) {
        writers.files.erase(old);
      }
      turn->key = now;
      writers.files.emplace(std::move(now), turn);
    }
    if (next == turn) break;
    ++next->writers;
    leave_turn(writers, *turn, true);
    turn = std::move(next);
  }
  return FileTurn(std::move(*target), std::unique_ptr<Held, Leave>(new Held{std::move(turn)}));
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view contents,
                                                  const ReplaceOptions& options) {
  return publish(path, contents, options, [](int) -> std::expected<void, std::error_code> { return {}; });
}

std::expected<void, FileFailure> rewrite_file(const FileTurn& turn, std::string_view contents) {
  // What writers of this file killed on the way left beside it goes with the next write, first,
  // so that on a full disk its room is there for the new content.
  remove_stale_numbered_temporaries(turn.target());
  auto written = rewrite_target(turn.target(), contents);
  // What only a listing finds (random names) goes when the room is wanted.
  if (!written && written.error().kind == FileFailure::Kind::System &&
      (written.error().error_number == ENOSPC || written.error().error_number == EDQUOT) &&
      remove_stale_temporaries(turn.target()) > 0) {
    written = rewrite_target(turn.target(), contents);
  }
  return written;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path directory = directory_of(path);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), &::closedir);
  if (!listing) return 0;
  const std::string prefix = temporary_prefix(path);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (is_temporary_of(name, prefix) && remove_if_stale(directory / std::string(name))) ++removed;
  }
  return removed;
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
