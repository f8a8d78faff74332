#pragma once
// Taking part in Python's cycle collector. The Python objects that native code holds (the
// callables of tools, hooks, judges, executors, pricing and budget callbacks) are invisible to
// the collector, so a callable that refers back to what holds it (a tool that steers its own
// harness, an executor that queries its own engine) would keep the whole cycle, its threads and
// descriptors alive for ever. Each class of the module whose native part holds Python objects
// records them in a HeldRefs, reports them to the collector and lets go of them when it clears
// the cycle.
//
// A reference is reported by exactly one Python object, the one through which alone it can be
// reached, and only while it cannot be reached otherwise:
// - an extension object (a Tool, Hook, Judge, ...) reports the callables of its native part
//   while nothing but itself holds that part;
// - a builder, harness, engine or plugin never shares an extension object's native part: it gets
//   a handle of its own (hand_over) that keeps the extension's Python object alive, and reports
//   those references while it alone holds its own native part. A run holds that part too, so
//   nothing a run in progress needs is reported, and it all stays alive until the run ends.
//
// The collector walks the objects several times in one collection and must find the same
// references each time. Native threads run beside it without the interpreter lock, so what a
// holder reports may change without that lock only from "reported" to "not reported" when the
// reference goes away, never because a native thread starts using it: whether a holder is the
// sole holder changes to "no" only under the interpreter lock (a run starts from a Python call),
// and a native thread's own copy of a reference never counts. A call takes a strong reference
// to its callable, under the lock, before calling it; a call still queued when its holder is
// collected finds the callable released (None).
//
//   auto handle = hand_over(tool_wrapper.tool, tool_object, builder.held);   // the builder's own
//   core = std::move(core).tool(std::move(handle));

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "bindings/python_thread.hpp"

namespace bindings {

// The Python references one Python object's native part holds.
class HeldRefs {
 public:
  // Records `ref`, held by the native part. A `releasable` one (a callable, which no native
  // pointer depends on) is let go of when the collector clears the object; a handle's reference
  // goes only with its handle.
  void add(const PyRef& ref, bool releasable);
  // A reference to `callable` for the native part, recorded as releasable. Needs the interpreter
  // lock.
  PyRef callable(pybind11::object callable);
  // Visits every recorded reference still held. Needs the interpreter lock.
  int visit(visitproc visit, void* arg) const;
  // Lets go of the releasable references. Needs the interpreter lock.
  void release();
  // Moves the records of `other` here (a builder's, into the harness built from it).
  void take(HeldRefs& other);
  void forget() {
    entries_.clear();
    swept_size_ = 0;
  }

 private:
  struct Entry {
    std::weak_ptr<PyRef::Holder> alive;
    PyRef::Holder* holder = nullptr;
    bool releasable = false;
  };
  std::vector<Entry> entries_;
  // Records of references gone are dropped when the list has doubled since the last sweep, so
  // that adding stays constant-time on the whole.
  std::size_t swept_size_ = 0;
};

// The deleter of a handle: the reference that keeps the extension's Python object, and with it
// the native part the handle points at, alive as long as any copy of the handle.
struct HandOver {
  PyRef owner;
  template <typename T>
  void operator()(T*) {
    owner = PyRef();
  }
};

// A handle of `part`, the native part of the Python object `owner`, for a new holder whose
// references `held` records. Needs the interpreter lock.
template <typename T>
std::shared_ptr<T> hand_over(const std::shared_ptr<T>& part, pybind11::handle owner, HeldRefs& held) {
  PyRef keep(pybind11::reinterpret_borrow<pybind11::object>(owner));
  held.add(keep, false);
  return std::shared_ptr<T>(part.get(), HandOver{std::move(keep)});
}

// A handle of its own for another holder, from a handle made by hand_over; anything else (a part
// with no Python object behind it) is shared as it is. Needs the interpreter lock.
template <typename T>
std::shared_ptr<T> hand_over_again(const std::shared_ptr<T>& handle, HeldRefs& held) {
  HandOver* deleter = std::get_deleter<HandOver>(handle);
  if (deleter == nullptr || deleter->owner.ptr() == nullptr) return handle;
  PyRef keep(deleter->owner.get());
  held.add(keep, false);
  return std::shared_ptr<T>(handle.get(), HandOver{std::move(keep)});
}

namespace detail {
template <typename Wrapper>
Wrapper* wrapper_of(PyObject* self) {
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
  pybind11::detail::value_and_holder slot = instance->get_value_and_holder();
  return slot.holder_constructed() ? slot.template value_ptr<Wrapper>() : nullptr;
}
}  // namespace detail

// The class option that makes the instances of a class backed by `Wrapper` take part in the
// cycle collector. `Wrapper` has a HeldRefs `held` and `bool sole_holder() const`: whether its
// native part is held by nothing else (no run, no other object, no call in progress), an answer
// that may turn to false only under the interpreter lock; only then are the references reported
// and, when the collector clears the object, released.
template <typename Wrapper>
pybind11::custom_type_setup collected_by_gc() {
  return pybind11::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      Py_VISIT(Py_TYPE(self));
      const Wrapper* wrapper = detail::wrapper_of<Wrapper>(self);
      return wrapper != nullptr && wrapper->sole_holder() ? wrapper->held.visit(visit, arg) : 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
      Wrapper* wrapper = detail::wrapper_of<Wrapper>(self);
      if (wrapper != nullptr && wrapper->sole_holder()) wrapper->held.release();
      return 0;
    };
  });
}

}  // namespace bindings
