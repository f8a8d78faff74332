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

// A fixed table, so that the handlers never wait for a registration: an entry is whole before the
// count admits it. Only a few process-wide objects register.
struct Table {
  std::mutex adding;
  std::array<Held, 16> held;
  std::atomic<std::size_t> count{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> forks{0};
};

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

Table& table() {
  static Table* made = [] {
    auto* made = new Table();  // never destroyed: a fork may come during exit
    // Outside any lock of ours: registering waits for a fork under way.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *made;
}

// The entries locked by the fork under way on this thread. Each forking thread has its own, so an
// entry registered while another thread forks is never released by a fork that did not take it.
thread_local std::size_t t_taken = 0;

void before_fork() {
  Table& t = table();
  t_taken = t.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < t_taken; ++i) t.held[i].lock->lock();
}

void after_fork_in_parent() {
  Table& t = table();
  t.forks.fetch_add(1, std::memory_order_acq_rel);
  for (std::size_t i = t_taken; i-- > 0;) t.held[i].lock->unlock();
}

void after_fork_in_child() {
  Table& t = table();
  t.generation.fetch_add(1, std::memory_order_acq_rel);
  for (std::size_t i = t_taken; i-- > 0;) {
    if (t.held[i].in_child) t.held[i].in_child();
    t.held[i].lock->unlock();
  }
}

}  // namespace

void hold_across_fork(std::mutex& lock, std::function<void()> in_child) {
  Table& t = table();
  std::lock_guard adding(t.adding);
  const std::size_t next = t.count.load(std::memory_order_relaxed);
  if (next == t.held.size()) panic("too many locks held across fork");
  t.held[next] = Held{&lock, std::move(in_child)};
  t.count.store(next + 1, std::memory_order_release);
}

std::uint64_t fork_generation() { return table().generation.load(std::memory_order_acquire); }

std::uint64_t forks_made() { return table().forks.load(std::memory_order_acquire); }

}  // namespace platform
