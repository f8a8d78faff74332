/*
 * Exposes the workflow engine to Python as the class WorkflowEngine, made from a workflow dict or
 * restored from a task store. Both ways read the shared arguments, turn the judge into a handle,
 * and let the core make the engine. The instance methods that use the engine first take a borrow
 * on the Python object, and turn the core's errors into Python exceptions. The borrow state kept
 * on the object, together with a thread-local mark for step builders, decides which calls may
 * overlap: a with block's exit is refused during run(), and a step builder cannot start or resume
 * its own run.
 */
#include "bindings/pyworkflow.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/event_stream.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyharness.hpp"
#include "bindings/pyjudge.hpp"
#include "bindings/pyplugin.hpp"
#include "bindings/pyprovider.hpp"
#include "bindings/pyworkflow_forms.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"
#include "bindings/value_conv.hpp"

namespace py = pybind11;

namespace bindings {

using tessel_runtime::lifecycle::JsonlTaskStore;
using tessel_runtime::lifecycle::TaskId;
using tessel_runtime::workflow::JudgeHandle;
using tessel_runtime::workflow::Workflow;
using tessel_runtime::workflow::WorkflowEngine;
using tessel_runtime::workflow::WorkflowEngineConfig;
using tessel_runtime::workflow::WorkflowStatus;
using EnvHandle = std::shared_ptr<const tessel_types::ExecutionEnv>;

namespace {

using namespace std::chrono_literals;

// How long run() waits between two looks for a signal, so a Ctrl-C may go unnoticed for about this
// long. A larger value makes it answer later.
constexpr std::chrono::milliseconds kSignalCheckInterval = 200ms;

// Every step gets the one environment given to the engine.
class PyEnvFactory final : public tessel_runtime::spawn::EnvFactory {
 public:
  explicit PyEnvFactory(EnvHandle env) : env_(std::move(env)) {}
  // The path is ignored and the same handle is returned at each call, so steps share whatever
  // state the environment holds.
  std::expected<EnvHandle, tessel_types::AgentError> create(const std::filesystem::path&) const override {
    return env_;
  }

 private:
  EnvHandle env_;
};

// Without an environment every file and shell operation of the steps fails.
class UnsupportedEnvFactory final : public tessel_runtime::spawn::EnvFactory {
 public:
  std::expected<EnvHandle, tessel_types::AgentError> create(const std::filesystem::path&) const override {
    // Making the environment succeeds. The lack of a real one therefore shows in a step's
    // operations, not as a failure to create its environment.
    return std::make_shared<tessel_types::UnsupportedEnv>();
  }
};

// The arguments every maker shares, read in their order.
struct EngineArguments {
  std::shared_ptr<const vantor::Provider> provider;
  std::string model;
  // A handle owns no reference. The struct must not outlive the Python call whose argument this
  // is.
  py::handle judge;
  std::string session_base_dir;
  // Null when Python passed None; config() then chooses UnsupportedEnvFactory.
  EnvHandle env;

