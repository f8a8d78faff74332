#include "bindings/held_refs.hpp"

#include <utility>

namespace bindings {

void HeldRefs::add(const PyRef& ref, bool releasable) {
  std::erase_if(entries_, [](const Entry& entry) { return entry.alive.expired(); });
  if (ref.holder_) entries_.push_back(Entry{ref.holder_, ref.holder_.get(), releasable});
}

PyRef HeldRefs::callable(pybind11::object callable) {
  PyRef ref(std::move(callable));
  add(ref, true);
  return ref;
}

int HeldRefs::visit(visitproc visit, void* arg) const {
  for (const Entry& entry : entries_) {
    // Held once: by the native part alone, so its holder is alive and nothing else may drop or
    // copy it meanwhile. A copy in a call in flight means the call may still use the object.
    if (entry.alive.use_count() == 1) Py_VISIT(entry.holder->object);
  }
  return 0;
}

void HeldRefs::release() {
  for (const Entry& entry : entries_) {
    if (!entry.releasable || entry.alive.use_count() != 1) continue;
    Py_CLEAR(entry.holder->object);
  }
}

void HeldRefs::take(HeldRefs& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
  other.entries_.clear();
}

}  // namespace bindings
