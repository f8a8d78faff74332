#include "platform/changes_under_way.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "platform/fork.hpp"

namespace platform {

struct ChangeUnderWay::Entry : std::enable_shared_from_this<Entry> {
  Entry(std::filesystem::path file, Entry* previous) : file(std::move(file)), previous(previous) {}
  const std::filesystem::path file;
  const std::thread::id thread = std::this_thread::get_id();
  Entry* const previous;  // the change the thread had under way when this one began
  // Guards the temporary file's name and its renaming, never taken by a fork.
  std::mutex temporary_mutex;
  std::optional<std::filesystem::path> temporary;
  bool swept = false;  // an exit that stopped waiting has removed the temporary file
};

namespace {

using Entry = ChangeUnderWay::Entry;

struct Changes {
  std::mutex mutex;
  std::condition_variable ended;
  std::list<std::shared_ptr<Entry>> under_way;
  bool finishing = false;
};

thread_local Entry* t_current = nullptr;  // the calling thread's innermost change under way

Changes& changes() {
  static Changes* made = [] {
    auto* made = new Changes();  // never destroyed: changes may end during exit
    // A forked child has only the forking thread: the changes of the parent's other threads are
    // not there, and the child's exit would wait for them in vain.
    hold_across_fork(made->mutex, [made] {
      made->under_way.remove_if([](const auto& entry) { return entry->thread != std::this_thread::get_id(); });
    });
    return made;
  }();
  return *made;
}

// Set up as the program loads: set up by the first change, its fork handler would miss a fork
// that another thread made meanwhile, and that child would find the mutex locked for ever.
[[maybe_unused]] const Changes& kSetUpAtLoad = changes();

}  // namespace

std::optional<ChangeUnderWay> ChangeUnderWay::begin(std::filesystem::path file) {
  Changes& all = changes();
  std::lock_guard lock(all.mutex);
  if (all.finishing) return std::nullopt;
  auto entry = std::make_shared<Entry>(std::move(file), t_current);
  all.under_way.push_back(entry);
  t_current = entry.get();
  return ChangeUnderWay(std::move(entry));
}

ChangeUnderWay::ChangeUnderWay(ChangeUnderWay&& other) noexcept : entry_(std::move(other.entry_)) {}

ChangeUnderWay::~ChangeUnderWay() {
  if (!entry_) return;
  Changes& all = changes();
  bool last;
  {
    std::lock_guard lock(all.mutex);
    all.under_way.remove(entry_);
    if (t_current == entry_.get()) t_current = entry_->previous;
    last = all.under_way.empty();
  }
  if (last) all.ended.notify_all();
}

TemporaryOfChange::TemporaryOfChange(const std::filesystem::path& temporary) {
  if (t_current == nullptr) return;
  entry_ = t_current->shared_from_this();
  std::lock_guard lock(entry_->temporary_mutex);
  // Made after an exit stopped waiting: gone at once, as the sweep would have taken it.
  if (entry_->swept) {
    ::unlink(temporary.c_str());
    return;
  }
  entry_->temporary = temporary;
}

TemporaryOfChange::~TemporaryOfChange() {
  if (!entry_) return;
  std::lock_guard lock(entry_->temporary_mutex);
  entry_->temporary.reset();
}

bool TemporaryOfChange::lock() {
  if (!entry_) return true;
  entry_->temporary_mutex.lock();
  if (!entry_->swept) return true;
  entry_->temporary_mutex.unlock();
  errno = ENOENT;
  return false;
}

void TemporaryOfChange::unlock() {
  if (entry_) entry_->temporary_mutex.unlock();
}

std::vector<std::filesystem::path> finish_changes(Deadline deadline) {
  Changes& all = changes();
  std::list<std::shared_ptr<Entry>> left;
  {
    std::unique_lock lock(all.mutex);
    all.finishing = true;
    const auto none_left = [&] { return all.under_way.empty(); };
    if (deadline == kNoDeadline) {
      all.ended.wait(lock, none_left);
    } else {
      all.ended.wait_until(lock, deadline, none_left);
    }
    left = all.under_way;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : left) {
    files.push_back(entry->file);
    // A writer renaming its temporary file right now is let be: the rename takes it away.
    std::unique_lock lock(entry->temporary_mutex, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (entry->temporary) ::unlink(entry->temporary->c_str());
    entry->swept = true;
  }
  return files;
}

}  // namespace platform
