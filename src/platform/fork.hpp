#pragma once
// Process-wide state that a forked child can use. Only the forking thread lives on in a child: a
// lock that another thread held at the fork would stay held there for ever, and whatever names
// the parent's other threads (threads waiting for work, counts of threads) names nothing.
//
//   Registry& registry() {
//     static Registry* made = [] {
//       auto* made = new Registry();  // never destroyed
//       platform::hold_across_fork(made->mutex, [made] { made->waiting.clear(); });
//       return made;
//     }();
//     return *made;
//   }

#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

// From now on, every fork() of the process takes `lock` first, so that no other thread holds it
// then and the state it guards is whole in the child; the parent releases it after the fork, and
// the child runs `in_child` (when given) with the lock held, then releases it. `lock` and what
// `in_child` reaches must never be destroyed. `in_child` runs inside fork(), in the child: it may
// allocate (the C library's allocator is usable there), but it must not wait, take another lock,
// reach a static that may still be being made, or call into Python.
void hold_across_fork(std::mutex& lock, std::function<void()> in_child = nullptr);

// How many forks lie between the first process and this one: 0 there, one more in each forked
// child, from the moment fork() returns in it. An object that cannot be held across fork (one that
// may be destroyed) notes the generation it was made in and renews its state when it finds itself
// in a later one.
std::uint64_t fork_generation();

// How many forks this process has made, each counted in the parent once its child exists and
// before the locks held across it are let go: a thread that takes such a lock after reading the
// count finds it changed if a child was made since (and then has a copy of every descriptor that
// was open at that moment).
std::uint64_t forks_made();

}  // namespace platform
