#pragma once
// Tests of child processes: whether a process has gone away.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace platform::test_support {

// True once the process is gone or only waits to be reaped by its new parent; gives up, false,
// after about five seconds.
inline bool process_ended(long pid) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto state_at = text.rfind(')') + 2;
    if (state_at < text.size() && (text[state_at] == 'Z' || text[state_at] == 'X')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace platform::test_support
