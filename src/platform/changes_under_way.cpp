#include "platform/changes_under_way.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/fork.hpp"

namespace platform {
namespace {

struct Changes {
  std::mutex mutex;
  std::condition_variable ended;
  int under_way = 0;
  bool finishing = false;
};

thread_local int t_under_way = 0;  // of them, those the calling thread makes

Changes& changes() {
  static Changes* made = [] {
    auto* made = new Changes();  // never destroyed: changes may end during exit
    // A forked child has only the forking thread: the changes of the parent's other threads are
    // not there, and the child's exit would wait for them in vain.
    hold_across_fork(made->mutex, [made] { made->under_way = t_under_way; });
    return made;
  }();
  return *made;
}

// Set up as the program loads: set up by the first change, its fork handler would miss a fork
// that another thread made meanwhile, and that child would find the mutex locked for ever.
[[maybe_unused]] const Changes& kSetUpAtLoad = changes();

}  // namespace

std::optional<ChangeUnderWay> ChangeUnderWay::begin() {
  Changes& all = changes();
  std::lock_guard lock(all.mutex);
  if (all.finishing) return std::nullopt;
  ++all.under_way;
  ++t_under_way;
  return ChangeUnderWay();
}

ChangeUnderWay::~ChangeUnderWay() {
  if (!counted_) return;
  Changes& all = changes();
  bool last;
  {
    std::lock_guard lock(all.mutex);
    --t_under_way;
    last = --all.under_way == 0;
  }
  if (last) all.ended.notify_all();
}

bool finish_changes(Deadline deadline) {
  Changes& all = changes();
  std::unique_lock lock(all.mutex);
  all.finishing = true;
  if (deadline == kNoDeadline) {
    all.ended.wait(lock, [&] { return all.under_way == 0; });
    return true;
  }
  return all.ended.wait_until(lock, deadline, [&] { return all.under_way == 0; });
}

}  // namespace platform
