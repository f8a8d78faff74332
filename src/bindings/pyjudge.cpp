/*
 * Turns a Python callable's text answer into a workflow transition, and builds the Python classes
 * and factories for such judges. A decision starts in a decide method, which picks the callable;
 * judge_input copies what the call needs out of the engine's context, call_python_judge hands that
 * copy to dispatch_callback, and parse_decision reads the returned text. The composite judge looks
 * up a callable under its locks and calls it after releasing them, so its table can change while
 * engines are deciding. A callable's failure comes back as a Fail transition carrying the error
 * text.
 */
#include "bindings/pyjudge.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/pycallback.hpp"
#include "bindings/pyworkflow_forms.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"
#include "bindings/value_conv.hpp"
#include "platform/utf8.hpp"

namespace py = pybind11;

namespace bindings {

using tessel_runtime::workflow::decide_by_edges;
using tessel_runtime::workflow::has_expression_edge;
using tessel_runtime::workflow::JudgeContext;
using tessel_runtime::workflow::StepTransitionJudge;
using tessel_runtime::workflow::StructuredStatus;
using tessel_runtime::workflow::Transition;

namespace {

// What one call of a judge callable needs, owned, so that it outlives the borrowed context.
struct JudgeInput {
  // The call's own reference: a handler that is replaced while its call is running stays usable
  // through it.
  PyRef callback;
  std::string step_id;
  std::string output;
  std::uint64_t step_count = 0;
  std::uint64_t retry_count = 0;
  std::uint32_t tool_calls_count = 0;
  // Empty here becomes None in the callable's context dict.
  std::optional<platform::json::Value> structured;
  StructuredStatus structured_status = StructuredStatus::NotRequired;
};

// Copies the context's values and derives two counts from the history. The retry count walks back
// from the newest record and stops at the first one that belongs to another step or is not a
// Retry. With the history A Retry, B To, A Retry, A Retry and the current step A, step_count is 4
// and retry_count is 2, because B's record ends the walk before the oldest retry.
JudgeInput judge_input(PyRef callback, const JudgeContext& context) {
  JudgeInput input;
  input.callback = std::move(callback);
  input.step_id = context.step.id();
  input.output = context.result.output;
  input.step_count = context.history.size();
  // step_id must be filled in before this loop, which compares the records with it.
  for (auto it = context.history.rbegin(); it != context.history.rend(); ++it) {
    if (it->step_id != input.step_id || !std::holds_alternative<Transition::Retry>(it->transition.value)) break;
    ++input.retry_count;
  }
  input.tool_calls_count = context.result.tool_calls_count;
  input.structured = context.result.structured;
  input.structured_status = context.result.structured_status;
  return input;
}

Transition failed(std::string reason) { return Transition{Transition::Fail{std::move(reason)}}; }

// Runs the callable on the blocking pool and reads its answer. Plain call: a coroutine function's
// coroutine is not a str, so it fails and is never run.
Transition call_python_judge(JudgeInput input, const platform::CancellationToken& abandon) {
  // The input is moved into the closure, which therefore refers to nothing in this frame or in the
  // engine's context.
  auto answer = dispatch_callback([input = std::move(input)]() -> std::string {
    py::dict context;
    context["step_id"] = input.step_id;
    context["output"] = input.output;
    context["step_count"] = input.step_count;
    context["retry_count"] = input.retry_count;
    context["tool_calls_count"] = input.tool_calls_count;
    context["structured"] = input.structured ? value_to_pyobject(*input.structured) : py::none();
    context["structured_status"] = std::string(structured_status_name(input.structured_status));
    py::object result = input.callback.get()(std::move(context));
    // Checked before the text is read, so that None or a coroutine ends as a callback error and
    // never reaches parse_decision.
    if (!PyUnicode_Check(result.ptr())) throw cast_error(result, "str");
    // The text is copied while `result` still keeps the Python str alive.
    return std::string(utf8_text(result));
  }, abandon);
  // With the interpreter gone there is no answer to read, so the wait comes first; if it returns,
  // the block below still produces a Fail.
  if (!answer && answer.error().interpreter_gone) wait_out_the_exit(abandon);
  if (!answer) {
    return failed((answer.error().join_failed ? "judge join failed: " : "judge callback error: ") + answer.error().text);
  }
  return parse_decision(*answer);
}

// `prefix` is the length of a form that starts_with has already matched, so substr cannot start
// past the end. The second trim drops white space after the colon: "to: review" gives "review".
std::string_view rest_after(std::string_view text, std::size_t prefix) {
  return platform::trim_whitespace(text.substr(prefix));
}

}  // namespace

// "retry" must be the whole trimmed text, while the other forms need only their prefix. So "
// pause: wait " is a Pause with "wait", but "retry now" is a Fail with "invalid transition: retry
// now". The remainder is not checked here: a bare "to:" gives a To with an empty step id.
Transition parse_decision(std::string_view text) {
  const std::string_view s = platform::trim_whitespace(text);
  if (s == "retry") return Transition{Transition::Retry{}};
  if (s.starts_with("to:")) return Transition{Transition::To{std::string(rest_after(s, 3))}};
  if (s.starts_with("pause:")) return Transition{Transition::Pause{std::string(rest_after(s, 6))}};
  if (s.starts_with("fail:")) return Transition{Transition::Fail{std::string(rest_after(s, 5))}};
  if (s.starts_with("abort:")) return Transition{Transition::Abort{std::string(rest_after(s, 6))}};
  return failed("invalid transition: " + std::string(s));
}

// Passes a copy of callback_, so the judge keeps its own reference for the next decision.
Transition PyJudge::decide(const JudgeContext& context) { return call_python_judge(judge_input(callback_, context), context.abandon); }

// Each slot is copied in a scope of its own, so both locks are free again when the callable runs.
// A callable may therefore call on() or fallback() on this same judge without deadlock; such a
// change counts from the next lookup.
Transition PyCompositeJudgeInner::decide(const JudgeContext& context) {
  PyRef chosen;
  {
    std::lock_guard held(handlers_mutex_);
    // find adds no entry for an unknown step, whereas operator[] would add an empty one that
    // handler_count would then count.
    if (auto found = handlers_.find(context.step.id()); found != handlers_.end()) chosen = found->second;
  }
  if (!chosen) {
    std::lock_guard held(fallback_mutex_);
    chosen = fallback_;
  }
  if (chosen) return call_python_judge(judge_input(std::move(chosen), context), context.abandon);
  // The edges of the asking engine's own workflow: engines that share this judge share its
  // callables, never their routes.
  if (context.workflow != nullptr && has_expression_edge(*context.workflow)) {
    return decide_by_edges(context.workflow->edges, context);
  }
  // Also reached when the context has no workflow, or one without an expression edge.
  return failed("no handler registered for step '" + context.step.id() + "'");
}

// `replaced` is declared before the lock guard and so is destroyed after it. Dropping the last
// reference to a callable can run a Python finalizer, which could call back into this judge and
// block on the mutex.
void PyCompositeJudgeInner::set_handler(std::string step_id, PyRef callback) {
  PyRef replaced;  // released after the lock
  std::lock_guard held(handlers_mutex_);
  // For a new step this creates an empty slot, and `replaced` then stays empty.
  PyRef& slot = handlers_[std::move(step_id)];
  replaced = std::exchange(slot, std::move(callback));
}

void PyCompositeJudgeInner::set_fallback(PyRef callback) {
  // Must stay above the lock guard, for the same reason as in set_handler.
  PyRef replaced;
  std::lock_guard held(fallback_mutex_);
  replaced = std::exchange(fallback_, std::move(callback));
}

// Counts distinct steps: registering a step twice counts once, and the fallback is not included.
std::size_t PyCompositeJudgeInner::handler_count() const {
  std::lock_guard held(handlers_mutex_);
  return handlers_.size();
}

std::shared_ptr<StepTransitionJudge> extract_judge(py::handle object, HeldRefs& held) {
  if (py::isinstance<PyJudgeWrapper>(object)) return hand_over(object.cast<PyJudgeWrapper&>().judge, object, held);
  if (py::isinstance<PyCompositeJudge>(object)) {
    // Converted to the base pointer, which shares ownership with `inner`, so the engine uses the
    // very table that later on() and fallback() calls change.
    return hand_over(std::shared_ptr<StepTransitionJudge>(object.cast<PyCompositeJudge&>().inner), object, held);
  }
  throw py::type_error("judge must be created by create_judge() or create_composite_judge()");
}

py::object make_judge_class(py::module_& module) {
  return opaque_class<PyJudgeWrapper>(module, "Judge",
                                      "Decides a workflow's transitions with a Python callable; made by create_judge.",
                                      "they are made by create_judge()");
}

py::object make_composite_judge_class(py::module_& module) {
  return opaque_class<PyCompositeJudge>(
      module, "CompositeJudge",
      "Routes each decision to the callable registered for the step, else to the fallback callable, else to the "
      "condition-expression edges of the engine's own workflow; made by create_composite_judge. Engines built "
      "with one share its callables, and changes made after an engine was built apply to that engine's later "
      "decisions.",
      "they are made by create_composite_judge()", [](py::class_<PyCompositeJudge>& cls) {
        cls.def(
               "on",
               [](PyCompositeJudge& self, Str step, Typed<"Callable[[dict], str]"> callback) {
                 // The step is converted first, so a bad argument throws before the references or
                 // the routing table change.
                 std::string id(str_argument(step, "step"));
                 self.inner->set_handler(std::move(id), self.held.callable(std::move(callback)));
               },
               "Decide the transitions after `step` with `callback(context)`, which takes and answers as a "
               "create_judge callable does (\"to:<step>\", \"retry\", ...); replaces an earlier one for that step.",
               py::arg("step"), py::arg("callback"))
            .def(
                "fallback",
                [](PyCompositeJudge& self, Typed<"Callable[[dict], str]"> callback) {
                  self.inner->set_fallback(self.held.callable(std::move(callback)));
                },
                "Decide the steps without a handler of their own with `callback(context)`, replacing an earlier "
                "fallback.",
                py::arg("callback"))
            .def(
                "__repr__",
                [](const PyCompositeJudge& self) {
                  return "CompositeJudge(handlers=" + std::to_string(self.inner->handler_count()) + ")";
                },
                "\"CompositeJudge(handlers=<the number of steps with a callable of their own>)\".");
      });
}

py::object make_create_judge(py::module_& module) {
  return make_function(
      module, "create_judge",
      [](py::object callback) {
        PyJudgeWrapper wrapper;
        // The callable is recorded in the wrapper's `held` and the resulting reference goes to the
        // judge, so both must belong to the same wrapper.
        wrapper.judge = std::make_shared<PyJudge>(wrapper.held.callable(std::move(callback)));
        return wrapper;
      },
      "create_judge(callback)\n--\n\n"
      "A judge that calls `callback(context)` after every step, as a plain function on a worker thread. The "
      "context is a dict with \"step_id\", \"output\", \"step_count\" (records before this one), \"retry_count\" "
      "(this step's Retry decisions in a row just before), \"tool_calls_count\", \"structured\" and "
      "\"structured_status\". It returns \"to:<step id>\", \"retry\", \"fail:<reason>\", \"abort:<reason>\" (ends "
      "the task as succeeded) or \"pause:<reason>\", trimmed and case-sensitive. An exception, a value that is not "
      "a str (a coroutine included) or any other text fails the task with \"judge callback error: ...\" or "
      "\"invalid transition: ...\".",
      py::arg("callback"));
}

py::object make_create_composite_judge(py::module_& module) {
  // Only `inner` is given; `held` starts empty and is filled by on() and fallback().
  return make_function(
      module, "create_composite_judge", [] { return PyCompositeJudge{std::make_shared<PyCompositeJudgeInner>()}; },
      "create_composite_judge()\n--\n\n"
      "A CompositeJudge without handlers or fallback. A step that no handler, fallback or condition-expression "
      "edge decides fails the task with \"no handler registered for step '<id>'\"; callables are called as with "
      "create_judge.");
}

}  // namespace bindings
