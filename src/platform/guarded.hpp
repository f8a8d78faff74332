#pragma once
// A value behind its own mutex, reached only through short critical sections. A native failure
// (an exception) that leaves a critical section marks the lock broken, because the value may now
// be half-changed: every later `with` then stops with a native failure of its own instead of
// working on that value. `with_even_if_broken` is for the few clean-up steps that must run
// regardless (returning a phase to idle, putting a token back).
//
//   platform::Guarded<Totals> totals;
//   totals.with([&](Totals& t) { t.count += 1; });
//   std::uint64_t seen = totals.with([](const Totals& t) { return t.count; });
//
// Never wait, call out or take another lock inside a critical section.

#include <mutex>
#include <utility>

#include "platform/panic.hpp"

namespace platform {

// The text of the native failure that a broken lock gives.
inline constexpr const char* kBrokenLockText = "lock broken by an earlier native failure in a critical section";

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `work(value)` under the lock and returns what it returns.
  template <typename Work>
  decltype(auto) with(Work&& work) {
    std::lock_guard lock(mutex_);
    if (broken_) panic(kBrokenLockText);
    return run(std::forward<Work>(work));
  }

  // As `with` when the lock is free at once; false, without running `work`, when it is held.
  template <typename Work>
  bool try_with(Work&& work) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (broken_) panic(kBrokenLockText);
    run(std::forward<Work>(work));
    return true;
  }

  // As `with`, but also on a broken lock.
  template <typename Work>
  decltype(auto) with_even_if_broken(Work&& work) {
    std::lock_guard lock(mutex_);
    return run(std::forward<Work>(work));
  }

  bool is_broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  template <typename Work>
  decltype(auto) run(Work&& work) {
    try {
      return std::forward<Work>(work)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  mutable std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

}  // namespace platform
