#pragma once
// Replacing a file's whole contents so that a reader sees either the old file or the new one,
// never a part: the contents go to a temporary file in the same directory, which is flushed to
// disk and then renamed over the target. The temporary file has a name of its own, hidden and
// random, so that writers replacing one file at once (threads or processes) never write into
// each other's: each publishes a whole file, and the last rename wins.
//
//   if (auto written = platform::replace_file(dir / "plan.json", text); !written) {
//     return std::unexpected(StoreError::io(platform::os_error_text(written.error())));
//   }

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/cancellation.hpp"
#include "platform/file_read.hpp"

namespace platform {

struct ReplaceOptions {
  // Mode bits of the new file (the process's umask still applies).
  unsigned permissions = 0666;
  // Whether the directory is flushed after a rename over a file that was there already. The new
  // contents are always flushed before the rename, so without this a crash leaves the old file or
  // the new one, both whole: the new name is then durable only once the file system commits the
  // rename (with the next flush of any file, on most), which saves a file rewritten often one of
  // its two flushes. A file that was not there before always has its directory flushed.
  bool sync_directory_on_replace = true;
};

// On failure the target is unchanged and no temporary file is left behind; a writer killed on
// the way leaves its temporary file, ".<file name>.<16 hex digits>.tmp" beside the target. The
// writer holds a lock on it (flock) from its creation until the rename, which a process's death
// releases. The hex digits are the same few numbers for every writer of one file, first free
// first, so that a sweep can look them up by name; only a writer that finds them all taken by
// writers at work takes a random name.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view contents,
                                                  const ReplaceOptions& options = {});

// A turn at writing one file in this process. The writers of a file take turns one after
// another, however they name it: through a symbolic link or another hard link they wait for each
// other too, since the turn is taken for what the path leads to (the file there, or the name a new
// one gets), and a writer that finds a new file in its place once it has the turn (a replacement
// is a new file) goes on with that file's turn, so that however many wait, no two holders of
// turns write one file at once. Whoever holds a turn may read the file, change the content and
// write it back (`rewrite_file`), with no write of another turn holder in between. Other
// processes are not waited for.
class FileTurn {
 public:
  // Waits for the turns of the file `path` leads to (its symbolic links followed) taken before,
  // until `cancel` is cancelled (ECANCELED, also when it is cancelled already). Fails otherwise
  // only where a link cannot be read or leads on too far (ELOOP).
  static std::expected<FileTurn, std::error_code> take(const std::filesystem::path& path,
                                                       const CancellationToken& cancel);
  // Where the links of the path lead: what a write in this turn writes.
  const std::filesystem::path& target() const { return target_; }

 private:
  struct Held;
  struct Leave {
    void operator()(Held* held) const;
  };
  FileTurn(std::filesystem::path target, std::unique_ptr<Held, Leave> held)
      : target_(std::move(target)), held_(std::move(held)) {}
  std::filesystem::path target_;
  std::unique_ptr<Held, Leave> held_;
};

// Rewrites a file that people keep (a user's file, as opposed to a store's own) with `contents`,
// whole or not at all, in the file's turn, which the caller holds: after any failure the file
// holds its old content, or is still absent.
//
// The write goes where the system's own would: a symbolic link is followed to the file it leads
// to (one that leads nowhere to the file it would create) and stays a link; a missing file is
// made with mode 0666 less the umask. What is not a regular file (a FIFO, a device, a socket) is
// refused before anything is opened; a directory fails with EISDIR. A new content larger than
// the process's file-size limit fails with EFBIG before anything is written, so no SIGXFSZ is
// raised.
//
// An existing file is replaced as `replace_file` does, the new file given the old one's owner,
// group and mode first. It is rewritten in place instead where a replacement would change what it
// is or cannot be made: a file with several hard links (a new file would leave the other names
// with the old content), a directory where this process may not make or rename a file, an owner
// or group it cannot give, a disk without room for a second copy, a name too long to make a
// temporary name of. In place, room for the new content is reserved before the first byte is
// written where the file system can, the old content is kept in memory, and a write that fails all
// the same is undone by writing it back; `OldContentLost` when that fails too. A crash or a kill in
// the middle of a write in place can leave a part of it. Another process writing the same file in
// place at the same moment (no lock is taken that another program could see or hold) can leave a
// mix of both.
//
// A writer killed during a replacement leaves its temporary file beside the target. Every
// rewrite_file of that file first removes those of the numbered names that no living writer
// holds, a look-up each, whatever its outcome; one that meets a full disk (ENOSPC, EDQUOT) also
// removes those of random names (`remove_stale_temporaries`), and tries once more if that freed
// any.
std::expected<void, FileFailure> rewrite_file(const FileTurn& turn, std::string_view contents);

// Removes the temporary files that writers of `path` died with: those of replace_file's naming
// for this target that no living writer holds locked, found by listing the directory. Nothing
// else in the directory is touched, and a writer at work, in this process or another, keeps its
// file. Best effort: what cannot be listed or removed stays. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// An operating-system error as text: the system's message, then " (os error N)".
std::string os_error_text(const std::error_code& error);

}  // namespace platform
