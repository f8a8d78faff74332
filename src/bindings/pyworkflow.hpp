#pragma once
// The Python class `WorkflowEngine`: an engine built from a workflow dictionary or restored from a
// task store, run with the interpreter lock released, controlled and queried from other threads.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "bindings/counted_call.hpp"
#include "bindings/held_refs.hpp"
#include "bindings/typed.hpp"
#include "platform/guarded.hpp"

#include "tessel_runtime/workflow/engine/engine.hpp"

namespace bindings {

// Backs `korvo.WorkflowEngine`. The borrow counts follow the host's rules for a class whose
// methods borrow the object: any number of shared users (every method, waiting ones included), or
// one exclusive user (`__exit__`, the configuration methods). cancel() is counted apart: `__exit__`
// cancels as it does, so the two admit each other, while a configuration method admits neither.
// Changed under the interpreter lock only.
struct PyWorkflowEngine {
  // Absent only while a configuration method has it out (or after one failed).
  std::shared_ptr<tessel_runtime::workflow::WorkflowEngine> engine;
  int users = 0;
  int cancels = 0;
  bool exclusive = false;
  // The exclusive user is `__exit__`.
  bool exiting = false;
  // A step builder's failure in the current run, which run() raises once the run has ended.
  std::shared_ptr<platform::Guarded<std::optional<std::string>>> builder_panic =
      std::make_shared<platform::Guarded<std::optional<std::string>>>();
  // The handles of the judge and the extension objects the engine holds, and its step builders.
  HeldRefs held{};
  // No call on it is in progress and no run (nor a step it left running) holds the engine. A run
  // starts only inside a call, so the answer turns to false only under the interpreter lock.
  bool sole_holder() const {
    return users == 0 && cancels == 0 && !exclusive && engine && engine.use_count() == 1;
  }
};

// A shared use of the object for the scope; RuntimeError "Already mutably borrowed" while an
// exclusive one is held.
class SharedBorrow : public CountedCall {
 public:
  explicit SharedBorrow(PyWorkflowEngine& self) : CountedCall(self.users, self.exclusive) {}
};

// A cancel() for the scope: beside shared users and `__exit__`, RuntimeError "Already mutably
// borrowed" while a configuration method has the object.
class CancelBorrow : public CountedCall {
 public:
  explicit CancelBorrow(PyWorkflowEngine& self) : CountedCall(self.cancels, self.exclusive && !self.exiting) {}
};

// The only use of the object for the scope, cancel() calls aside for `__exit__`; RuntimeError
// "Already borrowed" while any other is held.
class ExclusiveBorrow {
 public:
  enum class Holder { Configuration, Exit };
  explicit ExclusiveBorrow(PyWorkflowEngine& self, Holder holder = Holder::Configuration);
  ~ExclusiveBorrow() { self_.exclusive = self_.exiting = false; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  PyWorkflowEngine& self_;
};

// Marks the calling thread, for its scope, as running a step builder of the Python object whose
// `builder_panic` slot is given (the slot is the object's for its whole life, so it tells whose):
// that object's run waits for the builder meanwhile.
class StepBuilderCall {
 public:
  explicit StepBuilderCall(const void* builder_panic);
  ~StepBuilderCall();
  StepBuilderCall(const StepBuilderCall&) = delete;
  StepBuilderCall& operator=(const StepBuilderCall&) = delete;

 private:
  const void* previous_;
};

// Whether the calling thread runs a step builder of this object's engine.
bool in_own_step_builder(const PyWorkflowEngine& self);

// The object's engine; RuntimeError "engine not available" when it has none.
std::shared_ptr<tessel_runtime::workflow::WorkflowEngine> engine_of(const PyWorkflowEngine& self);

pybind11::object make_workflow_engine_class(pybind11::module_& module);

// The `with_*` configuration methods.
// The engine as signatures show it: the `self` that the with_* methods return for chaining.
using EngineSelf = SelfOf<"korvo.WorkflowEngine">;
// What an engine takes as its judge.
using JudgeArg = Typed<"korvo.Judge | korvo.CompositeJudge">;

void add_engine_configuration(pybind11::class_<PyWorkflowEngine>& cls);

}  // namespace bindings
