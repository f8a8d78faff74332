// The configuration methods of `WorkflowEngine`: each checks and converts all its arguments, then
// takes the engine out of the object as its only holder, changes it and puts it back. A shared
// engine (a run still holds it) is put back unchanged, so a failed call never loses the engine.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/pybuilder.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyeventstream.hpp"
#include "bindings/pyexecutor.hpp"
#include "bindings/pyhooks.hpp"
#include "bindings/pyplugin.hpp"
#include "bindings/pypricing.hpp"
#include "bindings/pytool.hpp"
#include "bindings/pyworkflow.hpp"

namespace py = pybind11;

namespace bindings {

using tessel_runtime::HarnessBuilder;
using tessel_runtime::workflow::BuilderCustomize;
using tessel_runtime::workflow::WorkflowEngine;

namespace {

// Runs `change` on the engine taken out of the object; the object holds the changed engine after.
template <typename Change>
void reconfigure(PyWorkflowEngine& self, std::string_view what, Change change) {
  // A null pointer here means that an earlier change threw after the engine had been taken out.
  // The methods below convert their arguments before calling this, so a bad argument fails while
  // the engine is still in place.
  if (!self.engine) raise_runtime_error("engine already consumed");
  // A count of 1 means that only the object itself points to the engine. A run keeps its own
  // pointer, and moving the contents away would empty the engine that run is using. The check
  // comes before the move, so this error leaves everything as it was.
  if (self.engine.use_count() != 1) raise_runtime_error("engine is shared (running?); cannot " + std::string(what));
  // The contents are moved out and the pointer is reset before `change` runs, so the object shows
  // no engine in between instead of a moved-from one. If `change` throws, the pointer stays null
  // and the next configuration call raises "engine already consumed".
  WorkflowEngine taken = std::move(*self.engine);
  self.engine.reset();
  self.engine = std::make_shared<WorkflowEngine>(change(std::move(taken)));
}

// Chains a change after the engine's current customisation of LLM step builders.
template <typename Change>
void chain_customisation(PyWorkflowEngine& self, std::string_view what, Change change) {
  // Capturing by reference is fine for this outer lambda, because reconfigure() runs it before
  // returning. The inner one is stored in the engine and outlives the call, so it captures by
  // value.
  reconfigure(self, what, [&](WorkflowEngine engine) {
    // Null before the first customisation. It is read from the engine already taken out, so it is
    // the customisation that the new one has to wrap.
    std::shared_ptr<const BuilderCustomize> previous = engine.config().customize_builder;
    // Each call adds a layer around the previous ones, and the oldest is applied first. After
    // with_max_tokens(1000) and then with_max_tokens(2000), a step's builder gets 1000 first and
    // 2000 second, so the later value stands. Earlier layers are not removed; they run again for
    // each builder that is customised.
    engine.set_customize_builder(std::make_shared<const BuilderCustomize>(
        [previous, change](HarnessBuilder builder) {
          if (previous) builder = (*previous)(std::move(builder));
          return change(std::move(builder));
        }));
    return engine;
  });
}

// The reference points into the C++ object that the Python object owns, so it is good only while
// that Python object lives. Callers take the handle they need from it within the same call. The
// type is tested before the cast so that the TypeError can name the argument and the expected
// class.
template <typename T>
const T& object_argument(py::handle object, const char* name, const char* expected) {
  if (!py::isinstance<T>(object)) throw argument_type_error(object, name, expected);
  return object.cast<const T&>();
}

// ASCII letters lowered; anything but the five other names (a budget form too) is High.
tessel_types::ThinkingLevel engine_thinking_level(std::string text) {
  // Only the bytes A to Z are changed, so the result does not depend on the locale and other UTF-8
  // bytes pass through untouched. "XHigh" becomes "xhigh" and matches below, while "High" and
  // "1024" match none of the five names and reach the last return.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "off") return tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::Off{}};
  if (text == "minimal") return tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::Minimal{}};
  if (text == "low") return tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::Low{}};
  if (text == "medium") return tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::Medium{}};
  if (text == "xhigh") return tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::XHigh{}};
  return tessel_types::ThinkingLevel{tessel_types::ThinkingLevel::High{}};
}

