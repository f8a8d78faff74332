#include "bindings/held_refs.hpp"

#include <utility>

namespace bindings {

void HeldRefs::add(const PyRef& ref, bool releasable) {
  if (entries_.size() >= 2 * swept_size_) {
    std::erase_if(entries_, [](const Entry& entry) { return entry.alive.expired(); });
    swept_size_ = entries_.size() + 1;
  }
  if (ref.holder_) entries_.push_back(Entry{ref.holder_, ref.holder_.get(), releasable});
}

PyRef HeldRefs::callable(pybind11::object callable) {
  PyRef ref(std::move(callable));
  add(ref, true);
  return ref;
}

// The weak reference keeps the holder's storage (made by make_shared) while its record lives,
// and a holder lets go of its object only under the interpreter lock, which the caller holds:
// one found alive keeps its object for the whole visit.
int HeldRefs::visit(visitproc visit, void* arg) const {
  for (const Entry& entry : entries_) {
    if (!entry.alive.expired()) Py_VISIT(entry.holder->object);
  }
  return 0;
}

void HeldRefs::release() {
  for (const Entry& entry : entries_) {
    if (entry.releasable && !entry.alive.expired()) Py_CLEAR(entry.holder->object);
  }
}

void HeldRefs::take(HeldRefs& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
  other.forget();
}

}  // namespace bindings
