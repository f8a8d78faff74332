#pragma once
// Step executors from Python: `create_executor` over a callable, `create_shell_executor`,
// `create_http_executor`, and the opaque class `Executor` that `WorkflowEngine.with_executor`
// registers under a name.

#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/held_refs.hpp"
#include "bindings/python_thread.hpp"
#include "tessel_runtime/workflow/executor/step_executor.hpp"

namespace bindings {

// Calls a Python callable (not checked to be callable) on the blocking pool with a dict of the
// step ("step_id", "step_name", "config", "prev_output", "context") and reads {"output": str,
// "structured": any} from its answer. Every failure is "executor callback error: {}" (or
// "executor join failed: {}"), never an exception.
class PyExecutor final : public tessel_runtime::workflow::executor::StepExecutor {
 public:
  explicit PyExecutor(PyRef callback) : callback_(std::move(callback)) {}
  tessel_runtime::workflow::executor::ExecutorResult<tessel_runtime::workflow::StepResult> execute(
      const tessel_runtime::workflow::executor::ExecutorCtx& ctx) const override;

 private:
  PyRef callback_;
};

// Backs `korvo.Executor`. Engines get handles of it (hand_over).
struct PyExecutorWrapper {
  std::shared_ptr<const tessel_runtime::workflow::executor::StepExecutor> executor;
  HeldRefs held{};  // the callable of a Python executor
  bool sole_holder() const { return executor.use_count() == 1; }
};

pybind11::object make_executor_class(pybind11::module_& module);
pybind11::object make_create_executor(pybind11::module_& module);
pybind11::object make_create_shell_executor(pybind11::module_& module);
pybind11::object make_create_http_executor(pybind11::module_& module);

}  // namespace bindings