// Hands one plugin's tools and hooks to each step harness that asks; its skills and templates
// stay out.
class PyPluginAdapter final : public tessel_agent::Plugin {
 public:
  // The adapter shares ownership of the plugin. Each harness can then own and drop its adapter
  // while the plugin lives on for the next one.
  explicit PyPluginAdapter(std::shared_ptr<const tessel_agent::Plugin> plugin) : plugin_(std::move(plugin)) {}
  std::string_view name() const override { return plugin_->name(); }
  void register_tools(tessel_types::ToolList& tools) const override { plugin_->register_tools(tools); }
  void register_hooks(tessel_agent::HarnessHooks& hooks) const override { plugin_->register_hooks(hooks); }

 private:
  std::shared_ptr<const tessel_agent::Plugin> plugin_;
};

// The step's builder through a Python callable, called with the interpreter lock on the thread
// that builds the step's harness. Its failures are native failures of that thread.
HarnessBuilder call_step_builder(const PyRef& callback, const std::shared_ptr<platform::Guarded<std::optional<std::string>>>& panic,
                                 HarnessBuilder builder) {
  // Stays empty on each path that fails, so the test after the callback covers a Python exception,
  // a wrong answer and a callback that could not run.
  std::optional<HarnessBuilder> built;
  std::string failure;
  // Set before Python is entered, so that in_own_step_builder() can recognise calls which the
  // callable makes back to its own engine object. The address of the failure slot identifies that
  // object, which is why the slot pointer is passed and not the engine.
  const StepBuilderCall marked(panic.get());
  const bool ran = with_python_callback([&] {
    try {
      auto wrapper = std::make_unique<PyHarnessBuilder>();
      // The builder moves into a wrapper that Python then owns. From here on the native side has
      // no builder until the callable hands one back.
      wrapper->builder.emplace(std::move(builder));
      py::object answer = callback.get()(py::cast(std::move(wrapper)));
      // Any HarnessBuilder is accepted, not just the one passed in. A callable that forgets its
      // return statement answers None and is refused here.
      if (!py::isinstance<PyHarnessBuilder>(answer)) {
        throw py::type_error("with_step_builder callback must return a HarnessBuilder");
      }
      auto& returned = answer.cast<PyHarnessBuilder&>();
      // A wrapper whose builder has already been taken out, or that is marked as building, has
      // nothing to hand over.
      if (!returned.builder || returned.building) {
        throw py::value_error("with_step_builder callback returned a consumed HarnessBuilder");
      }
      built.emplace(std::move(*returned.builder));
      // The callable may have kept a reference to the wrapper. Clearing the optional makes that
      // reference show a consumed builder; a move alone would leave the optional engaged with a
      // moved-from value.
      returned.builder.reset();
      // What it holds now belongs to the step's harness, which no Python object reports.
      returned.held.forget();
    } catch (py::error_already_set& error) {
      // The text is read inside the callback because looking at a Python exception needs the
      // interpreter lock, which is given up once the callback ends.
      failure = exception_text(error);
    } catch (py::builtin_exception&) {
      // The two checks above throw py::type_error and py::value_error. These are C++ exceptions
      // that pybind11 has not yet turned into Python errors, so the handler for error_already_set
      // does not catch them.
      failure = detail::current_python_failure_text();
    }
  });
  // The lambda never ran in this case, so `built` is empty and the common failure path below
  // reports this text.
  if (!ran) failure = "the Python interpreter is shutting down";
  if (!built) {
    std::string text = "with_step_builder: Python callback panicked: " + failure;
    // The failure is reported twice: the slot keeps the text for run() to raise once the run has
    // ended, and the throw fails the building of the harness on this thread. The slot is filled
    // first, so the text is there by the time the failure spreads. A later failure overwrites an
    // earlier one.
    panic->with([&](std::optional<std::string>& slot) { slot = text; });
    throw std::runtime_error(text);
  }
  return std::move(*built);
}

}  // namespace

