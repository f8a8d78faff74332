/*
 * Keeps recorded file lines in a mutex-guarded map whose keys come from component_key. Both ways
 * of storing go through keep_with_tag, which turns away oversized text, makes room in a full map
 * and then replaces the path's entry. Hashing and the size count run outside the lock, so threads
 * wait on each other just for map work and the copy in lookup.
 */
#include "tessel_runtime_tools/snapshot_store.hpp"

#include <span>

#include "platform/sha256.hpp"
#include "tessel_runtime_sandbox_os/path.hpp"

namespace tessel_runtime_tools {
namespace {

std::size_t line_bytes(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const auto& line : lines) {
    total += line.size() + 1;
  }
  return total;
}

}  // namespace

std::string compute_tag(const std::vector<std::string>& lines) {
  std::string joined;
  joined.reserve(line_bytes(lines));
  for (std::size_t index = 0; index < lines.size(); ++index) {
    // Joined without a final separator: "a" and "b" hash as "a\nb". An empty list and a list of
    // one empty line both hash as empty text, so they share a tag.
    if (index > 0) joined += '\n';
    joined += lines[index];
  }
  auto digest = platform::sha256(joined);
  return platform::to_hex(std::span(digest).first(2));
}

std::string FileSnapshotStore::record(const std::filesystem::path& path, std::vector<std::string> lines) {
  std::string tag = compute_tag(lines);
  keep_with_tag(path, std::move(lines), tag);
  return tag;
}

void FileSnapshotStore::keep(const std::filesystem::path& path, std::vector<std::string> lines) {
  keep_with_tag(path, std::move(lines), std::string());
}

void FileSnapshotStore::keep_with_tag(const std::filesystem::path& path, std::vector<std::string> lines,
                                      std::string tag) {
  // Size and key are computed before the lock is taken.
  const bool oversize = line_bytes(lines) > kMaxLineBytes;
  std::string key = tessel_runtime_sandbox_os::component_key(path);
  if (oversize) {
    // Must come before the lock below: invalidate locks the same mutex, which is not recursive.
    invalidate(path);
    return;
  }
  SnapshotEntry entry{std::move(tag), std::move(lines), std::chrono::system_clock::now()};

  std::lock_guard lock(mutex_);
  // Replacing a path already stored adds no entry, so it evicts nothing. A 31st path first removes
  // the entry with the oldest access time, found by scanning them all.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_access < oldest->second.last_access) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<SnapshotEntry> FileSnapshotStore::lookup(const std::filesystem::path& path) {
  std::string key = tessel_runtime_sandbox_os::component_key(path);
  std::optional<SnapshotEntry> entry;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    found->second.last_access = std::chrono::system_clock::now();
    entry = found->second;
  }
  // Lines kept without their tag have it computed here, on the copy, outside the lock.
  if (entry->tag.empty()) entry->tag = compute_tag(entry->lines);
  // The stored entry keeps its empty tag, so another lookup of the same kept lines hashes them
  // again.
  return entry;
}

void FileSnapshotStore::invalidate(const std::filesystem::path& path) {
  std::string key = tessel_runtime_sandbox_os::component_key(path);
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

}  // namespace tessel_runtime_tools
