#include "tessel_runtime/lifecycle/task_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/fd.hpp"
#include "platform/file_read.hpp"
#include "platform/file_replace.hpp"
#include "platform/fork.hpp"
#include "platform/json/json.hpp"
#include "platform/json/nesting.hpp"
#include "platform/lines.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace tessel_runtime::lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr std::string_view kStateFile = "workflow.json";
constexpr std::string_view kPlanFile = "plan.json";
constexpr std::string_view kCheckpointFile = "checkpoints.jsonl";
constexpr std::string_view kEventWaitFile = "event_wait.json";
constexpr std::string_view kRunLockFile = "run.lock";
// Beside the task directories, so that a task directory removed and made again leaves the lock in
// it; no task id holds "..", so no task directory has this name.
constexpr std::string_view kRootLockDirectory = "..run-locks";
constexpr std::string_view kRunningText = "task is already running";
// In the root, the identity of the directory, known by whatever name it has, and on a second line
// the directory it was given to, so that a copy, which carries the file along, is known as another
// directory (no task id holds "..", so no task directory has this name).
constexpr std::string_view kIdentityFile = "..store-id";

StoreError os_error(std::error_code code) { return StoreError{platform::os_error_text(code)}; }
StoreError os_error(int number) { return os_error(std::error_code(number, std::generic_category())); }
StoreError json_error(const platform::json::Error& error) { return StoreError{error.message()}; }

// The text written for `file`, unless it nests deeper than the reader reads: written, it would be a
// file that no load could read again.
StoreResult<std::string> readable_text(platform::json::MeasuredText written, std::string_view file) {
  const std::uint32_t nesting = written.nesting;
  if (nesting > static_cast<std::uint32_t>(platform::json::kMaxNesting)) {
    return std::unexpected(StoreError{"refusing to write " + std::string(file) + ": it nests arrays and objects " +
                                      std::to_string(nesting) + " levels deep, and at most " +
                                      std::to_string(platform::json::kMaxNesting) + " can be read back"});
  }
  return std::move(written.text);
}

// Creates the directory and its missing ancestors, each 0700.
StoreResult<void> make_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(os_error(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(os_error(errno));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = make_directories(dir.parent_path()); !made) return made;
  }
  if (::mkdir(dir.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  return {};
}

// The whole file, or none when it (or its directory) does not exist. The open does not wait and
// takes regular files only: every run() reads the state, and a document that is a FIFO or a link
// to a device is reported, not waited on or read without end.
StoreResult<std::optional<std::string>> read_optional(const fs::path& path) {
  auto opened = platform::open_regular_file(path);
  if (!opened) {
    const platform::FileFailure& failure = opened.error();
    if (failure.kind == platform::FileFailure::Kind::NotRegular) {
      return std::unexpected(StoreError{"not a regular file: " + path.string()});
    }
    if (failure.error_number == ENOENT) return std::optional<std::string>();
    return std::unexpected(os_error(failure.error_number));
  }
  auto contents = platform::read_all(opened->get());
  if (!contents) return std::unexpected(os_error(contents.error()));
  return std::optional<std::string>(std::move(*contents));
}

template <typename T>
StoreResult<std::optional<T>> load_document(const fs::path& path) {
  auto bytes = read_optional(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>();
  std::expected<T, platform::json::Error> parsed;
  if constexpr (std::is_same_v<T, workflow::Workflow>) {
    parsed = workflow::read_workflow(**bytes);
  } else {
    parsed = platform::json::from_text<T>(**bytes);
  }
  if (!parsed) return std::unexpected(json_error(parsed.error()));
  return std::optional<T>(std::move(*parsed));
}

// Reads `into.size()` bytes of the file from `at`, all of them.
StoreResult<void> read_at(int fd, std::string& into, off_t at) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(fd, into.data() + done, into.size() - done, at + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) return std::unexpected(os_error(EIO));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Reads the file backwards from `end`, a piece at a time, the pieces doubling from 4 KiB to 1 MiB
// so that a stretch of many megabytes costs a few reads, each byte read once: calls `look` with
// each piece and where it begins until `look` says it has seen enough (true) or the file's start
// is reached (false).
template <typename Look>
StoreResult<bool> read_backwards(int fd, off_t end, Look&& look) {
  constexpr std::size_t kFirstPiece = 4096;
  constexpr std::size_t kLargestPiece = 1 << 20;
  std::size_t size = kFirstPiece;
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(size));
    std::string piece(static_cast<std::size_t>(end - start), '\0');
    if (auto read = read_at(fd, piece, start); !read) return std::unexpected(std::move(read.error()));
    if (look(std::move(piece), start)) return true;
    end = start;
    size = std::min(size * 2, kLargestPiece);
  }
  return false;
}

