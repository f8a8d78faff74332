/*
 * Gives Python the HarnessBuilder class: each setting converts its arguments, moves the core
 * builder through one change and returns the same Python object, so calls can be chained. The core
 * builder sits in an optional; while it is there the builder is pending, and build() moves it out,
 * after which settings leave the builder without a core. Python objects that the core builder
 * depends on through handles are recorded in `held`, and build() passes those records on with the
 * finished harness. The `building` flag turns other calls away while a build is in progress. The
 * thinking-level parser is also available outside this class.
 */
#include "bindings/pybuilder.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "bindings/arguments.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyformat.hpp"
#include "bindings/pyharness.hpp"
#include "bindings/pyhooks.hpp"
#include "bindings/pypricing.hpp"
#include "bindings/pyplugin.hpp"
#include "bindings/pyprovider.hpp"
#include "bindings/pytool.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using tessel_runtime::HarnessBuilder;

// Kept in 64 bits so that it can serve as the limit of unsigned_argument and be compared with
// parse_u32's wider running value without a conversion.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The narrowing cast relies on the limit given to unsigned_argument: a value within kU32Max keeps
// all its bits.
std::uint32_t u32_argument(py::handle object, const char* name) {
  return static_cast<std::uint32_t>(unsigned_argument(object, name, kU32Max));
}

// None gives an empty optional without calling `convert`, so converters need not handle it. T is
// named by the caller, since the converter's own result may be of a wider type.
template <typename T, typename Convert>
std::optional<T> optional_argument(py::handle object, Convert convert) {
  if (object.is_none()) return std::nullopt;
  return convert(object);
}

using Builder = SelfOf<"korvo.HarnessBuilder">;

// The way to the native builder for every change. `building` is true only while build() is at
// work, so a call that arrives then, from another thread for instance, gets a RuntimeError instead
// of changing members in use.
PyHarnessBuilder& builder_of(py::handle self) {
  PyHarnessBuilder& builder = self.cast<PyHarnessBuilder&>();
  if (builder.building) raise_runtime_error("Already borrowed");
  return builder;
}

// Applies one change to a pending builder; a consumed one is left as it is. Arguments are
// converted before this is called, so a failed conversion changes nothing.
template <typename Change>
Builder apply(Builder self, Change&& change) {
  // Fetched before the pending check, so a call during a build raises even though the optional is
  // already empty by then.
  PyHarnessBuilder& builder = builder_of(self);
  // The change takes the core builder by value and returns the changed one, which is moved back
  // into the same optional; the optional stays filled, so the builder stays pending. The change
  // runs at most once and before this function returns, which is why callers may let it capture
  // their locals by reference and move from them.
  if (builder.builder) builder.builder = std::forward<Change>(change)(std::move(*builder.builder));
  return self;
}

// after_turn_hook and should_stop_hook: the hook's kind is checked only on a pending builder.
template <typename Take, typename Add>
Builder add_single_kind_hook(Builder self, py::handle hook, Take take, Add add) {
  // An object that is no hook at all is refused on a consumed builder too; only the check of its
  // kind, made by `take`, waits for a pending one.
  if (!py::isinstance<PyHookWrapper>(hook)) throw argument_type_error(hook, "hook", "Hook");
  const PyHookWrapper& wrapper = hook.cast<const PyHookWrapper&>();
  PyHarnessBuilder& builder = builder_of(self);
  if (builder.builder) {
    // `take` is a member function of the wrapper that gives the hook as its one kind. It gets the
    // Python object and `held` as well, so that the reference can be recorded. It runs before the
    // core builder is moved, so an exception from it leaves the builder as it was.
    auto typed = (wrapper.*take)(hook, builder.held);
    builder.builder = (std::move(*builder.builder).*add)(std::move(typed));
  }
  return self;
}

// The integer parser's messages, as the budget text reports them.
std::expected<std::uint32_t, std::string_view> parse_u32(std::string_view digits) {
  // Accepts decimal digits after at most one plus sign: "+5" gives 5, while "+", "++5", "-1" and
  // "1 " are invalid digits, and "4294967296" is too large.
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kU32Max) {
      // Keep reading: a later non-digit still makes the text invalid rather than too large.
      too_large = true;
      // Pins the value just above the limit, at 4294967296. The next digit then makes it at most
      // 42949672969, which is far from overflowing 64 bits and still above the limit, so text of
      // any length is read without wrapping. "4294967296x" is thus reported as an invalid digit.
      value = kU32Max + 1;
    }
  }
  if (too_large) return std::unexpected("number too large to fit in target type");
  // The value is at most kU32Max here, since anything larger has set too_large and returned above.
  return static_cast<std::uint32_t>(value);
}