  // Builds a new config from copies, so the arguments stay usable afterwards. Settings not
  // assigned here keep the defaults of WorkflowEngineConfig.
  WorkflowEngineConfig config() const {
    WorkflowEngineConfig config;
    config.provider = provider;
    config.model = model;
    if (env) {
      config.env_factory = std::make_shared<PyEnvFactory>(env);
    } else {
      config.env_factory = std::make_shared<UnsupportedEnvFactory>();
    }
    config.session_factory = std::make_shared<tessel_runtime::spawn::JsonlSessionFactory>();
    config.session_base_dir = session_base_dir;
    return config;
  }
};

// With several wrong arguments the first in this order raises: provider, model, session_base_dir,
// env. The judge is only stored here. extract_judge checks it later, because it also needs a
// HeldRefs to put references into, and the constructor and the restores supply different ones.
EngineArguments read_arguments(py::handle provider, py::handle model, py::handle judge, py::handle session_base_dir,
                               py::handle env) {
  EngineArguments arguments;
  // Checked before the cast, so that a wrong object gives an error that names the argument.
  if (!py::isinstance<PyProvider>(provider)) throw argument_type_error(provider, "provider", "Provider");
  // Copies the shared pointer, so the engine does not depend on the Python wrapper staying alive.
  // The environment below is handled in the same way.
  arguments.provider = provider.cast<PyProvider&>().provider;
  arguments.model = std::string(str_argument(model, "model"));
  arguments.judge = judge;
  arguments.session_base_dir = std::string(path_argument(session_base_dir, "session_base_dir"));
  if (!env.is_none()) {
    if (!py::isinstance<PyEnvWrapper>(env)) throw argument_type_error(env, "env", "ExecutionEnv");
    arguments.env = env.cast<PyEnvWrapper&>().env;
  }
  return arguments;
}

// Used by the restores, where the references are gathered before the Python object exists. They
// move into the object together with the engine, because the judge must stay usable as long as the
// engine can ask it.
py::object wrap_engine(WorkflowEngine engine, HeldRefs& held) {
  auto self = std::make_unique<PyWorkflowEngine>();
  self->engine = std::make_shared<WorkflowEngine>(std::move(engine));
  self->held.take(held);
  return py::cast(std::move(self));
}

// Restores through `load`, a blocking call of the core; a composite judge routes the restored
// engine by the stored workflow's condition expressions, as it would one built from that workflow.
template <typename Load>
py::object restore_with(py::handle task_store_dir, const EngineArguments& arguments, Load load) {
  // The text is read here without an argument check. Callers must have passed task_store_dir
  // through path_argument first, as both restore methods do at their start.
  auto store = std::make_shared<JsonlTaskStore>(std::filesystem::path(std::string(utf8_text(task_store_dir))));
  // Held locally until the load has succeeded. If it fails, these references are released on the
  // way out and no Python object is made.
  HeldRefs held;
  JudgeHandle judge = extract_judge(arguments.judge, held);
  WorkflowEngineConfig config = arguments.config();
  // What comes from Python has been converted by this point, and load receives only C++ values.
  // config and judge are moved out inside the lambda, so neither may be read after this call.
  auto restored = detach_catch_panic_brief(
      [&] { return load(std::move(config), tessel_runtime::workflow::TaskStoreHandle(store), std::move(judge)); });
  if (!restored) raise_workflow_error(restored.error());
  return wrap_engine(std::move(*restored), held);
}

// Returns a copy of the history. The guard from lock() lives until the end of the return
// statement, so the copy is made under the lock, and callers can build Python objects from it with
// the lock released.
tessel_runtime::workflow::StepHistory history_of(const std::shared_ptr<WorkflowEngine>& engine) {
  return detach_catch_panic_brief([engine] { return engine->run_state()->lock()->step_history; });
}

template <typename Result>
void raise_on_error(const Result& result) {
  if (!result) raise_workflow_error(result.error());
}

// The `builder_panic` slot of the object whose step builder the thread runs, if any.
thread_local const void* t_step_builder_of = nullptr;

// A call that cannot be made while the object's own run waits for the calling step builder.
void refuse_in_own_step_builder(const PyWorkflowEngine& self, const char* text) {
  // The mark belongs to the thread. The same call made from another thread passes this test and is
  // left to the engine's own checks.
  if (in_own_step_builder(self)) raise_runtime_error(text);
}

// For the two context variable methods, which try the lock once instead of waiting for it. The
// caller can simply try again.
[[noreturn]] void raise_context_busy() {
  raise_runtime_error("failed to lock workflow context: operation would block");
}

// The signature in the first line repeats by hand the argument names and defaults given to
// py::init below, so a change to either needs the same change in the other.
const char* const kEngineDoc =
    "WorkflowEngine(workflow_dict, provider, model, judge, session_base_dir=\"sessions\", env=None)\n--\n\n"
    "Runs one workflow task. `workflow_dict` holds \"entry_step\", \"steps\" and \"edges\". A step with an "
    "\"executor\" key is an executor step (\"id\", \"name\", \"executor\", optional \"executor_config\"); any "
    "other is an LLM step (\"id\", \"name\", \"prompt\", optional \"allowed_tools\" and \"structured\": True, "
    "False or None). A step's "
    "\"kind\" and \"policy\" keys are not read: its kind comes from \"executor\" alone, and every step runs under "
    "the engine's default policy. An edge has \"from\", \"to\" and an optional \"condition\": a str is a label, "
    "any other value a condition expression on the step's structured output: {\"op\": \"exists\" or "
    "\"missing\", \"pointer\": P}, {\"op\": \"eq\" or \"ne\", \"pointer\": P, \"value\": any JSON value}, "
    "{\"op\": \"gt\", \"gte\", \"lt\" or \"lte\", \"pointer\": P, \"value\": number}, {\"op\": \"all\" or "
    "\"any\", \"exprs\": [conditions]} or {\"op\": \"not\", \"expr\": condition}, P being \"\" or starting "
    "with \"/\". Any other form (a list in place of the dict, a number as \"op\" and a key more included) "
    "raises ValueError \"invalid edge condition: data did not match any variant of untagged enum "
    "EdgeCondition\", which names no edge. `judge` comes from create_judge or "
    "create_composite_judge (a workflow of one step and no edges ends after that step without asking it); `env` (from create_os_env) is where LLM steps and executors work; without it their "
    "file and shell operations fail. "
    "LLM step sessions go under `session_base_dir`/<task id>/<step id>-<n>/.";

}  // namespace

// Marks this thread as running the step builder of the object that owns the slot, and remembers
// the mark it replaces. Nested calls then unwind in order: with marks null, A and B, ending the
// inner call restores A and ending the outer one restores null. The object must therefore end on
// the thread that made it, and in reverse order of creation, as a local variable does.
StepBuilderCall::StepBuilderCall(const void* builder_panic) : previous_(std::exchange(t_step_builder_of, builder_panic)) {}

StepBuilderCall::~StepBuilderCall() { t_step_builder_of = previous_; }

// The slot's address serves only as an identity and is not dereferenced. On a thread that runs no
// builder the mark is null and matches no object that has a slot.
bool in_own_step_builder(const PyWorkflowEngine& self) { return t_step_builder_of == self.builder_panic.get(); }

// Refused while another exclusive holder or a shared user is at work. Cancels under way refuse it
// too, unless the holder is an exit. With users 0 and cancels 1, for example, Exit gets in and
// another holder raises "Already borrowed"; with users 1 both raise.
ExclusiveBorrow::ExclusiveBorrow(PyWorkflowEngine& self, Holder holder) : self_(self) {
  const bool admits_cancels = holder == Holder::Exit;
  if (self_.exclusive || self_.users > 0 || (self_.cancels > 0 && !admits_cancels)) {
    raise_runtime_error("Already borrowed");
  }
  // Set only after the check has passed. A refused borrow changes nothing, and since a constructor
  // that throws gets no destructor call, nothing is released that was not taken.
  self_.exclusive = true;
  // Marks the exclusive use as one that admits cancels, which sets an exit apart from other
  // exclusive holders.
  self_.exiting = admits_cancels;
}

// Returns a share of the engine rather than a reference, so a method that waits keeps it alive by
// itself. An object without an engine raises here, before anything is dereferenced.
std::shared_ptr<WorkflowEngine> engine_of(const PyWorkflowEngine& self) {
  if (!self.engine) raise_runtime_error("engine not available");
  return self.engine;
}

py::object make_workflow_engine_class(py::module_& module) {
  // pybind11 refuses to register the same C++ type twice, so a repeated call has to hand back the
  // class that already exists.
  if (py::object existing = existing_class<PyWorkflowEngine>()) return existing;
  py::class_<PyWorkflowEngine> cls = final_class<PyWorkflowEngine>(module, "WorkflowEngine", kEngineDoc);
  cls.def(py::init([](Dict workflow_dict, Typed<"korvo.Provider"> provider, Str model, JudgeArg judge,
                      Str session_base_dir, Typed<"korvo.ExecutionEnv | None"> env) {
            // The checks go from the outside in: first that this is a dict, then the shared
            // arguments, and only then the dict's contents. A wrong provider is thus reported
            // before a missing "entry_step".
            if (!PyDict_Check(workflow_dict.ptr())) throw argument_type_error(workflow_dict, "workflow_dict", "dict");
            EngineArguments arguments = read_arguments(provider, model, judge, session_base_dir, env);
            Workflow workflow = dict_to_workflow(workflow_dict);
            // Made before the judge is read, because extract_judge puts its references straight
            // into self->held. If a later step throws, the unique_ptr frees the object and those
            // references with it.
            auto self = std::make_unique<PyWorkflowEngine>();
            JudgeHandle decider = extract_judge(arguments.judge, self->held);
            WorkflowEngineConfig config = arguments.config();
            // The lambda moves workflow, config and decider out of this scope, so none of them may
            // be read after the call.
            auto created = detach_catch_panic([&] {
              return WorkflowEngine::create(std::move(workflow), std::move(config), std::move(decider));
            });
            if (!created) raise_workflow_error(created.error());
            // Set last, so Python is never handed an object from this constructor whose engine is
            // missing.
            self->engine = std::make_shared<WorkflowEngine>(std::move(*created));
            return self;
          }),
          "Make an engine for a new task of the workflow given as a dict (\"entry_step\", \"steps\", \"edges\"): "
          "its LLM steps call `model` through `provider`, `judge` decides the transitions, and each LLM step's "
          "sessions are written under `session_base_dir`/<task id>/<step id>-<n>/. KeyError for a missing key "
          "(\"missing 'entry_step'\", \"missing step 'name'\", \"missing edge 'to'\", ...), TypeError for a "
          "value of the wrong type, ValueError for any other invalid workflow.",
          py::arg("workflow_dict"), py::arg("provider"), py::arg("model"), py::arg("judge"),
          py::arg("session_base_dir") = "sessions", py::arg("env") = py::none());
  cls.def_static(
         "restore",
         [](Str task_store_dir, Str task_id, Typed<"korvo.Provider"> provider, Str model, JudgeArg judge,
            Str session_base_dir, Typed<"korvo.ExecutionEnv | None"> env) -> EngineSelf {
           // Called only for its check, so that a bad path raises before the other arguments are
           // looked at. restore_with reads the text again.
           path_argument(task_store_dir, "task_store_dir");
           TaskId id{std::string(str_argument(task_id, "task_id"))};
           EngineArguments arguments = read_arguments(provider, model, judge, session_base_dir, env);
           // The lambda refers to the task id by reference. That holds because restore_with calls
           // it and has its result before it returns.
           return restore_with(task_store_dir, arguments, [&](WorkflowEngineConfig config, auto store, JudgeHandle j) {
             return WorkflowEngine::restore(id, std::move(config), std::move(store), std::move(j));
           });
         },
         "The task `task_id` as saved in the task store at `task_store_dir`, which the engine keeps saving to. "
         "Executors, tools and limits are not stored: configure them again before run(). KeyError when the store "
         "has no workflow for the task. A CompositeJudge also routes by the stored workflow's condition "
         "expressions.",
         py::arg("task_store_dir"), py::arg("task_id"), py::arg("provider"), py::arg("model"), py::arg("judge"),
         py::arg("session_base_dir") = "sessions", py::arg("env") = py::none())
      .def_static(
          "restore_from_step",
          [](Str task_store_dir, Str task_id, Str step, Typed<"korvo.Provider"> provider, Str model, JudgeArg judge,
             Str session_base_dir, Typed<"korvo.ExecutionEnv | None"> env) -> EngineSelf {
            path_argument(task_store_dir, "task_store_dir");
            TaskId id{std::string(str_argument(task_id, "task_id"))};
            // Read before the shared arguments, which keeps the errors in the order of the
            // signature.
            std::string step_id(str_argument(step, "step"));
            EngineArguments arguments = read_arguments(provider, model, judge, session_base_dir, env);
            // Takes the same path as restore, with the judge, config and wrapping done by
            // restore_with. Only the core call differs, which also gets the step to rewind to.
            return restore_with(task_store_dir, arguments,
                                [&](WorkflowEngineConfig config, auto store, JudgeHandle j) {
                                  return WorkflowEngine::restore_from_step(id, step_id, std::move(config),
                                                                           std::move(store), std::move(j));
                                });
          },
          "As restore, with the task rewound to the newest run of `step` and paused there (saved at once); "
          "resume() and run() rerun it from that step. Every finished run before it is kept, and no cancel's "
          "record: a run of `step` that a cancel cut short after earlier runs of it (a loop on itself, a Retry, "
          "or a pause or failure there taken up again by resume()) is the one run again. RuntimeError when "
          "`step` never ran, and, saving nothing, RuntimeError \"run: task is already running (concurrent run() detected)\" while another "
          "engine (in this process or another) runs the task.",
          py::arg("task_store_dir"), py::arg("task_id"), py::arg("step"), py::arg("provider"), py::arg("model"),
          py::arg("judge"), py::arg("session_base_dir") = "sessions", py::arg("env") = py::none())
      .def_static(
          "list_tasks",
          [](Str task_store_dir) -> Typed<"list[dict]"> {
            std::filesystem::path root{std::string(path_argument(task_store_dir, "task_store_dir"))};
            // The store is a temporary that serves this listing only. No engine and no borrow is
            // involved, so the call works while engines are in use.
            auto listed = detach_catch_panic_brief([root] { return JsonlTaskStore(root).list_tasks(); });
            if (!listed) raise_runtime_error(listed.error().message);
            py::list tasks;
            // Building Python dicts needs the interpreter lock, so the summaries are converted
            // here, after the detached call has returned.
            for (const auto& summary : *listed) tasks.append(task_summary_to_dict(summary));
            return tasks;
          },
          "Summaries of the tasks in the task store, newest start first; [] when the directory does not exist.",
          py::arg("task_store_dir"));
  cls.def(
         "run",
         [](PyWorkflowEngine& self) {
           // Held for the whole wait. This is why leaving a with block on another thread meanwhile
           // raises "Already borrowed" instead of cancelling the task.
           SharedBorrow use(self);
           auto engine = engine_of(self);
           // Has to come before the panic slot is cleared and before the wait: a nested call must
           // neither wipe the slot of the run it belongs to nor wait for a run that is waiting for
           // it.
           refuse_in_own_step_builder(self, "run() cannot be called from a step builder while its run is in progress: that "
                                            "run is waiting for the builder to return");
           // Elsewhere on a thread that drives the runtime (a pricing callback of its own steps), a
           // run of this engine in progress refuses it as it refuses any second run.
           if (platform::is_runtime_thread() && engine->is_running()) {
             raise_workflow_error(tessel_runtime::workflow::WorkflowError(tessel_runtime::workflow::WorkflowError::AlreadyRunning{}));
           }
           // Clears a text that an earlier run may have left, for example when a signal ended it
           // before the slot was read. Otherwise an old panic would be raised again after this
           // run.
           self.builder_panic->with([](auto& text) { text.reset(); });
           // When a signal raises from here, nothing below is reached. The panic slot then keeps
           // its content until the next run() clears it.
           auto outcome = block_on_with_signal_check(
               // This wait already walks away from the task on a signal, so the loop need not
               // be handed to a thread of its own.
               [engine](const platform::CancellationToken& abandon) { return engine->run_on_this_thread(abandon); },
               // A signal raises once the loop has stopped, so the next run() finds the engine free.
               kSignalCheckInterval, true);
           // The task was recorded failed by then; the failure itself is a native one.
           if (auto panic = self.builder_panic->with([](auto& text) { return std::exchange(text, std::nullopt); })) {
             raise_native_panic(*panic);
           }
           // Reached only when no panic text was found, so a builder's panic takes precedence over
           // the outcome's own error.
           raise_on_error(outcome);
         },
         "Run the task until it ends, with the interpreter lock released. Returns None when it succeeded or was "
         "cancelled; RuntimeError \"task failed: ...\" or \"task paused: ...\" otherwise, and at once, doing "
         "nothing, RuntimeError \"run: task is already running (concurrent run() detected)\" while this engine, or "
         "another over the same task store (in this process or another), runs the task (another engine's cancel, "
         "checkpoint, resume or rewind under way is waited for), or RuntimeError \"run: "
         "task was changed by another engine since this one restored or saved it; restore it again\" once another "
         "has saved the task since, or RuntimeError \"run: task is no longer in the task store where this engine "
         "restored or saved it; give the engine another task store to save it there\" once it was removed from the "
         "store since. A signal (Ctrl-C) stops "
         "the run loop where it is and raises: the task stays \"running\", and a later run() (or a restore) goes "
         "on from its last decided step.")
      .def(
          "subscribe",
          [](PyWorkflowEngine& self, Int timeout_ms, Int max_consecutive_timeouts) {
            // Both numbers are read before the borrow, so a bad one raises without the object
            // having been touched.
            const EventIteratorSettings settings = read_event_iterator_settings(timeout_ms, max_consecutive_timeouts);
            // Ends when this method returns. The iterator gets only the subscription and the
            // settings, so an iterator that is still open does not count as a use of the object
            // and does not block a with block's exit.
            SharedBorrow use(self);
            // Cast here: the iterator's class is registered after this one, too late for the signature.
            return Typed<"korvo.WorkflowEventIterator">(
                py::cast(make_event_iterator(engine_of(self)->subscribe(), settings)));
          },
          "Iterate over the engine's events from now on, typically on a second thread while another waits in "
          "run(). Each step waits up to `timeout_ms` milliseconds, interpreter lock released, and returns a dict "
          "with \"type\" first: \"step_started\" (step_id, step_name), \"step_finished\" (step_id, output, "
          "structured, tool_calls_count, cost), \"paused\" (reason), \"resumed\", \"cancelled\" (reason), "
          "\"failed\" (error) or \"step_progress\" (step_id, progress: the LLM step's tool calls, turns and "
          "messages). A reader more than 64 events behind gets {\"type\": \"lagged\", \"skipped\": n} for the n "
          "it lost; a wait that finds nothing gives {\"type\": \"timeout\"}, and the iteration ends at the "
          "`max_consecutive_timeouts`-th time-out in a row (0 counts as 1), or once the engine is gone and the "
          "events kept for this reader are read. next() after the end waits again.\n\n"
          "A run that succeeds sends no closing event: an iterator over it ends by the time-out rule.",
          py::arg("timeout_ms") = 5000, py::arg("max_consecutive_timeouts") = 1)
      .def(
          "pause",
          [](PyWorkflowEngine& self, Str reason) {
            std::string text(str_argument(reason, "reason"));
            // The kind of borrow that cancel() takes, not the shared one the other methods use.
            CancelBorrow use(self);
            // Only leaves a request, and there is no result to check. A normal return does not
            // mean that the run has paused.
            engine_of(self)->pause(std::move(text));
          },
          "Ask the run to pause at its next step boundary; run() then raises \"task paused: <reason>\".",
          py::arg("reason"))
      .def(
          "resume",
          [](PyWorkflowEngine& self) {
            SharedBorrow use(self);
            auto engine = engine_of(self);
            // Tested on the thread's mark before the engine is asked, so a builder gets this
            // explanation rather than the engine's own error.
            refuse_in_own_step_builder(self, "resume() cannot be called from a step builder while its run is in progress: "
                                             "only a paused or failed task can be resumed");
            raise_on_error(detach_catch_panic_brief([engine] { return engine->resume(); }));
          },
          "Make a paused or failed task runnable again (call run() to go on); RuntimeError in any other state, "
          "and as cancel() raises it.")
      .def(
          "cancel",
          [](PyWorkflowEngine& self, Str reason) {
            // Converted before the borrow, so a reason that is not a str raises and the task goes
            // on as it was.
            std::string text(str_argument(reason, "reason"));
            // There is no refuse_in_own_step_builder here, in contrast to run() and resume(): a
            // step builder may cancel the very run that is waiting for it.
            CancelBorrow use(self);
            auto engine = engine_of(self);
            // A stop waits for no work of the runtime, only for moments of the engine's locks and
            // the store, so it runs on any thread, one that drives the runtime too: that of a
            // step builder is the run loop's own.
            raise_on_error(
                detach_catch_panic_pyresult([engine, &text] { return engine->cancel(std::move(text)); }));
          },
          "Stop the current step and record the task as cancelled, whatever its state, with a record of this "
          "cancel (no result, transition abort \"cancelled: <reason>\") after those of the steps that finished; "
          "what the step cut short had spent is that record's \"cost\". A waiting run() returns None once an LLM "
          "step has stopped (nothing of it, none of its sub-agents, runs on after), and after a Python judge that "
          "is deciding has returned (the step it judged "
          "keeps its record and cost, and the cancel is recorded after it). While another engine over the same task "
          "store runs the task, or once another has saved the task since this one restored or saved it, or removed it, it "
          "changes nothing and raises the RuntimeError that run() raises then.",
          py::arg("reason"))
      .def(
          "checkpoint",
          [](PyWorkflowEngine& self, Str description, AnyValue payload) {
            std::string text(str_argument(description, "description"));
            SharedBorrow use(self);
            auto engine = engine_of(self);
            // Converted before the engine is called. A payload that cannot be converted raises
            // here and no checkpoint is recorded.
            platform::json::Value value = pyobject_to_value(payload);
            // The two values are captured by reference so that they can really be moved: a copy
            // inside a lambda that is not mutable would be const, and std::move would copy it
            // again. Both outlive the call, since its result is needed on this line.
            raise_on_error(detach_catch_panic_brief(
                [engine, &text, &value] { return engine->checkpoint(std::move(text), std::move(value)); }));
          },
          "Record a numbered checkpoint with a JSON-convertible payload (kept in memory, and in the task store "
          "when the engine has one, which numbers it after the highest number it holds). While another engine "
          "over the same task store runs the task, or once another has saved the task since this one restored or "
          "saved it, or removed it, it records nothing and raises the RuntimeError that run() raises then, as "
          "cancel() does; "
          "RuntimeError \"task store error: ...\" when the store cannot write it.",
          py::arg("description"), py::arg("payload"))
      .def(
          "state",
          [](PyWorkflowEngine& self) {
            SharedBorrow use(self);
            auto engine = engine_of(self);
            // The name describes a single moment. While another thread is in run(), the task may
            // have moved on before Python looks at it.
            return std::string(
                tessel_runtime::workflow::status_name(detach_catch_panic_brief([engine] { return engine->state(); })));
          },
          "\"idle\", \"running\", \"paused\", \"succeeded\", \"failed\" or \"cancelled\".")
      .def(
          "task_id",
          [](PyWorkflowEngine& self) {
            SharedBorrow use(self);
            // Read straight from the engine, without the detached call and the run state lock that
            // current_step needs.
            return engine_of(self)->task_id().value;
          },
          "The task's id, \"task-\" followed by a UUID.")
      .def(
          "current_step",
          [](PyWorkflowEngine& self) {
            SharedBorrow use(self);
            auto engine = engine_of(self);
            // The lambda returns by value, so the id is copied before the lock's guard goes at the
            // end of the statement. Returning a reference would leave it unprotected.
            return detach_catch_panic_brief([engine] { return engine->run_state()->lock()->current_step; });
          },
          "The id of the step the task is at.")
      .def(
          "step_history",
          [](PyWorkflowEngine& self) {
            SharedBorrow use(self);
            py::list records;
            // The loop walks over a copy, whose life lasts until the loop ends. Steps recorded
            // meanwhile do not appear in this list and cannot disturb the walk.
            for (const auto& record : history_of(engine_of(self))) records.append(step_record_to_dict(record));
            return records;
          },
          "The step records, oldest first: dicts with \"step_id\", \"started_at\", \"ended_at\", \"result\" (None "
          "or a dict with \"output\", \"structured\", \"tool_calls_count\", \"structured_status\", \"session_id\", "
          "\"cost\"), \"transition\" (a dict with \"type\" and \"step_id\" or \"reason\") and \"cost\": None, or "
          "for a step that ended without a result after its model calls had cost something (the cancel's "
          "record of a step cut short, or the record of a step that failed, whose transition is \"fail\" with "
          "the failure's text) what they cost, its sub-agents' calls included.")
      .def(
          "total_cost",
          [](PyWorkflowEngine& self) {
            SharedBorrow use(self);
            // Added up anew from a copy of the history at each call. Nothing is cached here, so
            // the totals match the records at the time of that copy.
            return cost_aggregate_to_dict(tessel_runtime::workflow::aggregate_cost(history_of(engine_of(self))));
          },
          "The token and cost totals of the recorded steps (each LLM step's sub-agents' calls included, and "
          "those of steps cancelled or failed), "
          "merged per model: a dict with the keys of "
          "AgentHarness.usage() (\"total_input_tokens\", ..., \"total_cost\", \"by_model\").")
      .def(
          "get_context_variable",
          [](PyWorkflowEngine& self, Str key) -> AnyValue {
            std::string name(str_argument(key, "key"));
            SharedBorrow use(self);
            // try_with reports only whether it got the lock, so the value is copied out through
            // this variable. The Python object is made from the copy once the lock is free again.
            std::optional<platform::json::Value> found;
            const bool locked = engine_of(self)->context()->try_with([&](const auto& context) {
              if (auto it = context.variables.find(name); it != context.variables.end()) found = *it;
            });
            if (!locked) raise_context_busy();
            // An unknown name is not an error: found is still empty and the caller gets None. The
            // explicit py::object gives both branches of the conditional the same type.
            return found ? value_to_pyobject(*found) : py::object(py::none());
          },
          "The context variable's value, or None. RuntimeError \"failed to lock workflow context: ...\" while a "
          "step holds the variables (try again).",
          py::arg("key"))
      .def(
          "set_context_variable",
          [](PyWorkflowEngine& self, Str key, AnyValue value) {
            std::string name(str_argument(key, "key"));
            SharedBorrow use(self);
            auto engine = engine_of(self);
            // Converted before the variables are locked, so a value that cannot be converted
            // raises without the lock having been taken, and the lock is held only for the
            // assignment.
            platform::json::Value converted = pyobject_to_value(value);
            // Starts out as success, as a default-made std::expected does, and gets its real
            // content only if the lambda runs.
            std::expected<void, std::string> set;
            const bool locked = engine->context()->try_with(
                [&](auto& context) { set = context.set(name, std::move(converted)); });
            // Must be tested before set. When the lock was not free the lambda never ran, and set
            // would still read as success although nothing was stored.
            if (!locked) raise_context_busy();
            if (!set) throw py::value_error(set.error());
          },
          "Set a context variable to a JSON-convertible value, replacing an earlier one. RuntimeError \"failed to "
          "lock workflow context: ...\" while a step holds the variables (try again).",
          py::arg("key"), py::arg("value"))
      .def("__repr__",
           [](PyWorkflowEngine& self) {
             // Even repr() takes a borrow, so printing the object raises while a with block's exit
             // holds it exclusively.
             SharedBorrow use(self);
             auto engine = engine_of(self);
             const WorkflowStatus status = detach_catch_panic_brief([engine] { return engine->state(); });
             return "WorkflowEngine(task_id=" + engine->task_id().value +
                    ", state=" + std::string(tessel_runtime::workflow::status_name(status)) + ")";
           },
           "\"WorkflowEngine(task_id=<task id>, state=<state>)\".")
      .def("__enter__", [](EngineSelf self) { return self; }, "The engine itself, for a with block.")
      .def(
          "__exit__",
          [](PyWorkflowEngine& self, py::handle, py::handle, py::handle) {
            // Admits cancels under way but no shared use. Leaving the block while another thread
            // is in run() therefore raises here, and this exit does not cancel the task.
            ExclusiveBorrow use(self, ExclusiveBorrow::Holder::Exit);
            // An object without an engine has nothing to cancel. engine_of would raise here, so
            // the pointer is tested directly.
            if (!self.engine) return false;
            auto engine = self.engine;
            detach_catch_panic([engine] {
              // A finished task keeps its outcome: only one that may still run is cancelled.
              const WorkflowStatus status = engine->state();
              // Names the states in which the task can still go on; Paused is one of them, since a
              // paused task could be resumed later.
              if (status == WorkflowStatus::Idle || status == WorkflowStatus::Running ||
                  status == WorkflowStatus::Paused) {
                (void)engine->cancel("context manager exit");
              }
            });
            // False tells Python not to swallow an exception raised inside the with block, so it
            // goes on to the caller.
            return false;
          },
          "Cancel the task (reason \"context manager exit\") unless it has already succeeded, failed or been "
          "cancelled; errors of the cancel are dropped. Returns False. RuntimeError \"Already borrowed\" while "
          "another call (run(), for example) is in progress on this object, cancel() excepted: beside another "
          "thread's cancel() it cancels (or finds the task cancelled) as usual, and a cancel() during its wait "
          "goes on as well; other calls during that wait raise RuntimeError \"Already mutably borrowed\".",
          py::arg("_exc_type"), py::arg("_exc_value"), py::arg("_traceback"));
  add_engine_configuration(cls);
  return cls;
}

}  // namespace bindings
