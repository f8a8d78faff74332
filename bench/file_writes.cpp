// Cost of writing one file through the local execution environment (what the write and edit tools
// call) beside many other files in its directory: a write must cost the same beside 100,000
// neighbours as beside 10, since agents write into data folders and package trees.
//
//   bench_file_writes [writes] [neighbours...]    (default 200, then 10 and 100000)
//
// Prints one line per directory, each figure the best of 5:
// "neighbours<TAB>writes<TAB>wall s<TAB>ms per write<TAB>cpu s (user+sys)", then the ratios of the
// last directory's figures to the first's. The wall time is mostly the disk's flushes, which other
// work on the machine slows at random; the processor time is what the writes themselves cost.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cancellation.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"

namespace {

constexpr int kRounds = 5;

// A new directory under TMPDIR (else /tmp) holding `neighbours` empty files.
std::filesystem::path directory_with(std::size_t neighbours) {
  const char* root = std::getenv("TMPDIR");
  std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/bench_file_writes.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::filesystem::path directory(pattern);
  for (std::size_t index = 0; index < neighbours; ++index) {
    const std::filesystem::path neighbour = directory / ("neighbour-" + std::to_string(index) + ".txt");
    const int fd = ::open(neighbour.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      std::exit(1);
    }
    ::close(fd);
  }
  return directory;
}

struct Cost {
  double wall = 0;
  double cpu = 0;
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds_of = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

Cost cost_of(const tessel_runtime_sandbox_os::OsEnv& env, int writes) {
  const std::string content(1024, 'x');
  const platform::CancellationToken cancel;
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (int index = 0; index < writes; ++index) {
    if (!env.write_file("target.txt", content + std::to_string(index), cancel)) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_seconds() - cpu_before};
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<std::size_t> counts;
  for (int index = 2; index < argc; ++index) counts.push_back(static_cast<std::size_t>(std::atoll(argv[index])));
  if (counts.empty()) counts = {10, 100000};
  // The directories take turns, round after round, so that a change of load on the machine (its
  // disk's flushes above all) weighs on each alike.
  std::vector<std::filesystem::path> directories;
  for (std::size_t neighbours : counts) directories.push_back(directory_with(neighbours));
  std::vector<Cost> best_of(counts.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t index = 0; index < counts.size(); ++index) {
      const tessel_runtime_sandbox_os::OsEnv env(directories[index]);
      const Cost cost = cost_of(env, writes);
      Cost& best = best_of[index];
      if (round == 0 || cost.wall < best.wall) best.wall = cost.wall;
      if (round == 0 || cost.cpu < best.cpu) best.cpu = cost.cpu;
    }
  }
  for (std::size_t index = 0; index < counts.size(); ++index) {
    const Cost& best = best_of[index];
    std::printf("%zu\t%d\t%.3f\t%.3f\t%.3f\n", counts[index], writes, best.wall, best.wall * 1000 / writes, best.cpu);
    std::error_code ignored;
    std::filesystem::remove_all(directories[index], ignored);
  }
  std::printf("ratio %zu/%zu neighbours: wall %.2f, cpu %.2f\n", counts.back(), counts.front(),
              best_of.back().wall / best_of.front().wall, best_of.back().cpu / best_of.front().cpu);
  return 0;
}