// Compares the text exactly, unlike parse_thinking_level, which lowercases first: "Tool" is a
// ValueError here.
tessel_loop::FinalAnswerMode parse_final_answer_mode(py::handle mode) {
  const std::string_view text = str_argument(mode, "mode");
  if (text == "heuristic") return tessel_loop::FinalAnswerMode::Heuristic;
  if (text == "tool") return tessel_loop::FinalAnswerMode::Tool;
  throw py::value_error("final_answer_mode must be 'heuristic' or 'tool', got '" + std::string(text) + "'");
}

}  // namespace

// Matches the lowercased text against the fixed names, then against the budget form: "HIGH" gives
// High, and "Budget:1024" gives a budget of 1024. Spaces are not trimmed, so " high" is refused.
// Text that is not a str is turned away by str_argument before anything is compared.
tessel_types::ThinkingLevel parse_thinking_level(py::handle text) {
  const std::string_view given = str_argument(text, "level");
  // Unicode lowercasing, as Python does it.
  const std::string lowered(utf8_text(py::str(text).attr("lower")()));
  using Level = tessel_types::ThinkingLevel;
  if (lowered == "off") return Level{Level::Off{}};
  if (lowered == "minimal") return Level{Level::Minimal{}};
  if (lowered == "low") return Level{Level::Low{}};
  if (lowered == "medium") return Level{Level::Medium{}};
  if (lowered == "high") return Level{Level::High{}};
  if (lowered == "xhigh") return Level{Level::XHigh{}};
  // The 7 is the length of "budget:"; everything after it must be the number. "budget:0" is
  // accepted as a budget of 0, while "budget:" alone fails with the message for an empty string.
  if (std::string_view(lowered).starts_with("budget:")) {
    auto tokens = parse_u32(std::string_view(lowered).substr(7));
    // Joins the parser's message to a fixed start: "budget:-1" reads "invalid budget value:
    // invalid digit found in string".
    if (!tokens) throw py::value_error("invalid budget value: " + std::string(tokens.error()));
    return Level{Level::Budget{*tokens}};
  }
  // Quotes the text as the caller spelled it, not its lowercased form, which is why `given` is
  // kept beside `lowered`.
  throw py::value_error("invalid thinking level: '" + std::string(given) +
                        "'. Use: off, minimal, low, medium, high, xhigh, or budget:<tokens>");
}

