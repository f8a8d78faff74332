// Appends 100,000 entries to an on-disk session, then loads them with a fresh storage object,
// reporting entries per second and megabytes per second for both.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tessel_agent/session/jsonl.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessel_agent::session;

constexpr int kEntries = 100'000;

// The steady clock never steps back, so a change of the system time during a run cannot distort a
// measurement.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The number makes each text different and slightly longer as it grows, from "message number 0" up
// to "message number 99999".
SessionEntryPayload message(int n) {
  return AgentMessage{tessel_types::UserMessage{
      .content = {tessel_types::ContentBlock::Text{"message number " + std::to_string(n) +
                                                   ": list the files in src and read the two largest"}},
      .timestamp = platform::UtcDateTime::now()}};
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("korvo-bench-session-" + EntryId::generate().to_string());
  JsonlSessionRepo repo(root);
  auto storage = repo.create(std::nullopt, "bench-model");
  if (!storage) {
    std::fprintf(stderr, "create failed: %s\n", storage.error().to_string().c_str());
    return 1;
  }
  const fs::path log = root / (*storage)->metadata()->id / "entries.jsonl";

  // Empty for the first entry, which becomes the root. Each later entry names the one before it,
  // so the log is one unbranched chain.
  std::optional<EntryId> parent;
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kEntries; ++n) {
    // Making the id, the message and the timestamp falls inside the timed loop, so the append
    // figure includes their cost.
    const EntryId id = (*storage)->create_entry_id();
    auto appended = (*storage)->append_entry(
        SessionEntry{.id = id, .parent_id = parent, .timestamp = platform::UtcDateTime::now(), .payload = message(n)});
    if (!appended) {
      std::fprintf(stderr, "append failed: %s\n", appended.error().to_string().c_str());
      return 1;
    }
    parent = id;
  }
  const double append_seconds = seconds_since(start);
  // A megabyte here is 1,000,000 bytes. The size is kept for the load figures below, so both rates
  // count the same bytes.
  const double megabytes = static_cast<double>(fs::file_size(log)) / 1e6;
  std::printf("append: %d entries, %.1f MB in %.3f s: %.0f entries/s, %.1f MB/s\n", kEntries, megabytes,
              append_seconds, kEntries / append_seconds, megabytes / append_seconds);

  auto reopened = JsonlSessionStorage::open(log.parent_path(), new_session_metadata(std::nullopt, std::nullopt));
  // The clock restarts after open has returned, so the load figure covers the path_to_root call
  // alone.
  start = std::chrono::steady_clock::now();
  auto path = (*reopened)->path_to_root(*parent);
  const double load_seconds = seconds_since(start);
  // Walking up from the last id must pass through every entry of the chain; any other count means
  // that entries or parent links were lost.
  if (!path || path->size() != kEntries) {
    std::fprintf(stderr, "load failed\n");
    return 1;
  }
  std::printf("load + path_to_root: %d entries in %.3f s: %.0f entries/s, %.1f MB/s\n", kEntries, load_seconds,
              kEntries / load_seconds, megabytes / load_seconds);
  fs::remove_all(root);
  return 0;
}
