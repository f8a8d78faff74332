#pragma once
// Judges written in Python: `create_judge` over one callable, and `create_composite_judge`, which
// routes a decision to the callable registered for the step, else to a fallback callable, else to
// the workflow's own edge conditions. Callables run on the runtime's blocking pool and answer with
// a decision text ("to:<step>", "retry", "fail:<reason>", "abort:<reason>", "pause:<reason>").
// A judge never raises into the engine: whatever goes wrong fails the run with its text.
//
//   auto judge = extract_judge(py_judge_object, held);       // TypeError for anything else
//   auto engine = WorkflowEngine::create(workflow, config, judge);

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bindings/held_refs.hpp"
#include "bindings/python_thread.hpp"
#include "tessel_runtime/workflow/judge.hpp"

namespace bindings {

// The transition a decision text asks for, after trimming Unicode white space; text that matches
// no form is Fail "invalid transition: {trimmed text}".
tessel_runtime::workflow::Transition parse_decision(std::string_view text);

// A judge over one Python callable (not checked to be callable).
class PyJudge final : public tessel_runtime::workflow::StepTransitionJudge {
 public:
  explicit PyJudge(PyRef callback) : callback_(std::move(callback)) {}
  tessel_runtime::workflow::Transition decide(const tessel_runtime::workflow::JudgeContext& context) override;

 private:
  PyRef callback_;
};

// The composite judge's routing table; engines built with it share it, so changes made after an
// engine was built take part in its later decisions. A step without a callable goes by the edges
// of the workflow of the engine that asks (the judge context's), so engines sharing it each keep
// their own routes. Each slot has its own lock, and no two are held together; no Python code runs
// under them.
class PyCompositeJudgeInner final : public tessel_runtime::workflow::StepTransitionJudge {
 public:
  tessel_runtime::workflow::Transition decide(const tessel_runtime::workflow::JudgeContext& context) override;

  void set_handler(std::string step_id, PyRef callback);
  void set_fallback(PyRef callback);
  std::size_t handler_count() const;

 private:
  mutable std::mutex fallback_mutex_;
  PyRef fallback_;
  mutable std::mutex handlers_mutex_;
  std::unordered_map<std::string, PyRef> handlers_;
};

// Backs `korvo.Judge`. Engines get handles of it (hand_over).
struct PyJudgeWrapper {
  std::shared_ptr<tessel_runtime::workflow::StepTransitionJudge> judge;
  HeldRefs held{};  // the callable
  bool sole_holder() const { return judge.use_count() == 1; }
};

// Backs `korvo.CompositeJudge`. Engines get handles of it (hand_over).
struct PyCompositeJudge {
  std::shared_ptr<PyCompositeJudgeInner> inner;
  HeldRefs held{};  // the handlers and the fallback
  bool sole_holder() const { return inner.use_count() == 1; }
};

// A handle of the engine's judge, for the engine whose references `held` records, from a `Judge`
// or `CompositeJudge` object; neither is changed by it. Anything else is the TypeError "judge must
// be created by create_judge() or create_composite_judge()". Needs the interpreter lock.
std::shared_ptr<tessel_runtime::workflow::StepTransitionJudge> extract_judge(pybind11::handle object,
                                                                             HeldRefs& held);

pybind11::object make_judge_class(pybind11::module_& module);
pybind11::object make_composite_judge_class(pybind11::module_& module);
pybind11::object make_create_judge(pybind11::module_& module);
pybind11::object make_create_composite_judge(pybind11::module_& module);

}  // namespace bindings
