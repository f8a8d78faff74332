// Cost of one edit of a large file through the edit tool as the file-tools plugin gives it (with
// a snapshot store), over the local execution environment: the file is read, split into lines,
// changed, joined and written back whole, and its new lines recorded.
//
//   bench_file_edits [edits] [megabytes]    (default 100 edits of a 1 MB file)
//
// Prints "megabytes<TAB>edits<TAB>cpu ms per edit (user+sys)<TAB>minor faults per edit<TAB>wall ms
// per edit", each figure the best of 5 rounds. The processor time is what the edit itself costs;
// the minor faults count the fresh memory it touched (a page each); the wall time is mostly the
// disk's flush of each write, which other work on the machine slows at random.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "platform/mpsc.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_tools/edit_tool.hpp"
#include "tessel_runtime_tools/snapshot_store.hpp"
#include "tessel_types/tool.hpp"

namespace {

constexpr int kRounds = 5;
constexpr std::size_t kLineBytes = 64;  // 63 characters and the line feed

struct Cost {
  double cpu = 0;
  double faults = 0;
  double wall = 0;
};

struct Usage {
  double cpu;
  long faults;
};

Usage usage_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds_of = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return {seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), usage.ru_minflt};
}

std::filesystem::path scratch_directory() {
  const char* root = std::getenv("TMPDIR");
  std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/bench_file_edits.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// A swap of line `line` for a line of its own, so that every edit changes the file.
platform::json::Value edit_of(std::size_t line, int edit) {
  using platform::json::Value;
  const std::string text = "edited " + std::to_string(edit) + std::string(kLineBytes - 20, '-');
  return Value{{"path", "target.txt"},
               {"operations", Value::array({Value{{"type", "swap"}, {"start", line}, {"end", line},
                                                  {"lines", Value::array({text})}}})}};
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::atoi(argv[1]) : 100;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 1.0;
  const auto lines = static_cast<std::size_t>(megabytes * 1024 * 1024 / kLineBytes);

  const std::filesystem::path directory = scratch_directory();
  {
    std::ofstream file(directory / "target.txt", std::ios::binary);
    const std::string line = std::string(kLineBytes - 1, 'x') + "\n";
    for (std::size_t index = 0; index < lines; ++index) file << line;
  }
  auto env = std::make_shared<tessel_runtime_sandbox_os::OsEnv>(directory);
  const tessel_runtime_tools::EditTool tool(std::make_shared<tessel_runtime_tools::FileSnapshotStore>());
  auto [updates, unused_receiver] = platform::bounded_channel<tessel_types::ToolResult>(tessel_types::kToolUpdateCapacity);
  const tessel_types::ToolContext context{"call", env, platform::CancellationToken(), 0, nullptr, updates};

  Cost best;
  for (int round = 0; round < kRounds; ++round) {
    const Usage before = usage_now();
    const auto start = std::chrono::steady_clock::now();
    for (int edit = 0; edit < edits; ++edit) {
      if (!tool.execute(edit_of(1 + (static_cast<std::size_t>(edit) * 7919) % lines, edit), context)) {
        std::fprintf(stderr, "edit failed\n");
        return 1;
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Usage after = usage_now();
    const Cost cost{(after.cpu - before.cpu) * 1000 / edits, static_cast<double>(after.faults - before.faults) / edits,
                    wall * 1000 / edits};
    if (round == 0 || cost.cpu < best.cpu) best.cpu = cost.cpu;
    if (round == 0 || cost.faults < best.faults) best.faults = cost.faults;
    if (round == 0 || cost.wall < best.wall) best.wall = cost.wall;
  }
  std::printf("%.2f\t%d\t%.3f\t%.0f\t%.3f\n", megabytes, edits, best.cpu, best.faults, best.wall);
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return 0;
}
