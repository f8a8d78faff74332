#pragma once
// Waiting for a process group to be gone, as a cancelled or timed-out command must leave it.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace testing_support {

// True once no process of the group is left; false when one is still alive after about 5 s.
inline bool process_group_ends(pid_t group) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(-group, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testing_support