// Runs for each new module object, but pybind11 refuses to register the same C++ type twice, so a
// later module gets the class made for the first.
py::object make_harness_builder_class(py::module_& module) {
  if (py::object existing = existing_class<PyHarnessBuilder>()) return existing;
  py::class_<PyHarnessBuilder> cls = final_class<PyHarnessBuilder>(
      module, "HarnessBuilder", "Assembles an AgentHarness: HarnessBuilder(model), then fluent settings, then build().");
  // The factory fills the optional at once, so a new object starts out pending. The methods below
  // share one pattern: convert and check every argument, then hand a single change to apply.
  cls.def(py::init([](Str model) {
            auto builder = std::make_unique<PyHarnessBuilder>();
            builder->builder.emplace(std::string(str_argument(model, "model")));
            return builder;
          }),
          "Start a harness for the model named `model` (the name sent to the provider, and what the "
          "provider patterns match).",
          py::arg("model"))
      .def(
          "provider",
          [](Builder self, Str pattern, Typed<"korvo.Provider"> provider) {
            // Copied into a string of its own, which the change can then move into the core
            // builder instead of keeping a view of the caller's str.
            std::string text(str_argument(pattern, "pattern"));
            if (!py::isinstance<PyProvider>(provider)) throw argument_type_error(provider, "provider", "Provider");
            // The native provider is shared directly: unlike a tool or a pricing provider, it gets
            // no handle from hand_over and no record in `held`.
            auto client = provider.cast<const PyProvider&>().provider;
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).provider(std::move(text), client); });
          },
          "Register a provider for a model pattern: a pattern with \"*\" matches model names starting with its "
          "text before the \"*\", any other pattern matches exactly; an exact pattern beats every wildcard, then "
          "the longest prefix wins.",
          py::arg("pattern"), py::arg("provider"))
      .def(
          "system_prompt",
          [](Builder self, Str prompt) {
            std::string text(str_argument(prompt, "prompt"));
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).system_prompt(std::move(text)); });
          },
          "Set the system prompt that every model call of the harness starts with.", py::arg("prompt"))
      .def(
          "stream_options",
          [](Builder self, OptionalInt timeout_ms, OptionalInt max_retries) {
            // Starts from fresh options at each call, so an argument left out is empty rather than
            // kept: stream_options(timeout_ms=5000) followed by stream_options(max_retries=2)
            // passes on options with no timeout_ms.
            tessel_types::StreamOptions options;
            options.timeout_ms = optional_argument<std::uint64_t>(
                timeout_ms, [](py::handle value) { return positive_argument(value, "timeout_ms", kU64Max); });
            // Goes through the plain unsigned check, not the positive one used for the time limit:
            // no retries is a meaningful setting, a limit of no time is not.
            options.max_retries = optional_argument<std::uint32_t>(
                max_retries, [](py::handle value) { return u32_argument(value, "max_retries"); });
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).stream_options(std::move(options)); });
          },
          "Set the options of every provider call (replacing earlier ones whole): a time limit in milliseconds "
          "(ValueError for 0, which every call would pass at once) and the number of retries. `timeout_ms` "
          "limits only the wait until the response starts (its status and headers); when it passes the run "
          "ends with \"provider request timed out after {timeout_ms}ms\", which is never retried. Built in are "
          "30 s for connecting and 60 s of waiting for the next bytes: a response not started within them is a "
          "time-out that retries take, while 60 s of silence once it has started ends the run, not retried. "
          "Nothing limits a whole call: a server that keeps sending holds it.",
          py::arg("timeout_ms") = py::none(), py::arg("max_retries") = py::none())
      .def(
          "compaction_model",
          [](Builder self, Str model, Int context_window, Int max_tokens) {
            // All three arguments are converted before the change, so a bad `max_tokens` leaves an
            // earlier compaction model untouched.
            std::string name(str_argument(model, "model"));
            const std::uint32_t window = u32_argument(context_window, "context_window");
            const std::uint32_t tokens = u32_argument(max_tokens, "max_tokens");
            return apply(self, [&](HarnessBuilder builder) {
              return std::move(builder).compaction_model(std::move(name), window, tokens);
            });
          },
          "Summarise old history for compaction with `model` (a model of the same providers), whose context "
          "window and answer limit are given in tokens.",
          py::arg("model"), py::arg("context_window"), py::arg("max_tokens"))
      .def(
          "retry",
          [](Builder self, Int max_retries, Int base_delay_ms) {
            // The count is limited to 32 bits, but the delay may use all 64.
            const std::uint32_t retries = u32_argument(max_retries, "max_retries");
            const std::uint64_t delay = unsigned_argument(base_delay_ms, "base_delay_ms", kU64Max);
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).retry(retries, delay); });
          },
          "Retry a model call that failed for a passing reason (rate limited, overloaded, timed out) up to "
          "`max_retries` times, waiting `base_delay_ms` milliseconds, then twice as long at each retry (or as "
          "long as the service asked). Without it no call is retried; other failures (a 500, a 503, a refused "
          "key) are never retried. Only a call whose response has not started is retried: an \"error\" event "
          "inside a stream of status 200 ends the run, not retried, even an overloaded_error and even as the "
          "stream's first event. The time-outs retried are those of the connection (30 s) and of the wait "
          "for the response to start (60 s); the time-out of stream_options(timeout_ms=...) and a silence "
          "after the response started end the run. A service's retry-after is read as whole seconds only: an "
          "HTTP date, a negative, a fractional or an unreadable value waits the base delay, and any number "
          "of seconds that fits 64 bits is waited as asked, however large (abort() ends the wait).",
          py::arg("max_retries"), py::arg("base_delay_ms"))
      .def(
          "queue_capacity",
          [](Builder self, OptionalInt capacity) {
            // The refusal of 0 uses the text that the agent core defines for it, so the wording
            // stays in one place. None is passed on as an empty optional, and the default is left
            // to the core builder.
            const auto places = optional_argument<std::size_t>(capacity, [](py::handle value) {
              return static_cast<std::size_t>(positive_argument(
                  value, "capacity", std::numeric_limits<std::size_t>::max(), tessel_agent::kZeroQueueCapacityText));
            });
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).queue_capacity(places); });
          },
          "Set the capacity of the steering and follow-up queues (ValueError for 0); None restores the default "
          "of 32.",
          py::arg("capacity") = py::none())
      .def(
          "max_tokens",
          [](Builder self, Int tokens) {
            const std::uint32_t limit = u32_argument(tokens, "tokens");
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).max_tokens(limit); });
          },
          "Set the most tokens the model may write in one answer.", py::arg("tokens"))
      .def(
          "model_info",
          [](Builder self, Int context_window, Int max_tokens) {
            const std::uint32_t window = u32_argument(context_window, "context_window");
            const std::uint32_t tokens = u32_argument(max_tokens, "max_tokens");
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).model_info(window, tokens); });
          },
          "Tell the harness the model's context window and answer limit in tokens, which automatic compaction "
          "measures the conversation against (without it: a window of 200000). The answer limit bounds a "
          "summary's answer and the room compaction leaves for a turn's, not a turn's request: that asks for "
          "max_tokens (8192 unless max_tokens() or AgentHarness.set_max_tokens sets it).",
          py::arg("context_window"), py::arg("max_tokens"))
      .def(
          "temperature",
          [](Builder self, OptionalFloat temp) {
            // The conversion to a 32-bit float, with its range check, happens here; the core
            // builder gets either a converted number or an empty optional for None.
            const auto value =
                optional_argument<float>(temp, [](py::handle given) { return float32_argument(given, "temp"); });
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).temperature(value); });
          },
          "Set the sampling temperature of every model call, kept as a 32-bit float (ValueError for NaN, an "
          "infinity or a number past that float's range); None leaves it to the provider. Beside a thinking level "
          "a provider of create_anthropic_provider leaves a temperature other than 1 out, with a warning: the "
          "service refuses the two together.",
          py::arg("temp"))
      .def(
          "thinking_level",
          [](Builder self, Str level) -> Builder {
            // The result is dropped on purpose: the call is made only for its type check, so that
            // a level that is not a str raises on a consumed builder as well.
            str_argument(level, "level");
            PyHarnessBuilder& builder = builder_of(self);
            // A consumed builder converts the argument but does not parse the level.
            if (builder.builder) {
              // Parsed before the core builder is moved, so a ValueError leaves the builder as it
              // was. This step is also why the method does not use apply, whose callers convert
              // everything beforehand: on a consumed builder an unknown level passes without an
              // error.
              tessel_types::ThinkingLevel parsed = parse_thinking_level(level);
              builder.builder = std::move(*builder.builder).thinking_level(std::move(parsed));
            }
            return self;
          },
          "Set how much the model thinks before it answers: \"off\", \"minimal\", \"low\", \"medium\", "
          "\"high\", \"xhigh\" or \"budget:<tokens>\" (ValueError for anything else).",
          py::arg("level"))
      .def(
          "final_answer_mode",
          [](Builder self, Str mode) {
            // Parsed ahead of apply, so an unknown mode is a ValueError even on a consumed
            // builder, in contrast to thinking_level.
            const tessel_loop::FinalAnswerMode parsed = parse_final_answer_mode(mode);
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).final_answer_mode(parsed); });
          },
          "\"heuristic\" (the default: an answer without tool calls ends the run) or \"tool\".", py::arg("mode"))
      .def(
          "auto_compact",
          [](Builder self, Bool enabled) {
            const bool on = bool_argument(enabled, "enabled");
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).auto_compact(on); });
          },
          "Turn automatic compaction on or off (off by default): when on, a prompt first summarises old history "
          "once the conversation comes within compaction_reserve_tokens of the context window, or once its "
          "request (the history, the new prompt, the system prompt, the tools and the answer limit) would not "
          "fit the window, keeping the newest compaction_keep_recent_tokens as they are. The conversation is "
          "measured by what the service counted for the last request, not by the 4-bytes-a-token estimate "
          "alone. build() refuses settings under which it cannot work (a keep-recent amount above the window, a "
          "window of 0), naming them.",
          py::arg("enabled"))
      .def(
          "compaction_reserve_tokens",
          [](Builder self, OptionalInt tokens) {
            // An empty optional and 0 mean different things and must stay apart: None asks for the
            // default, while 0 is an amount of its own.
            const auto value = optional_argument<std::uint32_t>(
                tokens, [](py::handle given) { return u32_argument(given, "tokens"); });
            return apply(self,
                         [&](HarnessBuilder builder) { return std::move(builder).compaction_reserve_tokens(value); });
          },
          "Set how many tokens of the context window automatic compaction keeps free beside the history: a "
          "prompt compacts once the history passes the window less this amount. None restores the default: "
          "16384, or a quarter of the context window when that is smaller. Any amount works, 0 included: a "
          "prompt also compacts whenever its request, with the new prompt, system prompt, tools and answer "
          "limit, would not fit the window.",
          py::arg("tokens"))
      .def(
          "compaction_keep_recent_tokens",
          [](Builder self, OptionalInt tokens) {
            // As for the reserve, None travels as an empty optional and is not turned into a
            // number here.
            const auto value = optional_argument<std::uint32_t>(
                tokens, [](py::handle given) { return u32_argument(given, "tokens"); });
            return apply(self,
                         [&](HarnessBuilder builder) { return std::move(builder).compaction_keep_recent_tokens(value); });
          },
          "Set how many tokens of the most recent history a compaction keeps as it is; None restores the "
          "default: 20000, or a quarter of the context window when that is smaller. With auto_compact build() "
          "refuses an amount above the context window; an amount at or near it works, as a compaction keeps no "
          "more than leaves the next request room (the new prompt, system prompt, tools, answer limit and the "
          "summary), and summarises all of the history when no part of it fits.",
          py::arg("tokens"))
      .def(
          "tool",
          [](Builder self, Typed<"korvo.Tool"> tool) {
            if (!py::isinstance<PyToolWrapper>(tool)) throw argument_type_error(tool, "tool", "Tool");
            // The handle points at the tool's native part and keeps the Python Tool alive through
            // its deleter, while `held` records the reference for the cycle collector. On a
            // consumed builder the change does not run: the handle dies when this method returns,
            // its record expires with it, and a later sweep in HeldRefs::add removes it.
            std::shared_ptr<tessel_types::Tool> handle =
                hand_over(tool.cast<const PyToolWrapper&>().tool, tool, self.cast<PyHarnessBuilder&>().held);
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).tool(std::move(handle)); });
          },
          "Add a tool made by create_tool.", py::arg("tool"))
      .def(
          "hooks",
          [](Builder self, Typed<"list[korvo.Hook]"> hooks_list) {
            // A str is a sequence too and would be walked character by character, so it is refused
            // by name. Sets and generators fail the sequence check, so hooks must come in a list,
            // a tuple or the like.
            if (PyUnicode_Check(hooks_list.ptr()) || !PySequence_Check(hooks_list.ptr())) {
              throw argument_type_error(hooks_list, "hooks_list", "Sequence");
            }
            // The hooks are gathered here first and join the core builder in one change. A wrong
            // item halfway raises with the core builder unchanged, and the hooks gathered until
            // then go away with this local.
            tessel_agent::HarnessHooks lists;
            for (py::handle hook : py::reinterpret_borrow<py::sequence>(hooks_list)) {
              if (!py::isinstance<PyHookWrapper>(hook)) throw argument_type_error(hook, "hooks_list", "Hook");
              hook.cast<const PyHookWrapper&>().push_into(lists, hook, self.cast<PyHarnessBuilder&>().held);
            }
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).hooks(std::move(lists)); });
          },
          "Add hooks of any kinds; each joins the list of its kind, in sequence order.", py::arg("hooks_list"))
      .def(
          "after_turn_hook",
          [](Builder self, Typed<"korvo.Hook"> hook) {
            // The two member pointers must belong to the same kind of hook: the first extracts it
            // from the wrapper, the second adds what was extracted to the core builder.
            return add_single_kind_hook(std::move(self), hook, &PyHookWrapper::as_after_turn_hook,
                                        &HarnessBuilder::after_turn_hook);
          },
          "Add an after-turn hook (TypeError for a hook of another kind).", py::arg("hook"))
      .def(
          "should_stop_hook",
          [](Builder self, Typed<"korvo.Hook"> hook) {
            return add_single_kind_hook(std::move(self), hook, &PyHookWrapper::as_should_stop_hook,
                                        &HarnessBuilder::should_stop_hook);
          },
          "Add a should-stop hook (TypeError for a hook of another kind).", py::arg("hook"))
      .def(
          "env",
          [](Builder self, Typed<"korvo.ExecutionEnv"> env) -> Builder {
            if (!py::isinstance<PyEnvWrapper>(env)) throw argument_type_error(env, "env", "ExecutionEnv");
            // The environment is kept beside the core builder, not inside it, and reaches it only
            // as the argument of the core's build. A later env() call simply replaces it.
            auto handle = env.cast<const PyEnvWrapper&>().env;
            // Stored also on a consumed builder, where no build will use it.
            builder_of(self).env = std::move(handle);
            return self;
          },
          "Set the ExecutionEnv the built-in tools work in (by default none: their calls fail).", py::arg("env"))
      .def(
          "plugin",
          [](Builder self, Typed<"korvo.Plugin"> plugin) {
            if (!py::isinstance<PyPluginWrapper>(plugin)) throw argument_type_error(plugin, "plugin", "Plugin");
            // Made with this builder's `held`, so the Python references behind the plugin are
            // recorded for this holder. The local keeps the plugin alive while install reads it
            // through a plain reference.
            auto handle = plugin_for_holder(plugin.cast<const PyPluginWrapper&>(), self.cast<PyHarnessBuilder&>().held);
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).install(*handle); });
          },
          "Install a plugin now: its tools, hooks and skills join the builder's lists in place.", py::arg("plugin"))
      .def(
          "skill",
          [](Builder self, Typed<"korvo.Skill"> skill) {
            if (!py::isinstance<PySkill>(skill)) throw argument_type_error(skill, "skill", "Skill");
            // A single skill takes the same way as a plugin: it is copied into a small
            // SkillsPlugin that only has to live until apply returns.
            const SkillsPlugin plugin("korvo-single-skill", {skill.cast<const PySkill&>().skill});
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).install(plugin); });
          },
          "Add one skill (from load_skills).", py::arg("skill"))
      .def(
          "skills",
          [](Builder self, Typed<"list[korvo.Skill]"> skills) {
            // The same guard as in hooks(): without the str check, a text would be taken apart
            // into characters and each refused as not being a Skill.
            if (PyUnicode_Check(skills.ptr()) || !PySequence_Check(skills.ptr())) {
              throw argument_type_error(skills, "skills", "Sequence");
            }
            // Skills are copied out of their wrappers, so the builder keeps no reference to the
            // Python objects and records nothing in `held`. All are checked before the install, so
            // one wrong item means that none is added.
            std::vector<tessel_types::Skill> copies;
            for (py::handle skill : py::reinterpret_borrow<py::sequence>(skills)) {
              if (!py::isinstance<PySkill>(skill)) throw argument_type_error(skill, "skills", "Skill");
              copies.push_back(skill.cast<const PySkill&>().skill);
            }
            const SkillsPlugin plugin("korvo-multi-skill", std::move(copies));
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).install(plugin); });
          },
          "Add skills (from load_skills), in order.", py::arg("skills"))
      .def(
          "pricing",
          [](Builder self, Typed<"korvo.PricingProvider"> provider) {
            if (!py::isinstance<PyPricingProvider>(provider)) {
              throw argument_type_error(provider, "provider", "PricingProvider");
            }
            // Prices may come from a Python callback, so the provider gets a handle and a record
            // like a tool's.
            auto prices = hand_over(provider.cast<const PyPricingProvider&>().provider, provider,
                                    self.cast<PyHarnessBuilder&>().held);
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).pricing(std::move(prices)); });
          },
          "Set the prices the cost accounting uses.", py::arg("provider"))
      .def(
          "budget",
          [](Builder self, Float limit, Typed<"korvo.BudgetExceededHook | None"> exceeded_hook) {
            const double dollars = float_argument(limit, "limit");
            // Stays null when no hook is given, and is passed on as null: the core builder gets
            // the limit either way.
            std::shared_ptr<tessel_runtime::control::BudgetExceededHook> hook;
            if (!exceeded_hook.is_none()) {
              if (!py::isinstance<PyBudgetExceededHook>(exceeded_hook)) {
                throw argument_type_error(exceeded_hook, "exceeded_hook", "BudgetExceededHook");
              }
              hook = hand_over(exceeded_hook.cast<const PyBudgetExceededHook&>().hook, exceeded_hook,
                               self.cast<PyHarnessBuilder&>().held);
            }
            return apply(self, [&](HarnessBuilder builder) { return std::move(builder).budget(dollars, std::move(hook)); });
          },
          "Set a budget in US dollars; once the run's cost passes it, the exceeded hook decides at the next final "
          "answer whether the run goes on (without a hook the limit is only watched).",
          py::arg("limit"), py::arg("exceeded_hook") = py::none())
      .def(
          "response_format",
          [](Builder self, Typed<"korvo.ResponseFormat | None"> fmt) {
            // None is passed on as an empty optional instead of being skipped, so the call reaches
            // the core builder in that case too.
            std::optional<vantor::ResponseFormat> format;
            if (!fmt.is_none()) {
              if (!py::isinstance<PyResponseFormat>(fmt)) throw argument_type_error(fmt, "fmt", "ResponseFormat");
              format = fmt.cast<const PyResponseFormat&>().format;
            }
            return apply(self,
                         [&](HarnessBuilder builder) { return std::move(builder).response_format(std::move(format)); });
          },
          "Ask for structured output (a ResponseFormat), or None for plain text. Sent on the OpenAI-compatible "
          "protocol only: a provider of create_anthropic_provider leaves it out of its requests.",
          py::arg("fmt"))
      .def("disable_skill_read_tool",
           [](Builder self) {
             return apply(self, [](HarnessBuilder builder) { return std::move(builder).disable_skill_read_tool(); });
           },
           "Leave out the skill_read tool that the harness otherwise offers the model when it has skills.")
      .def("__repr__",
           [](const PyHarnessBuilder& self) {
             // Takes the native object directly rather than through builder_of, and so needs its
             // own check. Without it a builder in the middle of build() would print as consumed,
             // as its optional is already empty.
             if (self.building) raise_runtime_error("Already mutably borrowed");
             return std::string(self.builder ? "HarnessBuilder(pending)" : "HarnessBuilder(consumed)");
           },
           "\"HarnessBuilder(pending)\", or \"HarnessBuilder(consumed)\" once build() took it.")
      .def(
          "build",
          [](Builder self) {
            // Checks `building` before the optional. During a build the optional is empty as well,
            // so a second build() then says "Already borrowed", and only after the first has ended
            // that the builder is consumed.
            PyHarnessBuilder& builder = builder_of(self);
            if (!builder.builder) raise_runtime_error("build() already consumed this builder");
            HarnessBuilder core = std::move(*builder.builder);
            // Needed after the move: an optional that was moved from still counts as filled, so
            // without the reset the builder would look pending and a second build() would use an
            // emptied core. As it comes before the build, a failed build leaves the builder
            // consumed too.
            builder.builder.reset();
            // The builder gives up its share of the environment, so a consumed builder does not
            // keep it alive.
            tessel_runtime::EnvHandle env = std::move(builder.env);
            builder.env = nullptr;
            // Stands in when env() was not called, so the core's build receives an environment
            // object in either case.
            if (!env) env = std::make_shared<tessel_types::UnsupportedEnv>();
            builder.building = true;
            // Clears the flag however the method ends. An error in the build leaves as an
            // exception, and without this the builder would answer "Already borrowed" from then
            // on, even to repr().
            struct Done {
              PyHarnessBuilder& builder;
              ~Done() { builder.building = false; }
            } done{builder};
            // The function gives either a harness or an error text, while `harness` is used below
            // as a plain pointer: a failure leaves from here as an exception, and wrap_harness is
            // not reached.
            auto harness = detach_catch_panic_result(
                [&]() -> std::expected<std::shared_ptr<tessel_agent::AgentHarness>, std::string> {
                  // `core` and `env` are captured by reference; both live in this method's frame,
                  // which outlasts the call.
                  auto built = std::move(core).build(env);
                  // The core's error is turned into text here, as the helper takes a string for
                  // the failure.
                  if (!built) return std::unexpected(built.error().to_string());
                  return std::move(*built);
                });
            // The handles recorded in `held` now belong to the harness, so their records go along
            // for it to report to the collector. When the build fails, this line is skipped, and
            // records left in `held` expire once the handles they follow are gone.
            return Typed<"korvo.AgentHarness">(wrap_harness(std::move(harness), builder.held));
          },
          "Build the harness (consumes the builder, also when the build fails). RuntimeError for a missing or "
          "unmatched provider, a tool-name conflict or compaction settings under which auto_compact cannot "
          "work.");
  return cls;
}

}  // namespace bindings
