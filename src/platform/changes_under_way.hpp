#pragma once
// The changes of files that this process has under way, which an orderly exit lets end rather
// than cutting them off: a file rewritten in place (one with several hard links) that the end of
// the process cut would keep the new head on the old tail. A hard kill is not waited for.
//
//   auto under_way = platform::ChangeUnderWay::begin(path);
//   if (!under_way) return refused();   // the process is exiting: a change begun now may be cut
//   ... read, change and write the file ...
//
//   // In the exit hook, before the threads that make changes are stopped with the process:
//   for (const auto& file : platform::finish_changes(platform::deadline_after(std::chrono::seconds(30)))) ...
//
// A change that writes a temporary file beside its file (a replacement) names it while it has it
// (TemporaryOfChange): an exit that stops waiting for the change removes it, as the next write of
// the file would remove one that a killed writer left.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/cancellation.hpp"

namespace platform {

// Counts one change of `file` as under way for its lifetime, on the calling thread.
class ChangeUnderWay {
 public:
  struct Entry;
  // Nothing once finish_changes has begun.
  static std::optional<ChangeUnderWay> begin(std::filesystem::path file);
  ChangeUnderWay(ChangeUnderWay&& other) noexcept;
  ChangeUnderWay& operator=(ChangeUnderWay&&) = delete;
  ChangeUnderWay(const ChangeUnderWay&) = delete;
  ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;
  ~ChangeUnderWay();

 private:
  explicit ChangeUnderWay(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

// The temporary file that the calling thread's change under way writes, from its creation until
// it is renamed over the file or removed. Outside a change it does nothing.
class TemporaryOfChange {
 public:
  explicit TemporaryOfChange(const std::filesystem::path& temporary);
  TemporaryOfChange(const TemporaryOfChange&) = delete;
  TemporaryOfChange& operator=(const TemporaryOfChange&) = delete;
  ~TemporaryOfChange();

  // Runs `use` (a rename or removal of the temporary file by its name; true on success), unless
  // an exit that stopped waiting has removed the file: then false, with errno ENOENT, and nothing
  // done, as the name may be another writer's by now.
  template <typename Use>
  bool unless_swept(Use&& use) {
    if (!lock()) return false;
    const bool done = use();
    unlock();
    return done;
  }

 private:
  bool lock();
  void unlock();
  std::shared_ptr<ChangeUnderWay::Entry> entry_;
};

// From now on refuses every change, then waits until those under way have ended or `deadline`
// passes. Returns the files of the changes still under way then (none: all have ended), having
// removed the temporary files they write. Once called, changes stay refused for the life of the
// process.
std::vector<std::filesystem::path> finish_changes(Deadline deadline);

}  // namespace platform
