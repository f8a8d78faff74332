#include "tessel_runtime_sandbox_os/watched_looks.hpp"

#include <fcntl.h>

#include <utility>

namespace tessel_runtime_sandbox_os {
namespace {

// A plain pointer, so that a look during the thread's end finds no object already destroyed.
thread_local LookHook* t_hook = nullptr;

}  // namespace

WatchedLooks::WatchedLooks(LookHook hook) : hook_(std::move(hook)) { t_hook = &hook_; }

WatchedLooks::~WatchedLooks() { t_hook = nullptr; }

}  // namespace tessel_runtime_sandbox_os

// Stands in for the C library's lstat for every caller in this program; fstatat without following
// the last link is the same look.
extern "C" int lstat(const char* __restrict path, struct stat* __restrict found) noexcept {
  const int result = ::fstatat(AT_FDCWD, path, found, AT_SYMLINK_NOFOLLOW);
  if (result != 0 || tessel_runtime_sandbox_os::t_hook == nullptr) return result;
  tessel_runtime_sandbox_os::LookHook* hook = std::exchange(tessel_runtime_sandbox_os::t_hook, nullptr);
  (*hook)(path, *found);
  tessel_runtime_sandbox_os::t_hook = hook;
  return result;
}
