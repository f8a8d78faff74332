#pragma once
// The lines of each file as the model last saw them, with a short tag computed from them, so an
// edit can name the version it was made against. An in-memory cache of bounded size shared by
// the read, write and edit tools of one file-tools plugin; never persisted.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessel_runtime_tools {

struct SnapshotEntry {
  // Four lowercase hexadecimal digits (`compute_tag` of the lines); in the store itself, empty for
  // lines kept without it until a lookup computes it.
  std::string tag;
  // Without line terminators, as the environment's line read gives them.
  std::vector<std::string> lines;
  // Set when recorded, refreshed by every successful lookup; chooses the entry to evict.
  std::chrono::system_clock::time_point last_access;
};

// The first two bytes of the SHA-256 digest of the lines joined with "\n", in lowercase hex.
std::string compute_tag(const std::vector<std::string>& lines);

// Paths are keys by their components (see `component_key`): "src//a.txt", "src/./a.txt" and
// "src/a.txt/" are one key, "./src/a.txt" and "src/../src/a.txt" are others. Callers pass paths
// already resolved against the working directory. Every operation is safe from any thread.
class FileSnapshotStore {
 public:
  static constexpr std::size_t kMaxEntries = 30;
  // Line text over this many bytes (each line counted with one terminator) is never kept.
  static constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

  // Stores the lines under the path, replacing its earlier entry, and returns their tag. A new
  // path in a full store first evicts the least recently recorded or looked-up entry. Lines over
  // the size cap are not kept, and an earlier entry for the path is dropped, since it no longer
  // describes the file; the tag is returned all the same.
  std::string record(const std::filesystem::path& path, std::vector<std::string> lines);
  // Stores the lines as `record` does without computing their tag, which a later `lookup` computes:
  // hashing a large file's lines costs more than the rest of an edit that has no use for the tag.
  void keep(const std::filesystem::path& path, std::vector<std::string> lines);

  // A copy of the path's entry, its tag computed, with its last access refreshed to now, or nothing.
  std::optional<SnapshotEntry> lookup(const std::filesystem::path& path);

  void invalidate(const std::filesystem::path& path);

 private:
  // An empty tag is computed by `lookup`.
  void keep_with_tag(const std::filesystem::path& path, std::vector<std::string> lines, std::string tag);

  std::mutex mutex_;
  std::unordered_map<std::string, SnapshotEntry> entries_;
};

// The handle that the tools of one plugin share.
using SharedSnapshotStore = std::shared_ptr<FileSnapshotStore>;

}  // namespace tessel_runtime_tools
