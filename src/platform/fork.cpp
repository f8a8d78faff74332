#include "platform/fork.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>

#include "platform/panic.hpp"

namespace platform {
namespace {

struct Held {
  std::mutex* lock = nullptr;
  std::function<void()> in_child;
};

// A fixed table, so that the handlers, which run inside fork(), neither allocate nor wait: an
// entry is whole before the count admits it. Only a few process-wide objects register.
struct Table {
  std::mutex adding;
  std::array<Held, 16> held;
  std::atomic<std::size_t> count{0};
  std::size_t taken = 0;  // entries locked by the fork under way
};

Table& table() {
  static Table* made = new Table();  // never destroyed: a fork may come during exit
  return *made;
}

void before_fork() {
  Table& t = table();
  t.taken = t.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < t.taken; ++i) t.held[i].lock->lock();
}

void after_fork_in_parent() {
  Table& t = table();
  for (std::size_t i = t.taken; i-- > 0;) t.held[i].lock->unlock();
}

void after_fork_in_child() {
  Table& t = table();
  for (std::size_t i = t.taken; i-- > 0;) {
    if (t.held[i].in_child) t.held[i].in_child();
    t.held[i].lock->unlock();
  }
}

}  // namespace

void hold_across_fork(std::mutex& lock, std::function<void()> in_child) {
  Table& t = table();
  // Registered with the first entry and outside any lock of ours: registering waits for a fork
  // under way, whose handlers find only whole entries.
  static const bool registered = (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child), true);
  (void)registered;
  std::lock_guard adding(t.adding);
  const std::size_t next = t.count.load(std::memory_order_relaxed);
  if (next == t.held.size()) panic("too many locks held across fork");
  t.held[next] = Held{&lock, std::move(in_child)};
  t.count.store(next + 1, std::memory_order_release);
}

}  // namespace platform