// Each method takes its ExclusiveBorrow first, so while another call on the object is in progress
// it raises "Already borrowed" before looking at its arguments. The borrow lasts to the end of the
// method, through the conversion of the arguments and the change itself. Returning `self` lets
// calls be chained.
void add_engine_configuration(py::class_<PyWorkflowEngine>& cls) {
  cls.def(
         "with_tool",
         [](EngineSelf self, Typed<"korvo.Tool"> tool) {
           ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
           // The Python object and `held` are passed along with the native handle, because `held`
           // keeps account of the extension objects that the engine holds.
           std::shared_ptr<tessel_types::Tool> handle = hand_over(object_argument<PyToolWrapper>(tool, "tool", "Tool").tool,
                                                                  tool, self.cast<PyWorkflowEngine&>().held);
           reconfigure(self.cast<PyWorkflowEngine&>(), "add tool",
                       [&](WorkflowEngine engine) { return std::move(engine).with_tool(handle); });
           return self;
         },
         "Offer `tool` (from create_tool) to every LLM step, whatever its allowed tools.",
         py::arg("tool"))
      .def(
          "with_external_tool",
          [](EngineSelf self, Typed<"korvo.WaitForExternalEventTool"> tool) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            // The handle is copied straight from the wrapper, without an entry in `held`. From
            // there the tool enters the engine through the same with_tool() as a created one.
            auto handle =
                object_argument<PyWaitForExternalEventTool>(tool, "tool", "WaitForExternalEventTool").tool;
            reconfigure(self.cast<PyWorkflowEngine&>(), "add tool",
                        [&](WorkflowEngine engine) { return std::move(engine).with_tool(handle); });
            return self;
          },
          "Offer the WaitForExternalEventTool to every LLM step.", py::arg("tool"))
      .def(
          "with_executor",
          [](EngineSelf self, Str name, Typed<"korvo.Executor"> executor) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            std::string text(str_argument(name, "name"));
            auto handle = hand_over(object_argument<PyExecutorWrapper>(executor, "executor", "Executor").executor,
                                    executor, self.cast<PyWorkflowEngine&>().held);
            // `text` is captured by reference and moved from, which works because reconfigure()
            // calls the change at most once.
            reconfigure(self.cast<PyWorkflowEngine&>(), "add executor", [&](WorkflowEngine engine) {
              return std::move(engine).with_executor(std::move(text), handle);
            });
            return self;
          },
          "Run the executor steps that name `name` with `executor`, replacing an earlier one (\"json_transform\" "
          "included).",
          py::arg("name"), py::arg("executor"))
      .def(
          "with_task_store",
          [](EngineSelf self, Str dir) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            // The path is converted while the engine is still in the object. The store itself is
            // built inside the change, so a shared engine is refused before any store object
            // exists.
            std::filesystem::path root{std::string(path_argument(dir, "dir"))};
            reconfigure(self.cast<PyWorkflowEngine&>(), "set task store", [&](WorkflowEngine engine) {
              return std::move(engine).with_task_store(
                  std::make_shared<tessel_runtime::lifecycle::JsonlTaskStore>(std::move(root)));
            });
            return self;
          },
          "Save the task under `dir`/<task id>/ from now on (nothing is read or created until the first save). "
          "Given a store it had before again (by any path, also after another store, or at a new name after its "
          "directory was renamed, or at its path after its directory was removed), the engine keeps what it read "
          "or wrote there: one whose task another engine changed or removed since stays refused. A copy of a "
          "store's directory (cp -a, rsync, a backup put back) is a new store; in a store new to the engine, a "
          "task that holds steps this engine has not run (another engine ran them there) is refused as changed.",
          py::arg("dir"))
      .def(
          "with_max_steps",
          [](EngineSelf self, Int max) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            // Zero is refused here with its own message; the upper bound is the full 64-bit range.
            const std::uint64_t limit = positive_argument(max, "max", std::numeric_limits<std::uint64_t>::max(),
                                                          "must be > 0; a task of at most 0 steps runs none");
            reconfigure(self.cast<PyWorkflowEngine&>(), "set max_steps", [&](WorkflowEngine engine) {
              // The set_* methods change the engine in place, so the lambda returns it explicitly.
              // The with_* methods used elsewhere consume the engine and return the changed one.
              engine.set_max_steps(limit);
              return engine;
            });
            return self;
          },
          "Fail the task once it has `max` step records (500 until set; ValueError for 0).",
          py::arg("max"))
      .def(
          "with_max_retries",
          [](EngineSelf self, Int max) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            // Unlike with_max_steps, 0 is a valid value. By the rule in the help text, a limit of
            // 5 tolerates five Retry decisions in a row and fails at the sixth, and a limit of 0
            // fails at the first.
            const std::uint64_t limit = unsigned_argument(max, "max", std::numeric_limits<std::uint64_t>::max());
            reconfigure(self.cast<PyWorkflowEngine&>(), "set max_retries", [&](WorkflowEngine engine) {
              engine.set_max_retries(limit);
              return engine;
            });
            return self;
          },
          "Fail the task after more than `max` Retry decisions in a row for one "
          "step (5 until set).",
          py::arg("max"))
      .def(
          "with_hooks",
          [](EngineSelf self, Typed<"list[korvo.Hook]"> hooks_list) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            // Only a list or a subclass of it is taken; a tuple of hooks raises TypeError.
            if (!PyList_Check(hooks_list.ptr())) throw argument_type_error(hooks_list, "hooks_list", "list");
            // The hooks are gathered in a local set, and the engine is touched only after the
            // whole list has passed. An empty list is accepted and chains a customisation that has
            // no hooks to add.
            tessel_agent::HarnessHooks hooks;
            for (py::handle element : py::reinterpret_borrow<py::list>(hooks_list)) {
              object_argument<PyHookWrapper>(element, "hooks_list", "Hook")
                  .push_into(hooks, element, self.cast<PyWorkflowEngine&>().held);
            }
            // The lambda keeps its own copy of the set and does not move from it, because it runs
            // again for each LLM step's builder.
            chain_customisation(self.cast<PyWorkflowEngine&>(), "add hooks", [hooks](HarnessBuilder builder) {
              return std::move(builder).hooks(hooks);
            });
            return self;
          },
          "Add the hooks to every LLM step's harness, after those of earlier calls. Every element is checked "
          "first: a non-Hook raises TypeError and changes nothing.",
          py::arg("hooks_list"))
      .def(
          "with_pricing",
          [](EngineSelf self, Typed<"korvo.PricingProvider"> provider) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            auto pricing = hand_over(object_argument<PyPricingProvider>(provider, "provider", "PricingProvider").provider,
                                     provider, self.cast<PyWorkflowEngine&>().held);
            // Pricing is one more layer in the chain, so a provider given later is applied to the
            // builder after an earlier one.
            chain_customisation(self.cast<PyWorkflowEngine&>(), "set pricing", [pricing](HarnessBuilder builder) {
              return std::move(builder).pricing(pricing);
            });
            return self;
          },
          "Price the model calls of every LLM step with `provider`.",
          py::arg("provider"))
      .def(
          "with_max_tokens",
          [](EngineSelf self, Int max_tokens) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            // The bound given to unsigned_argument() makes the narrowing cast lossless: 4294967295
            // fits, and 4294967296 is refused before the cast.
            const auto tokens = static_cast<std::uint32_t>(
                unsigned_argument(max_tokens, "max_tokens", std::numeric_limits<std::uint32_t>::max()));
            chain_customisation(self.cast<PyWorkflowEngine&>(), "set max_tokens", [tokens](HarnessBuilder builder) {
              return std::move(builder).max_tokens(tokens);
            });
            return self;
          },
          "The output token limit of every LLM step's model calls (0 to "
          "4294967295); the last call wins.",
          py::arg("max_tokens"))
      .def(
          "with_thinking_level",
          [](EngineSelf self, Str level) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            // The conversion to a level has no failure path, so a misspelt name such as "medum"
            // selects high without an error.
            const tessel_types::ThinkingLevel chosen = engine_thinking_level(std::string(str_argument(level, "level")));
            chain_customisation(self.cast<PyWorkflowEngine&>(), "set thinking_level",
                                [chosen](HarnessBuilder builder) { return std::move(builder).thinking_level(chosen); });
            return self;
          },
          "The thinking level of every LLM step: \"off\", \"minimal\", \"low\", \"medium\" or \"xhigh\" in any "
          "ASCII letter case; any other text, \"high\" included, selects high.",
          py::arg("level"))
      .def(
          "with_step_builder",
          [](EngineSelf self, Str step_id, Typed<"Callable[[korvo.HarnessBuilder], korvo.HarnessBuilder]"> customize) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            std::string id(str_argument(step_id, "step_id"));
            // The callable is registered in `held`, and the returned reference goes into the
            // stored lambda, so the callable is still there when a later run builds the step.
            PyRef callback = self.cast<PyWorkflowEngine&>().held.callable(std::move(customize));
            // The lambda captures the shared failure slot and not `self`. The engine therefore
            // does not point back to the Python object that owns it, and the slot lives as long as
            // the lambda may write to it.
            auto step_builder = std::make_shared<const BuilderCustomize>(
                [callback, panic = self.cast<PyWorkflowEngine&>().builder_panic](HarnessBuilder builder) {
                  return call_step_builder(callback, panic, std::move(builder));
                });
            // This is stored under the step's id and does not go through chain_customisation(), so
            // a second call for the same step replaces the callable where the engine-wide settings
            // would stack.
            reconfigure(self.cast<PyWorkflowEngine&>(), "add step builder", [&](WorkflowEngine engine) {
              return std::move(engine).with_step_builder(std::move(id), step_builder);
            });
            return self;
          },
          "Let `customize(builder)` rework the HarnessBuilder of the LLM step `step_id` (after the engine-wide "
          "settings) and return a HarnessBuilder; replaces an earlier one for that step. It runs on the runtime "
          "thread that builds the step's harness, with the interpreter lock taken, not on the thread that called "
          "run(). An exception or a wrong answer fails the task and makes run() raise korvo.NativePanicError "
          "\"with_step_builder: Python callback panicked: ...\". A cancel() while it runs is carried out once it "
          "has returned: run() waits for it, so that nothing of the cancelled step runs on after run() returns. "
          "Its own cancel() cancels the task as a judge's does; the engine's queries answer there and its checkpoint() "
          "is taken, while its run() and resume() raise RuntimeError, as its run is in progress.",
          py::arg("step_id"), py::arg("customize"))
      .def(
          "with_step_plugin",
          [](EngineSelf self, Str step_id, Typed<"korvo.Plugin"> plugin) {
            ExclusiveBorrow use(self.cast<PyWorkflowEngine&>());
            std::string id(str_argument(step_id, "step_id"));
            auto shared = plugin_for_holder(object_argument<PyPluginWrapper>(plugin, "plugin", "Plugin"),
                                            self.cast<PyWorkflowEngine&>().held);
            reconfigure(self.cast<PyWorkflowEngine&>(), "add step plugin", [&](WorkflowEngine engine) {
              // The engine gets a factory, not a plugin. Each call to it makes a new adapter for
              // one harness, and all those adapters share the one plugin captured here.
              return std::move(engine).with_step_plugin(
                  std::move(id), [shared] { return std::make_unique<PyPluginAdapter>(shared); });
            });
            return self;
          },
          "Install the plugin's tools and hooks into the LLM step `step_id` only; replaces an earlier one for that "
          "step.",
          py::arg("step_id"), py::arg("plugin"));
}

}  // namespace bindings
