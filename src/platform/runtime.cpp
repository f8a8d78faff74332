#include "platform/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fork.hpp"
#include "platform/log.hpp"
#include "platform/panic.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

thread_local bool t_task_thread = false;
thread_local int t_scopes = 0;

// How long an idle thread waits for work before it ends.
std::atomic<std::chrono::nanoseconds::rep> g_keep_alive{std::chrono::nanoseconds(10s).count()};

std::chrono::nanoseconds keep_alive() { return std::chrono::nanoseconds(g_keep_alive.load(std::memory_order_relaxed)); }

class ThreadPool;
thread_local ThreadPool* t_pool = nullptr;  // the pool whose thread this is

// A pool of threads made on demand: a job goes to an idle thread when one is waiting, else to a
// new thread; a thread idle for `keep_alive` ends. Threads are detached and the pool is never
// destroyed, so a thread still busy at process exit never touches a destroyed pool.
class ThreadPool {
 public:
  ThreadPool(const char* name, bool task_threads, std::size_t max_threads)
      : name_(name), task_threads_(task_threads), max_threads_(max_threads) {}

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Every queued job needs a thread of its own: one that is waiting now, or a new one. A job
    // must never wait behind a running one, since that one may be waiting for it. The thread that
    // went idle last is woken: its caches are warm and its core is the likeliest to be awake, which
    // on a virtual machine makes the hand-over several times quicker than waking a long-idle one.
    if (!idle_.empty()) {
      Idle* next = idle_.back();
      idle_.pop_back();
      next->woken = true;
      // Under the lock: a woken thread can neither end nor wait anew before this returns.
      next->wake.notify_one();
      return;
    }
    if (threads_ >= max_threads_) {
      // At the limit the job waits its turn for the next free thread; said once per pool, outside
      // the lock (a log sink may call out).
      const bool first = !limit_reported_;
      limit_reported_ = true;
      lock.unlock();
      if (first) {
        KORVO_LOG_WARN("platform::runtime", "thread pool at its limit; new work waits for a free thread",
                       {"pool", std::string(name_)}, {"threads", max_threads_});
      }
      return;
    }
    ++threads_;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& error) {
      --threads_;
      if (threads_ == 0) {
        queue_.pop_back();
        lock.unlock();
        panic(std::string("cannot start a runtime thread: ") + error.what());
      }
      // Another thread will take the job when it is free.
    }
  }

  // Held across fork() (fork.hpp).
  std::mutex& mutex() { return mutex_; }

  // In a forked child, with the lock held: only the forking thread lives on, so the idle threads
  // and the busy ones that the parent's state names are not there, and a job handed to one would
  // never run. The queued jobs are the parent's work, which the parent does; the child neither
  // runs them nor destroys them (what they hold may be locked by a thread that is gone): it sets
  // them aside.
  void forget_parent_threads() {
    idle_.clear();
    threads_ = t_pool == this ? 1 : 0;
    for (auto& job : queue_) set_aside_.push_back(std::move(job));
    queue_.clear();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), name_);
    t_task_thread = task_threads_;
    t_pool = this;
    Idle self;
    std::unique_lock lock(mutex_);
    // However the thread ends (its keep-alive ran out, or the thread was ended inside a job), it
    // leaves the idle list and the count in one hold of the lock, the same in which its wait
    // ended: a submit then either woke it before that, or finds it gone and starts a thread.
    struct Leave {
      ThreadPool& pool;
      Idle& idle;
      std::unique_lock<std::mutex>& lock;
      ~Leave() {
        if (!lock.owns_lock()) lock.lock();
        std::erase(pool.idle_, &idle);
        --pool.threads_;
      }
    } leave{*this, self, lock};
    for (;;) {
      if (!queue_.empty()) {
        std::move_only_function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      self.woken = false;
      idle_.push_back(&self);
      if (!self.wake.wait_for(lock, keep_alive(), [&] { return self.woken; })) return;
    }
  }

  const char* name_;
  const bool task_threads_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  // A thread waiting for work, woken by the submit that picks it.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::vector<Idle*> idle_;  // the thread that went idle last at the back
  std::vector<std::move_only_function<void()>> set_aside_;  // a forked child's share of the parent's queue
  bool limit_reported_ = false;
};

struct Pools {
  // Tasks may wait for each other, so their pool's limit lies far above what real runs reach (a
  // run holds a few tasks); it only keeps a runaway from exhausting the system's threads. Blocking
  // work (Python callbacks) is capped lower. At either limit the surplus waits for a free thread.
  ThreadPool tasks{"korvo-worker", true, 4096};
  ThreadPool blocking{"korvo-blocking", false, 512};
};

Pools& pools() {
  static Pools* made = [] {
    auto* made = new Pools();  // never destroyed: threads may still run during exit
    // A child forked after the pools were used must start from pools that name no thread of its
    // parent, or its first job would be handed to a thread that is not there.
    for (ThreadPool* pool : {&made->tasks, &made->blocking}) {
      hold_across_fork(pool->mutex(), [pool] { pool->forget_parent_threads(); });
    }
    return made;
  }();
  return *made;
}

}  // namespace

std::string JoinError::text() const {
  switch (kind) {
    case Kind::Panicked: return "task panicked: " + panic_text(panic);
    case Kind::Cancelled: return "join cancelled";
    case Kind::TimedOut: return "join timed out";
    case Kind::Lost: return "task result lost";
  }
  return "task result lost";
}

namespace detail {

void set_keep_alive(std::chrono::nanoseconds keep_alive) { g_keep_alive.store(keep_alive.count(), std::memory_order_relaxed); }

void submit(Pool pool, std::move_only_function<void()> job) {
  (pool == Pool::Tasks ? pools().tasks : pools().blocking).submit(std::move(job));
}

}  // namespace detail

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();
  pools();
  return *runtime;
}

namespace {
// Made as the program loads (its threads still start with the first task): made by the first
// task, a child forked while another thread made the runtime or its pools would wait for ever at
// its own first task.
[[maybe_unused]] const Runtime& kRuntimeMadeAtLoad = Runtime::get();
}  // namespace

bool is_runtime_thread() { return t_task_thread || t_scopes > 0; }

RuntimeThreadScope::RuntimeThreadScope() { ++t_scopes; }
RuntimeThreadScope::~RuntimeThreadScope() { --t_scopes; }

}  // namespace platform
