#pragma once
// This test program's lstat is the system's with a window onto it: a thread can have its own looks
// at files shown to a hook of its own, right after each look and before the caller sees what was
// found. A hook that waits holds the thread between a look at a file and whatever it does with
// what it saw, where a busy machine may leave a thread for a while.

#include <sys/stat.h>

#include <functional>
#include <string_view>

namespace tessel_runtime_sandbox_os {

using LookHook = std::function<void(std::string_view path, const struct stat& found)>;

// While it lives, every lstat of the thread that made it that finds something is shown to `hook`
// on that thread. The hook's own looks are not shown to it.
class WatchedLooks {
 public:
  explicit WatchedLooks(LookHook hook);
  WatchedLooks(const WatchedLooks&) = delete;
  WatchedLooks& operator=(const WatchedLooks&) = delete;
  ~WatchedLooks();

 private:
  LookHook hook_;
};

}  // namespace tessel_runtime_sandbox_os