// Where the file's last line feed ends: the length of its whole lines.
StoreResult<off_t> whole_lines_length(int fd, off_t size) {
  off_t length = 0;
  auto found = read_backwards(fd, size, [&](std::string piece, off_t start) {
    const std::size_t line_feed = piece.rfind('\n');
    if (line_feed == std::string::npos) return false;
    length = start + static_cast<off_t>(line_feed) + 1;
    return true;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return length;
}

// The number of the last record among the file's first `end` bytes, which end with a line feed:
// that of its last line with something on it, none when there is no such line or it does not read.
StoreResult<std::optional<std::uint64_t>> last_record_number(int fd, off_t end) {
  // The pieces read, each before the one before it, and where each begins.
  std::vector<std::pair<std::string, off_t>> pieces;
  std::optional<off_t> stop;  // where the line ends (its line feed and carriage returns left out)
  off_t begin = 0;            // where it begins
  auto found = read_backwards(fd, end, [&](std::string piece, off_t start) {
    std::size_t at = piece.size();
    if (!stop) {
      while (at > 0 && (piece[at - 1] == '\n' || piece[at - 1] == '\r')) --at;
      if (at > 0) stop = start + static_cast<off_t>(at);
    }
    const std::size_t line_feed = at == 0 ? std::string::npos : piece.rfind('\n', at - 1);
    pieces.emplace_back(std::move(piece), start);
    if (!stop || line_feed == std::string::npos) return false;
    begin = start + static_cast<off_t>(line_feed) + 1;
    return true;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!stop) return std::optional<std::uint64_t>();
  // Put together once, in the file's order.
  std::string line;
  line.reserve(static_cast<std::size_t>(*stop - begin));
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    const auto& [bytes, start] = *piece;
    const off_t from = std::max(begin, start);
    const off_t to = std::min(*stop, start + static_cast<off_t>(bytes.size()));
    if (from < to) line.append(bytes, static_cast<std::size_t>(from - start), static_cast<std::size_t>(to - from));
  }
  auto record = platform::json::from_text<Checkpoint>(line);
  if (!record) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(record->seq);
}

// What an append finds at the end of the file, once it has mended it.
struct CheckpointFileEnd {
  // The last record is whole but lacks its line feed: the caller writes one first.
  bool needs_line_feed = false;
  // The number of the last record, none when there is none (or it does not read).
  std::optional<std::uint64_t> last_number;
};

// Before an append: a last line without line feed is an append cut short, cut back to the last
// line feed, unless it is a whole record that only lacks its line feed.
StoreResult<CheckpointFileEnd> mend_torn_tail(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  if (info.st_size == 0) return CheckpointFileEnd{};
  auto whole = whole_lines_length(fd, info.st_size);
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (*whole != info.st_size) {
    std::string tail(static_cast<std::size_t>(info.st_size - *whole), '\0');
    if (auto read = read_at(fd, tail, *whole); !read) return std::unexpected(std::move(read.error()));
    if (!tail.empty() && tail.back() == '\r') tail.pop_back();
    if (auto record = platform::json::from_text<Checkpoint>(tail)) return CheckpointFileEnd{true, record->seq};
    if (::ftruncate(fd, *whole) != 0) return std::unexpected(os_error(errno));
  }
  auto last = last_record_number(fd, *whole);
  if (!last) return std::unexpected(std::move(last.error()));
  return CheckpointFileEnd{false, *last};
}

int sync_data(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The device and inode of a directory, none when the path names none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> directory_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino);
}

// The path made absolute and rid of its links, as far as it leads anywhere.
std::string absolute_real_path(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  if (error) real = fs::absolute(path, error).lexically_normal();
  return real.string();
}

// The directory an identity was given to: its device and inode numbers and, where the file system
// keeps one, its birth time. A directory renamed within its file system keeps all three; a copy
// is another directory (`cp -a`, rsync, a backup put back), and one given the inode number of a
// removed directory again has another birth time.
struct RootPlace {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::pair<std::int64_t, std::uint32_t>> born;

  // Whether the two name one directory; without a birth time on either side, by the numbers alone.
  bool same_directory_as(const RootPlace& other) const {
    if (device != other.device || inode != other.inode) return false;
    return !born || !other.born || *born == *other.born;
  }

  // "<device> <inode> <seconds>.<nanoseconds>", the last "-" where the birth time is not known.
  std::string to_text() const {
    std::string text = std::to_string(device) + " " + std::to_string(inode) + " ";
    if (!born) return text + "-";
    std::string nanoseconds = std::to_string(born->second);
    return text + std::to_string(born->first) + "." + std::string(9 - std::min<std::size_t>(9, nanoseconds.size()), '0') +
           nanoseconds;
  }

  static std::optional<RootPlace> parse(std::string_view text) {
    RootPlace place;
    std::uint64_t numbers[2] = {};
    for (std::uint64_t& number : numbers) {
      const std::size_t blank = text.find(' ');
      if (blank == std::string_view::npos) return std::nullopt;
      const std::string_view digits = text.substr(0, blank);
      const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (failed != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
      text.remove_prefix(blank + 1);
    }
    place.device = numbers[0];
    place.inode = numbers[1];
    if (text == "-") return place;
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos || text.size() != point + 10) return std::nullopt;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    const auto [seconds_end, seconds_failed] = std::from_chars(text.data(), text.data() + point, seconds);
    const auto [nanoseconds_end, nanoseconds_failed] =
        std::from_chars(text.data() + point + 1, text.data() + text.size(), nanoseconds);
    if (seconds_failed != std::errc() || seconds_end != text.data() + point || nanoseconds_failed != std::errc() ||
        nanoseconds_end != text.data() + text.size()) {
      return std::nullopt;
    }
    place.born = std::pair(seconds, nanoseconds);
    return place;
  }
};

// Where the directory `root` names is, none when it names none.
std::optional<RootPlace> root_place(const fs::path& root) {
  struct statx info {};
  if (::statx(AT_FDCWD, root.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  if (!S_ISDIR(info.stx_mode)) return std::nullopt;
  RootPlace place{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, std::nullopt};
  if ((info.stx_mask & STATX_BTIME) != 0) place.born = std::pair(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
  return place;
}

// The text of the identity file: the identity, and on a line of its own the directory it was given to.
std::string identity_text(const std::string& identity, const RootPlace& place) {
  return identity + "\n" + place.to_text() + "\n";
}

// What the identity file holds: the identity ("" where the file does not read as one) and the
// directory it was given to, none in a file of before, which held the identity alone.
struct WrittenIdentity {
  std::string identity;
  std::optional<RootPlace> place;
};

// The identity file of a store's root; none while there is no such file.
std::optional<WrittenIdentity> read_identity_file(const fs::path& root) {
  auto text = read_optional(root / kIdentityFile);
  if (!text) return WrittenIdentity{};
  if (!*text) return std::nullopt;
  std::string_view written = **text;
  if (written.ends_with('\n')) written.remove_suffix(1);
  const std::size_t line_feed = written.find('\n');
  const auto identity = platform::Uuid::parse(written.substr(0, line_feed));
  if (!identity) return WrittenIdentity{};
  if (line_feed == std::string_view::npos) return WrittenIdentity{identity->to_string(), std::nullopt};
  const auto place = RootPlace::parse(written.substr(line_feed + 1));
  if (!place) return WrittenIdentity{};
  return WrittenIdentity{identity->to_string(), *place};
}

// The identity of a copy: made from the one it carries and the directory it is, so that every store
// and process finds the same one for it without writing a thing, and each copy has its own.
std::string copy_identity(const std::string& carried, const RootPlace& place) {
  const platform::Sha256Digest digest = platform::sha256("copy " + carried + " " + place.to_text());
  platform::Uuid made;
  std::copy_n(digest.begin(), made.bytes.size(), made.bytes.begin());
  made.bytes[6] = static_cast<std::uint8_t>((made.bytes[6] & 0x0F) | 0x80);  // version 8: made by the program
  made.bytes[8] = static_cast<std::uint8_t>((made.bytes[8] & 0x3F) | 0x80);
  return made.to_string();
}

// The identity of the directory `root` names, from its identity file: "" where that does not read,
// the identity written there where it was given to this directory, and the copy's own where it
// was given to another; none while there is no such file. A file of before, which names no
// directory, is taken as this directory's, and (with `give`) made to name it.
std::optional<std::string> read_root_identity(const fs::path& root, bool give) {
  auto written = read_identity_file(root);
  if (!written) return std::nullopt;
  if (written->identity.empty()) return std::string();
  const auto place = root_place(root);
  if (!place) return std::string();
  if (!written->place) {
    // Written whole in place of the old one, so that every reader finds one of the two; stores
    // doing it at once write the same text. A failure leaves the old file, read as before.
    if (give) {
      const platform::ReplaceOptions options{.permissions = kFileMode};
      (void)platform::replace_file(root / kIdentityFile, identity_text(written->identity, *place), options);
    }
    return std::move(written->identity);
  }
  if (written->place->same_directory_as(*place)) return std::move(written->identity);
  return copy_identity(written->identity, *place);
}

// Writes `text` to the new file open at `descriptor`, flushes it and links it in as `file` from
// `from`, which fails where a file is there already; closes the descriptor. 0, or the error.
int link_written(int descriptor, std::string_view text, const std::string& from, const fs::path& file) {
  int failed = 0;
  if (auto written = platform::write_all(descriptor, text); !written) {
    failed = written.error().value();
  } else {
    failed = sync_data(descriptor);
  }
  if (failed == 0 && ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) != 0) failed = errno;
  ::close(descriptor);
  return failed;
}

// The identity the store's root holds, one given to it first where it has none (and `give`): ""
// while there is no root, or where none can be read or given (a read-only root). It is written
// whole to a file of its own, flushed, and then linked in under its name, which fails where a file
// is there: a reader never finds a part of one, and of several stores or processes giving the
// root one at once, the first wins and the others take its identity. The file has no name until
// then where the file system makes such files, so a giver killed on the way leaves nothing.
std::string root_identity(const fs::path& root, bool give) {
  if (auto found = read_root_identity(root, give)) return std::move(*found);
  if (!give) return {};
  const auto place = root_place(root);
  if (!place) return {};
  const std::string made = platform::Uuid::v4().to_string();
  const std::string text = identity_text(made, *place);
  const fs::path file = root / kIdentityFile;
  int failed = 0;
  const int nameless = ::open(root.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
  if (nameless >= 0) {
    failed = link_written(nameless, text, "/proc/self/fd/" + std::to_string(nameless), file);
  }
  if (nameless < 0 || (failed != 0 && failed != EEXIST)) {
    const std::string named = (root / (std::string(kIdentityFile) + "." + made + ".tmp")).string();
    const int descriptor = ::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (descriptor < 0) return {};
    failed = link_written(descriptor, text, named, file);
    ::unlink(named.c_str());
  }
  if (failed == 0) return made;
  if (failed == EEXIST) return read_root_identity(root, give).value_or(std::string());
  return {};
}

// Where a task directory is, as this process's table of held tasks knows it: two stores reach one
// directory through different paths (links, "..", a bind mount), and a directory removed and made
// again under the same path is the same task to whoever runs it by name.
struct DirectoryKey {
  std::string real_path;
  // Of the directory; 0 while there is none.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The key of a directory, which may not exist (then of its path alone).
DirectoryKey directory_key(const fs::path& directory) {
  DirectoryKey key{absolute_real_path(directory)};
  if (const auto identity = directory_identity(key.real_path)) std::tie(key.device, key.inode) = *identity;
  return key;
}

// The task directories this process holds for runs. The lock files keep other processes out only
// while their paths name them, and a hand may take both away; within the process the store knows
// what it holds, whatever became of the files.
struct HeldDirectory {
  std::uint64_t entry = 0;
  DirectoryKey key;
  // The directory, kept open so that its inode passes to no other directory while it is held.
  int descriptor = -1;
};

struct HeldDirectories {
  std::mutex mutex;
  std::vector<HeldDirectory> held;
  std::uint64_t next_entry = 1;

  // Under the mutex.
  bool holds(const DirectoryKey& key) const {
    return std::ranges::any_of(held, [&](const HeldDirectory& entry) {
      return entry.key.real_path == key.real_path ||
             (key.inode != 0 && entry.key.device == key.device && entry.key.inode == key.inode);
    });
  }
};

HeldDirectories& held_directories() {
  static HeldDirectories* made = [] {
    auto* made = new HeldDirectories();  // never destroyed: a fork may come during exit
    // A forked child holds no task, as it holds none of the locks.
    platform::hold_across_fork(made->mutex, [made] {
      for (const HeldDirectory& entry : made->held) ::close(entry.descriptor);
      made->held.clear();
    });
    return made;
  }();
  return *made;
}

// Set up as the program loads: set up by the first hold, its fork handler would miss a fork that
// another thread made meanwhile, and that child would keep the table's mutex locked for ever.
[[maybe_unused]] const HeldDirectories& kSetUpAtLoad = held_directories();

// Whether a run of this process holds the task directory. Its key is made only while the process
// holds any, as making it costs more than the look.
bool held_in_process(const fs::path& directory) {
  HeldDirectories& table = held_directories();
  {
    std::lock_guard guard(table.mutex);
    if (table.held.empty()) return false;
  }
  const DirectoryKey key = directory_key(directory);
  std::lock_guard guard(table.mutex);
  return table.holds(key);
}

// Enters the directory (found by `key`'s real path, which must still be the directory the key
// names) into the table: its entry, none when the process holds it already.
StoreResult<std::optional<std::uint64_t>> enter_held(const DirectoryKey& key) {
  HeldDirectories& table = held_directories();
  // Opened and entered under the mutex, so that no fork comes between the two.
  std::lock_guard guard(table.mutex);
  if (table.holds(key)) return std::optional<std::uint64_t>();
  if (key.inode == 0) return std::unexpected(os_error(ENOENT));
  const int opened = ::open(key.real_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (opened < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  int failure = 0;
  if (::fstat(opened, &info) != 0) {
    failure = errno;
  } else if (info.st_dev != key.device || info.st_ino != key.inode) {
    failure = ENOENT;  // another directory has taken the path since the key was made
  }
  if (failure != 0) {
    ::close(opened);
    return std::unexpected(os_error(failure));
  }
  const std::uint64_t entry = table.next_entry++;
  table.held.push_back(HeldDirectory{entry, key, opened});
  return std::optional<std::uint64_t>(entry);
}

// The lock of `path`; none while another holds it.
StoreResult<std::optional<platform::FileLock>> lock_at(
    const fs::path& path, platform::FileLock::OnRelease on_release = platform::FileLock::OnRelease::Keep) {
  auto lock = platform::FileLock::try_lock(path, on_release);
  if (!lock) return std::unexpected(os_error(lock.error()));
  return std::move(*lock);
}

// A task's file in "..run-locks" is there only while a run holds it (or once a killed run left
// it), so that the directory does not keep a file for every task ever run.
constexpr auto kRootLockRelease = platform::FileLock::OnRelease::Unlink;

// The lock of the task's directory, for the moment of a change (or a run's start or end): none
// when the directory is missing.
StoreResult<std::optional<platform::FileLock>> take_directory_turn(const fs::path& directory,
                                                                   const platform::CancellationToken& stop,
                                                                   platform::Deadline deadline) {
  auto turn = platform::FileLock::lock_directory(directory, deadline, stop);
  if (turn) return std::optional<platform::FileLock>(std::move(*turn));
  if (turn.error() == std::errc::no_such_file_or_directory) return std::optional<platform::FileLock>();
  if (turn.error() == std::errc::timed_out) {
    StoreError ran_out = change_wait_ran_out();
    ran_out.message += ": " + directory.string();
    return std::unexpected(std::move(ran_out));
  }
  return std::unexpected(os_error(turn.error()));
}

}  // namespace

StoreError change_wait_ran_out() {
  return StoreError{"another change of the task has held it for more than " + std::to_string(kChangeWait.count()) +
                    " s"};
}

StoreResult<StoredTaskHold> TaskStore::hold(const TaskId& task, const HoldRequest& request) {
  auto taken = take_hold(task, request);
  if (!taken || !taken->hold || request.purpose != HoldPurpose::Run) return taken;
  // What was taken goes only after the refusal is made, so that the task changes no more while it
  // is asked.
  if (request.admit && !request.admit()) return StoredTaskHold{.refused = true};
  return hold_admitted_run(task, request, std::move(*taken->hold));
}

StoreResult<StoredTaskHold> TaskStore::take_hold(const TaskId&, const HoldRequest&) {
  return StoredTaskHold{RunHold{}};
}

StoreResult<StoredTaskHold> TaskStore::hold_admitted_run(const TaskId&, const HoldRequest&, RunHold taken) {
  return StoredTaskHold{std::move(taken)};
}

StoreResult<std::optional<RunHold>> TaskStore::hold_run(const TaskId& task) {
  auto held = hold(task, HoldRequest{});
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(held->hold);
}

StoreResult<StoredTaskHold> TaskStore::hold_stored(const TaskId& task) {
  return hold(task, HoldRequest{.stored = true});
}

StoreResult<HoldCheck> TaskStore::confirm_hold(const TaskId&, RunHold&) { return HoldCheck::Kept; }

StoreResult<std::optional<platform::FileLock>> TaskStore::take_turn(const TaskId&,
                                                                    const platform::CancellationToken&) {
  return std::optional<platform::FileLock>();
}

StoreFiles TaskStore::files() const {
  return StoreFiles{.directory = "store " + std::to_string(reinterpret_cast<std::uintptr_t>(this))};
}

HeldInProcess::HeldInProcess(HeldInProcess&& other) noexcept
    : entry_(std::exchange(other.entry_, 0)), generation_(other.generation_) {}

HeldInProcess& HeldInProcess::operator=(HeldInProcess&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = std::exchange(other.entry_, 0);
    generation_ = other.generation_;
  }
  return *this;
}

HeldInProcess::~HeldInProcess() { release(); }

void HeldInProcess::release() {
  if (entry_ == 0) return;
  HeldDirectories& table = held_directories();
  std::lock_guard guard(table.mutex);
  // In a forked child the table was emptied by the fork, and the descriptor's number may name
  // another file.
  if (generation_ == platform::fork_generation()) {
    auto found = std::ranges::find(table.held, entry_, &HeldDirectory::entry);
    if (found != table.held.end()) {
      ::close(found->descriptor);
      table.held.erase(found);
    }
  }
  entry_ = 0;
}

JsonlTaskStore::JsonlTaskStore(fs::path root) : root_(std::move(root)) {}

std::optional<StoreFiles> JsonlTaskStore::note_root() const {
  if (root_noted_.load(std::memory_order_acquire) == kRootNoted) return root_files_;
  std::string identity = root_identity(root_, true);
  if (identity.empty()) return std::nullopt;
  const StoreFiles found{.directory = std::move(identity), .path = absolute_real_path(root_)};
  // No lock: a child forked while another thread notes it must not wait for that thread.
  int state = kRootNotNoted;
  if (root_noted_.compare_exchange_strong(state, kRootNoting, std::memory_order_acquire)) {
    root_files_ = found;
    root_noted_.store(kRootNoted, std::memory_order_release);
  } else if (state == kRootNoted) {
    return root_files_;
  }
  return found;
}

StoreFiles JsonlTaskStore::files() const {
  if (root_noted_.load(std::memory_order_acquire) == kRootNoted) return root_files_;
  return files_now();
}

StoreFiles JsonlTaskStore::files_now() const {
  // Two stores whose roots hold no identity (not there yet) are one where their paths lead to one
  // place.
  return StoreFiles{.directory = root_identity(root_, false), .path = absolute_real_path(root_)};
}

std::optional<std::string_view> JsonlTaskStore::directory_name_problem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.find_first_of("/\\") != std::string_view::npos) return "contains path separator";
  // "." names the root itself: removing that task would remove every task.
  if (name.find("..") != std::string_view::npos || name == ".") return "contains path traversal";
  if (name.find('\0') != std::string_view::npos) return "contains null byte";
  return std::nullopt;
}

StoreResult<void> JsonlTaskStore::validate_task_id(std::string_view id) {
  if (auto problem = directory_name_problem(id)) {
    return std::unexpected(StoreError{"invalid task_id: " + std::string(*problem)});
  }
  return {};
}

std::shared_ptr<std::mutex> JsonlTaskStore::task_lock(const std::string& task) {
  std::lock_guard guard(locks_mutex_);
  auto& lock = locks_[task];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

void JsonlTaskStore::sweep(const TaskId& task) const {
  for (std::string_view document : {kStateFile, kPlanFile, kEventWaitFile}) {
    platform::remove_stale_temporaries(root_ / task.value / document);
  }
}

void JsonlTaskStore::sweep_once(const TaskId& task) {
  {
    std::lock_guard guard(locks_mutex_);
    if (!swept_.insert(task.value).second) return;
  }
  sweep(task);
}

StoreResult<fs::path> JsonlTaskStore::file_of(const TaskId& task, std::string_view name) const {
  if (auto valid = validate_task_id(task.value); !valid) return std::unexpected(std::move(valid.error()));
  return root_ / task.value / name;
}

StoreResult<JsonlTaskStore::RunLockFiles> JsonlTaskStore::run_lock_files(const TaskId& task) const {
  auto task_lock = file_of(task, kRunLockFile);
  if (!task_lock) return std::unexpected(std::move(task_lock.error()));
  return RunLockFiles{task_lock->parent_path(), *task_lock, root_ / kRootLockDirectory / task.value};
}

StoreResult<void> JsonlTaskStore::replace_document(const TaskId& task, std::string_view name, std::string_view bytes) {
  auto path = file_of(task, name);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto lock = task_lock(task.value);
  std::lock_guard held(*lock);
  sweep_once(task);
  if (auto made = make_directories(path->parent_path()); !made) return made;
  note_root();
  // A document is replaced after every step of a run: its directory is flushed when the file is
  // new, not at every save.
  const platform::ReplaceOptions options{.permissions = kFileMode, .sync_directory_on_replace = false};
  if (auto replaced = platform::replace_file(*path, bytes, options);
      !replaced) {
    return std::unexpected(os_error(replaced.error()));
  }
  return {};
}

StoreResult<std::optional<workflow::WorkflowState>> JsonlTaskStore::load_workflow_state(const TaskId& task) {
  auto path = file_of(task, kStateFile);
  if (!path) return std::unexpected(std::move(path.error()));
  // What the reader makes of the state holds for the directory it was read in.
  note_root();
  return load_document<workflow::WorkflowState>(*path);
}

StoreResult<void> JsonlTaskStore::save_workflow_state(const TaskId& task, const workflow::WorkflowState& state) {
  if (auto valid = validate_task_id(task.value); !valid) return valid;
  auto text = readable_text(platform::json::to_measured_text(state), kStateFile);
  if (!text) return std::unexpected(std::move(text.error()));
  return replace_document(task, kStateFile, *text);
}

StoreResult<std::optional<workflow::Workflow>> JsonlTaskStore::load_workflow(const TaskId& task) {
  auto path = file_of(task, kPlanFile);
  if (!path) return std::unexpected(std::move(path.error()));
  {
    // A task is taken up again by reading its definition first: what a killed writer of it left
    // goes now, rather than at its next save.
    const auto lock = task_lock(task.value);
    std::lock_guard held(*lock);
    sweep(task);
  }
  note_root();
  return load_document<workflow::Workflow>(*path);
}

StoreResult<void> JsonlTaskStore::save_workflow(const TaskId& task, const workflow::Workflow& definition) {
  if (auto valid = validate_task_id(task.value); !valid) return valid;
  auto text = readable_text(workflow::write_measured_workflow(definition), kPlanFile);
  if (!text) return std::unexpected(std::move(text.error()));
  return replace_document(task, kPlanFile, *text);
}

StoreResult<std::vector<Checkpoint>> JsonlTaskStore::list_checkpoints(const TaskId& task) {
  auto path = file_of(task, kCheckpointFile);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_optional(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<Checkpoint> checkpoints;
  if (!*text) return checkpoints;
  // A last line without line feed may be an append cut short by a crash, possibly inside a
  // character: it is read when it is a whole record and left out otherwise.
  const std::string_view all = **text;
  const std::size_t whole_end = all.rfind('\n') == std::string_view::npos ? 0 : all.rfind('\n') + 1;
  const std::string_view whole = all.substr(0, whole_end);
  if (!platform::is_valid_utf8(whole)) return std::unexpected(StoreError{"stream did not contain valid UTF-8"});
  for (std::string_view line : platform::split_lines(whole)) {
    if (line.empty()) continue;
    auto checkpoint = platform::json::from_text<Checkpoint>(line);
    if (!checkpoint) return std::unexpected(json_error(checkpoint.error()));
    checkpoints.push_back(std::move(*checkpoint));
  }
  const std::string_view tail = all.substr(whole_end);
  if (!tail.empty()) {
    if (auto checkpoint = platform::json::from_text<Checkpoint>(tail)) checkpoints.push_back(std::move(*checkpoint));
  }
  return checkpoints;
}

StoreResult<std::uint64_t> JsonlTaskStore::save_checkpoint(const TaskId& task, const Checkpoint& checkpoint) {
  auto path = file_of(task, kCheckpointFile);
  if (!path) return std::unexpected(std::move(path.error()));
  Checkpoint numbered = checkpoint;
  auto text = readable_text(platform::json::to_measured_text(numbered), kCheckpointFile);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto lock = task_lock(task.value);
  std::lock_guard held(*lock);
  sweep_once(task);
  if (auto made = make_directories(path->parent_path()); !made) return std::unexpected(std::move(made.error()));
  note_root();
  // A descriptor no forked child keeps: a child forked while its lock is held would hold it for its
  // whole life, and every later append wait for that child.
  auto opened = platform::ForkLocalFd::open(*path, O_RDWR | O_APPEND | O_CREAT, kFileMode);
  if (!opened) return std::unexpected(os_error(opened.error()));
  platform::ForkLocalFd& file = *opened;
  // Held until the descriptor closes; it orders this store against other stores and processes.
  if (int failed = platform::flock_retrying(file.get(), LOCK_EX); failed != 0) return std::unexpected(os_error(failed));
  auto saved = [&]() -> StoreResult<std::uint64_t> {
    auto end = mend_torn_tail(file.get());
    if (!end) return std::unexpected(std::move(end.error()));
    // Records are appended in the order of their numbers, so the last one has the highest.
    if (end->last_number && *end->last_number >= numbered.seq) {
      numbered.seq = *end->last_number + 1;
      text = platform::json::to_text(numbered);
    }
    std::string line;
    line.reserve(text->size() + 2);
    if (end->needs_line_feed) line.push_back('\n');
    line.append(*text);
    line.push_back('\n');
    // A part that could not be cut off is met by the next append's mending.
    if (auto appended = platform::append_whole(file.get(), line); !appended) {
      return std::unexpected(os_error(appended.error().error));
    }
    if (int failed = sync_data(file.get()); failed != 0) return std::unexpected(os_error(failed));
    return numbered.seq;
  }();
  // Unlocked before the close: a child forked a moment ago may not yet have closed its copy.
  ::flock(file.get(), LOCK_UN);
  if (file.close() != 0 && saved) return std::unexpected(os_error(errno));
  return saved;
}

StoreResult<std::optional<EventWaitRecord>> JsonlTaskStore::load_event_wait(const TaskId& task) {
  auto path = file_of(task, kEventWaitFile);
  if (!path) return std::unexpected(std::move(path.error()));
  return load_document<EventWaitRecord>(*path);
}

StoreResult<void> JsonlTaskStore::save_event_wait(const TaskId& task, const platform::json::Value& descriptor) {
  if (auto valid = validate_task_id(task.value); !valid) return valid;
  const EventWaitRecord record{descriptor, platform::UtcDateTime::now()};
  auto text = readable_text(platform::json::to_measured_text(record), kEventWaitFile);
  if (!text) return std::unexpected(std::move(text.error()));
  return replace_document(task, kEventWaitFile, *text);
}

StoreResult<void> JsonlTaskStore::clear_event_wait(const TaskId& task) {
  auto path = file_of(task, kEventWaitFile);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto lock = task_lock(task.value);
  std::lock_guard held(*lock);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

StoreResult<void> JsonlTaskStore::remove(const TaskId& task) {
  if (auto valid = validate_task_id(task.value); !valid) return valid;
  const fs::path directory = root_ / task.value;
  const fs::path root_lock = root_ / kRootLockDirectory / task.value;
  // Held while the files go, so that no change or run starts on them meanwhile; a missing
  // directory has none. Taken before the task's lock of this store, as a change takes them: a
  // change holds the directory's while its writes wait for the task's.
  auto turn = take_directory_turn(directory, platform::CancellationToken(), platform::deadline_after(kChangeWait));
  if (!turn) return std::unexpected(std::move(turn.error()));
  const auto lock = task_lock(task.value);
  std::lock_guard held(*lock);
  // A run of this process holds the task whatever became of its lock files.
  if (held_in_process(directory)) return std::unexpected(StoreError{std::string(kRunningText)});
  // A lock whose directory is missing is held by nobody.
  std::vector<platform::FileLock> holds;
  for (const fs::path& lock_path : {root_lock, directory / kRunLockFile}) {
    if (!directory_identity(lock_path.parent_path())) continue;
    auto taken = lock_at(lock_path, lock_path == root_lock ? kRootLockRelease : platform::FileLock::OnRelease::Keep);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return std::unexpected(StoreError{std::string(kRunningText)});
    holds.push_back(std::move(**taken));
  }
  std::error_code error;
  fs::remove_all(directory, error);
  {
    // Lock order: the task's lock, then the map's; task_lock never holds the map's while waiting.
    std::lock_guard guard(locks_mutex_);
    locks_.erase(task.value);
    swept_.erase(task.value);
  }
  if (error) return std::unexpected(os_error(error));
  return {};
}

StoreResult<std::vector<TaskSummary>> JsonlTaskStore::list_tasks() {
  std::vector<TaskSummary> rows;
  std::error_code error;
  fs::directory_iterator entries(root_, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return rows;
    return std::unexpected(os_error(error));
  }
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(os_error(error));
    const fs::directory_entry& entry = *entries;
    std::error_code kind_error;
    if (!entry.is_directory(kind_error)) continue;
    const std::string name = entry.path().filename().string();
    if (!platform::is_valid_utf8(name) || !validate_task_id(name)) continue;
    // A state without its definition is no task that restore can take up again.
    struct stat plan {};
    if (::stat((entry.path() / kPlanFile).c_str(), &plan) != 0 || !S_ISREG(plan.st_mode)) continue;
    auto text = read_optional(entry.path() / kStateFile);
    if (!text || !*text) continue;
    auto state = platform::json::from_text<workflow::WorkflowState>(**text);
    if (!state) continue;
    rows.push_back(TaskSummary{name, state->status, std::move(state->current_step), state->step_history.size(),
                               state->started_at, state->ended_at, std::move(state->reason),
                               std::move(state->planned_by)});
  }
  if (error) return std::unexpected(os_error(error));
  std::stable_sort(rows.begin(), rows.end(), [](const TaskSummary& left, const TaskSummary& right) {
    if (!right.started_at) return left.started_at.has_value();
    return left.started_at && *left.started_at > *right.started_at;
  });
  return rows;
}

StoreResult<StoredTaskHold> JsonlTaskStore::take_hold(const TaskId& task, const HoldRequest& request) {
  auto files = run_lock_files(task);
  if (!files) return std::unexpected(std::move(files.error()));
  const auto& [directory, task_lock, root_lock] = *files;
  const auto busy = [] { return StoredTaskHold{}; };
  if (!request.stored && !directory_identity(directory)) {
    // Before anything is made: no task directory removed meanwhile is made again for a task this
    // process runs. A directory that is there is waited for below, as a run that only starts or
    // ends there is.
    if (held_in_process(directory)) return busy();
    if (auto made = make_directories(directory); !made) return std::unexpected(std::move(made.error()));
    note_root();
  }
  auto turn = take_directory_turn(directory, request.stop,
                                  request.deadline.value_or(platform::deadline_after(kChangeWait)));
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (!*turn) {
    if (held_in_process(directory)) return busy();
    if (request.stored) return StoredTaskHold{.gone = true};
    return std::unexpected(os_error(ENOENT));
  }
  RunHold hold;
  hold.directory_device = (*turn)->device();
  hold.directory_inode = (*turn)->inode();
  // No run starts without this lock, so one that holds the task now holds its files, or, in this
  // process, its entry in the table whatever became of them.
  if (held_in_process(directory)) return busy();
  // Looked at without making a lock file: a change makes none, and a run makes them only once
  // admitted. No other run can take them meanwhile, as none starts without the directory's lock.
  for (const fs::path* lock_path : {&root_lock, &task_lock}) {
    auto held = platform::FileLock::is_held(*lock_path);
    if (!held) return std::unexpected(os_error(held.error()));
    if (*held) return busy();
  }
  // A run keeps it too until it is admitted and holds its own locks.
  hold.turn = std::move(*turn);
  return StoredTaskHold{std::move(hold)};
}

StoreResult<StoredTaskHold> JsonlTaskStore::hold_admitted_run(const TaskId& task, const HoldRequest& request,
                                                              RunHold taken) {
  auto files = run_lock_files(task);
  if (!files) return std::unexpected(std::move(files.error()));
  const auto& [directory, task_lock, root_lock] = *files;
  const auto busy = [] { return StoredTaskHold{}; };
  const auto gone = [] { return StoredTaskHold{.gone = true}; };
  RunHold hold = std::move(taken);
  if (auto made = make_directories(root_lock.parent_path()); !made) return std::unexpected(std::move(made.error()));
  for (auto [lock_path, slot] : {std::pair(&root_lock, &hold.root_lock), std::pair(&task_lock, &hold.task_lock)}) {
    auto locked = lock_at(*lock_path, slot == &hold.root_lock ? kRootLockRelease : platform::FileLock::OnRelease::Keep);
    if (!locked) {
      if (request.stored && !directory_identity(directory)) return gone();
      return std::unexpected(std::move(locked.error()));
    }
    if (!*locked) return busy();
    *slot = std::move(*locked);
  }
  const DirectoryKey key = directory_key(directory);
  auto entry = enter_held(key);
  if (!entry) {
    if (request.stored && !directory_identity(directory)) return gone();
    return std::unexpected(std::move(entry.error()));
  }
  if (!*entry) return busy();
  hold.in_process = HeldInProcess(**entry, platform::fork_generation());
  // The run is seen by its lock files and its entry from now on: the directory's lock goes (once
  // the holder lets go of it, when asked to keep it), so that changes and other runs find it.
  if (!request.keep_turn) hold.turn.reset();
  return StoredTaskHold{std::move(hold)};
}

StoreResult<HoldCheck> JsonlTaskStore::confirm_hold(const TaskId& task, RunHold& hold) {
  const bool run = hold.task_lock && hold.root_lock;
  if (!hold.turn && !run) return HoldCheck::Kept;
  const fs::path directory = root_ / task.value;
  const auto identity = directory_identity(directory);
  if (!identity || *identity != std::pair(hold.directory_device, hold.directory_inode)) {
    return std::unexpected(StoreError{"task directory was removed or replaced while " +
                                      std::string(run ? "a run held the task" : "a change of the task was made") +
                                      ": " + directory.string()});
  }
  // A change holds no lock file to take again.
  if (!run) return HoldCheck::Kept;
  bool kept = false;   // a lock whose path named its file all along
  bool named = false;  // a lock whose path names its file now
  for (std::optional<platform::FileLock>* lock : {&hold.task_lock, &hold.root_lock}) {
    if ((*lock)->still_named()) {
      kept = named = true;
      continue;
    }
    // Taken again where it can be: while another holds the new file for a moment (to find the
    // other lock held), the other lock keeps it out, and the next write tries again.
    fs::path lock_path = (*lock)->path();
    if (!make_directories(lock_path.parent_path())) continue;
    auto again = platform::FileLock::try_lock(
        lock_path, lock == &hold.root_lock ? kRootLockRelease : platform::FileLock::OnRelease::Keep);
    if (again && *again) {
      *lock = std::move(**again);
      named = true;
    }
  }
  if (kept) return HoldCheck::Kept;
  // With the files of both locks gone, nothing kept another process out: one that holds the new
  // files now runs the task.
  if (!named) {
    return std::unexpected(StoreError{
        "the lock files of the task were taken away while a run held it, and another run holds it now: " +
        directory.string()});
  }
  return HoldCheck::TakenAgain;
}

StoreResult<std::optional<platform::FileLock>> JsonlTaskStore::take_turn(const TaskId& task,
                                                                        const platform::CancellationToken& stop) {
  if (auto valid = validate_task_id(task.value); !valid) return std::unexpected(std::move(valid.error()));
  return take_directory_turn(root_ / task.value, stop, platform::deadline_after(kChangeWait));
}

}  // namespace tessel_runtime::lifecycle
