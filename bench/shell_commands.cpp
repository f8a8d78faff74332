// Cost of shell commands run through the local execution environment (what the bash tool and the
// shell executor call): N short commands at once, one thread each, and N one after another. What
// a run does besides starting the shell and reading its output (waiting for what the command left
// in its session) must not grow with the number of processes on the machine: run it once on a
// quiet machine and once beside a few thousand idle processes.
//
//   bench_shell_commands [parallel] [sequential] [command]    (default 200 100 "echo hi")
//
// Prints one line per measurement, each figure the best of 3:
// "name<TAB>commands<TAB>wall s<TAB>cpu s (this program, user+sys)<TAB>cpu s (the commands)".

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tessel_runtime_sandbox_os/os_env.hpp"

namespace {

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

struct Cost {
  double wall = 0;
  double own_cpu = 0;
  double children_cpu = 0;
};

// Runs `commands` commands, `at_once` at a time; a failed command ends the program.
Cost measure(const tessel_runtime_sandbox_os::OsEnv& env, const std::string& command, int commands, bool at_once) {
  auto run_one = [&] {
    tessel_types::ShellOptions options;
    options.timeout = std::chrono::seconds(60);
    auto ran = env.execute_shell(command, std::move(options));
    if (!ran) {
      std::fprintf(stderr, "command failed\n");
      std::exit(1);
    }
  };
  const double own_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  if (at_once) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(commands));
    for (int index = 0; index < commands; ++index) threads.emplace_back(run_one);
    for (auto& thread : threads) thread.join();
  } else {
    for (int index = 0; index < commands; ++index) run_one();
  }
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.own_cpu = cpu_seconds(RUSAGE_SELF) - own_before;
  cost.children_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const int parallel = argc > 1 ? std::atoi(argv[1]) : 200;
  const int sequential = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string command = argc > 3 ? argv[3] : "echo hi";
  const tessel_runtime_sandbox_os::OsEnv env(".");
  struct Case {
    const char* name;
    int commands;
    bool at_once;
  };
  for (const Case& each : {Case{"parallel", parallel, true}, Case{"sequential", sequential, false}}) {
    Cost best{1e9, 1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
      Cost cost = measure(env, command, each.commands, each.at_once);
      best.wall = std::min(best.wall, cost.wall);
      best.own_cpu = std::min(best.own_cpu, cost.own_cpu);
      best.children_cpu = std::min(best.children_cpu, cost.children_cpu);
    }
    std::printf("%s\t%d\t%.3f\t%.3f\t%.3f\n", each.name, each.commands, best.wall, best.own_cpu, best.children_cpu);
  }
  return 0;
}
