// `AgentHarness` methods that change its settings, read its conversation and work on the branches
// of its session tree. Entry ids cross as plain UUID text both ways.

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/event_dicts.hpp"
#include "bindings/pybuilder.hpp"
#include "bindings/pycallback.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyharness.hpp"
#include "bindings/pytool.hpp"
#include "bindings/typed.hpp"
#include "tessel_agent/harness/compaction_ops.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using tessel_agent::AgentHarness;
using tessel_types::EntryId;

// The largest 32-bit count, 4294967295. It is passed to unsigned_argument as the upper limit,
// which is what lets the casts to uint32_t keep the number unchanged.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// None and 0 stay apart: None gives nullopt, while 0 gives an optional that holds zero and so
// counts as a limit the caller did set.
std::optional<std::uint32_t> optional_u32(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return static_cast<std::uint32_t>(unsigned_argument(value, name, kU32Max));
}

// An entry id given as text; anything the UUID parser refuses is ValueError with its message alone.
EntryId entry_id_argument(py::handle value, const char* name) {
  auto parsed = EntryId::from_str(str_argument(value, name));
  if (!parsed) throw py::value_error(parsed.error());
  return *parsed;
}

// Handles of the tools for the harness whose references `held` records.
tessel_types::ToolList tool_list_argument(py::handle tools, HeldRefs& held) {
  // Accepts a list or a subclass of it, not any sequence: a tuple of tools is refused. The exact
  // length is then fixed by the list itself, with no user-defined iterator to run first.
  if (!PyList_Check(tools.ptr())) throw argument_type_error(tools, "tools", "list");
  tessel_types::ToolList list;
  for (py::handle item : tools) {
    // Tested before the cast so that the error speaks of the Python name "Tool" and not of a C++
    // type. One wrong item raises and the harness never sees the partial list.
    if (!py::isinstance<PyToolWrapper>(item)) throw cast_error(item, "Tool");
    // The Python item goes along with the native tool, so that `held` can record which object the
    // new handle belongs to.
    list.push_back(hand_over(item.cast<const PyToolWrapper&>().tool, item, held));
  }
  return list;
}

// nullopt and an empty set mean different things to the caller: the first lifts the restriction,
// the second names no tool at all. An empty list must therefore not be folded into the None case.
std::optional<std::set<std::string>> tool_names_argument(py::handle tools) {
  if (tools.is_none()) return std::nullopt;
  // A str is itself a sequence of str. Without the first test, "read" would pass as four tool
  // names, "r", "e", "a" and "d".
  if (PyUnicode_Check(tools.ptr()) || !PySequence_Check(tools.ptr())) {
    throw argument_type_error(tools, "tools", "a sequence of str");
  }
  // Being a set, it drops duplicates and the caller's order: ["b", "a", "b"] becomes {"a", "b"}.
  std::set<std::string> names;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(tools)) names.emplace(str_argument(item, "tools"));
  return names;
}

std::vector<tessel_types::AgentMessage> context_messages(const AgentHarness& harness) {
  // Builds the context anew on each call and returns a vector the caller owns. get_messages,
  // last_response and message_count all come through here, so they agree on what the conversation
  // is; the count therefore costs a full build as well.
  return detach_catch_panic_result([&] { return harness.build_context(); }).messages;
}

py::dict branch_dict(const tessel_agent::BranchInfo& branch) {
  py::dict dict;
  dict["leaf_id"] = py::str(branch.leaf_id.to_string());
  // The two arms are wrapped in py::object because py::str and py::none have no common type that
  // the conditional operator could pick by itself. The key is set in both cases, so callers may
  // index it without a test.
  dict["label"] = branch.label ? py::object(py::str(*branch.label)) : py::object(py::none());
  dict["message_count"] = py::int_(branch.message_count);
  dict["last_activity"] = py::str(branch.last_activity.to_rfc3339(platform::OffsetStyle::PlusZero));
  dict["summary"] = branch.summary ? py::object(py::str(*branch.summary)) : py::object(py::none());
  return dict;
}

}  // namespace

// Python arguments are turned into C++ values first, then the use is registered, then the core is
// called. Where that call goes through a detach wrapper, its lambda must touch no Python object,
// as other Python threads may run meanwhile; dicts and lists are built only after the wrapper has
// returned. Keep this order when adding a method.
void add_harness_settings_methods(py::class_<PyAgentHarness>& cls) {
  cls.def(
         "set_model",
         [](PyAgentHarness& self, Str model, OptionalInt context_window, OptionalInt max_tokens) {
           std::string name(str_argument(model, "model"));
           // Both limits are converted before the object is touched, so a bad max_tokens leaves
           // the model unchanged even when the name and the window were fine.
           const auto window = optional_u32(context_window, "context_window");
           const auto limit = optional_u32(max_tokens, "max_tokens");
           SharedUse use(self);
           const auto& harness = *self.harness;
           std::optional<tessel_agent::ModelInfo> info;
           // Tests whether a limit was given, not whether it is nonzero, so context_window=0
           // enters this branch. With neither given, `info` stays empty and the core receives the
           // name alone.
           if (window || limit) {
             // The core keeps both limits together: the one not given takes what the harness
             // would use without it.
             const std::uint32_t current_limit =
                 harness.inner()->with([](const tessel_agent::HarnessInner& inner) { return inner.max_tokens; });
             // With the harness's max_tokens at 8192, context_window=100000 alone gives {100000,
             // 8192}, and max_tokens=2000 alone gives {200000, 2000}. The first member is the
             // window and the second the answer limit, so swapping them would still compile.
             info = tessel_agent::ModelInfo{window.value_or(tessel_agent::kDefaultContextWindow),
                                            limit.value_or(current_limit)};
           }
           detach_catch_panic_result([&] { return harness.set_model(std::move(name), info); });
         },
         "Switch the model for the next turn; its context window and answer limit may come with it. The same "
         "model name again changes nothing (the limits are not applied either); a new one is recorded in the "
         "session and sent as a \"model_update\" event. The provider stays the one the builder chose for the "
         "first model: the new name is sent to it, whatever model pattern of HarnessBuilder.provider it matches. "
         "The limits replace those of HarnessBuilder.model_info (a window not given: 200000; a limit not given: "
         "the harness's max_tokens); with auto_compact, a window it cannot work with is refused with "
         "RuntimeError, and nothing changes. The answer limit, as model_info's, bounds a summary's answer and "
         "the room compaction leaves for a turn's, not a turn's request: that asks for max_tokens (8192 unless "
         "HarnessBuilder.max_tokens or set_max_tokens sets it).",
         py::arg("model"), py::arg("context_window") = py::none(), py::arg("max_tokens") = py::none())
      .def(
          "set_tools",
          [](PyAgentHarness& self, Typed<"list[korvo.Tool]"> tools) {
            // Recorded in the wrapper's own `held`, next to the references it was built with,
            // because the harness behind this wrapper is the one that will hold the tools.
            auto list = tool_list_argument(tools, self.held);
            SharedUse use(self);
            const auto& harness = *self.harness;
            detach_catch_panic_result([&] { return harness.set_tools(std::move(list)); });
          },
          "Replace the whole tool list with a list of Tool objects (an empty list leaves none). Names that "
          "clash raise RuntimeError \"internal: ...\" and keep the old tools; a change sends \"tools_update\".",
          py::arg("tools"))
      .def(
          "set_active_tools",
          [](PyAgentHarness& self, Typed<"list[str] | None"> tools) {
            auto names = tool_names_argument(tools);
            SharedUse use(self);
            const auto& harness = *self.harness;
            // This wrapper is the variant for core calls that return nothing. Calls that can fail
            // use detach_catch_panic_result, which raises the error and hands back the plain
            // value.
            detach_catch_panic([&] { harness.set_active_tools(std::move(names)); });
          },
          "Offer the model only the named tools (a sequence of str) from the next turn on; None or no argument "
          "offers every tool again. Sends \"active_tools_update\". Names are not checked here: a run whose "
          "active names include one that no tool has ends with the error \"active tool '...' is not "
          "registered\".",
          py::arg("tools") = py::none())
      .def(
          "set_thinking_level",
          [](PyAgentHarness& self, Str level) {
            const tessel_types::ThinkingLevel parsed = parse_thinking_level(level);
            SharedUse use(self);
            const auto& harness = *self.harness;
            detach_catch_panic_result([&] { return harness.set_thinking_level(parsed); });
          },
          "Set the reasoning level: \"off\", \"minimal\", \"low\", \"medium\", \"high\", \"xhigh\" (any letter "
          "case) or \"budget:<tokens>\"; anything else raises ValueError. Recorded in the session and sent as "
          "\"thinking_level_update\".",
          py::arg("level"))
      .def(
          "set_temperature",
          [](PyAgentHarness& self, OptionalFloat temperature) {
            // Left empty for None, which differs from 0.0: an explicit zero is passed on as a
            // temperature, an empty value as the absence of one.
            std::optional<float> value;
            if (!temperature.is_none()) value = float32_argument(temperature, "temperature");
            SharedUse use(self);
            const auto& harness = *self.harness;
            detach_catch_panic([&] { harness.set_temperature(value); });
          },
          "Set the sampling temperature from the next turn on (kept as a 32-bit float, not range-checked: "
          "ValueError only for NaN, an infinity or a number past that float's range); None or no argument returns "
          "to the provider's default.",
          py::arg("temperature") = py::none())
      .def(
          "set_max_tokens",
          [](PyAgentHarness& self, Int max_tokens) {
            const auto limit = static_cast<std::uint32_t>(unsigned_argument(max_tokens, "max_tokens", kU32Max));
            SharedUse use(self);
            self.harness->set_max_tokens(limit);
          },
          "Limit the output tokens of each model call from the next turn on (0 to 4294967295, unchecked).",
          py::arg("max_tokens"))
      .def(
          "set_system_prompt",
          [](PyAgentHarness& self, OptionalStr prompt) {
            auto text = optional_str_argument(prompt, "prompt");
            SharedUse use(self);
            self.harness->set_system_prompt(std::move(text));
          },
          "Set the system prompt from the next turn on; None or no argument clears it.",
          py::arg("prompt") = py::none())
      .def(
          "get_messages",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            // The context is complete before the conversion starts, so the dicts are created with
            // the interpreter lock held and from a copy that a running turn cannot change.
            return agent_messages_to_list(context_messages(*self.harness));
          },
          "The messages the model would see next, oldest first, as role-tagged dicts; after a compaction they "
          "start with its summary.")
      .def(
          "last_response",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            const auto messages = context_messages(*self.harness);
            // Stops at the newest assistant message even if that one has no text. For a user
            // message, an assistant message "A" and then an assistant message with only tool
            // calls, the result is "" and not "A".
            for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
              if (const auto* assistant = std::get_if<tessel_types::AssistantMessage>(&message->value)) {
                return assistant->text_content();
              }
            }
            return std::string();
          },
          "The text of the newest assistant message (thinking left out); \"\" when there is none or it holds "
          "only tool calls. A failed model call adds no message: after a run that failed at its first call this is "
          "still the previous run's answer.")
      .def(
          "message_count",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            // Counts messages of every role, so a conversation of one question and one plain
            // answer gives 2.
            return context_messages(*self.harness).size();
          },
          "The number of messages the model would see next (len(get_messages())), not of session entries.")
      .def(
          "read_active_path",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            auto& session = self.harness->session();
            const auto entries = detach_catch_panic_result([&] { return session.read_active_path(); });
            return session_entries_to_list(entries);
          },
          "The session entries from the root to the active cursor, root first, as dicts with \"id\", "
          "\"parent_id\", \"timestamp\" and \"payload\".")
      .def(
          "read_all_entries",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            // Reads the storage below the session and not the session's active path, which is why
            // entries of branches the cursor is not on are included.
            const auto& storage = self.harness->session().storage();
            const auto entries = detach_catch_panic_result([&] { return storage->all_entries(); });
            // Uses the same conversion as read_active_path, so entries from both methods have the
            // same shape and can be matched by "id".
            return session_entries_to_list(entries);
          },
          "Every entry of every branch, in no defined order: link them by \"id\" and \"parent_id\".")
      .def(
          "fork_branch",
          [](PyAgentHarness& self, Str from_entry, OptionalStr label) {
            // Only the form of the id is checked here. Whether such an entry exists is left to the
            // core, so a malformed id raises ValueError and a failure in the core RuntimeError.
            const EntryId from = entry_id_argument(from_entry, "from_entry");
            auto name = optional_str_argument(label, "label");
            SharedUse use(self);
            const auto& harness = *self.harness;
            // The label is moved into the core inside the lambda, so `name` must not be read after
            // this call. The new leaf's id leaves as text, ready to be passed to navigate_tree or
            // delete_branch.
            return detach_catch_panic_result([&] { return harness.fork_branch(from, std::move(name)); }).to_string();
          },
          "Start a branch below an entry (its id as text), with an optional label, and move the cursor onto "
          "it; returns the new leaf's id. RuntimeError unless the harness is idle.",
          py::arg("from_entry"), py::arg("label") = py::none())
      .def(
          "navigate_tree",
          [](PyAgentHarness& self, Str target) {
            const EntryId id = entry_id_argument(target, "target");
            SharedUse use(self);
            const auto& harness = *self.harness;
            detach_catch_panic_result([&] { return harness.navigate_tree(id); });
          },
          "Move the active cursor to an entry, so the next prompt continues from there. RuntimeError unless "
          "the harness is idle.",
          py::arg("target"))
      .def(
          "delete_branch",
          [](PyAgentHarness& self, Str leaf) {
            const EntryId id = entry_id_argument(leaf, "leaf");
            SharedUse use(self);
            const auto& harness = *self.harness;
            // The wrapper raises when the core reports an error; a success carries nothing for the
            // caller, so the method returns None.
            detach_catch_panic_result([&] { return harness.delete_branch(id); });
          },
          "Delete an entry (any entry, not only a leaf) with everything below it, and the chain of ancestors "
          "above it that have no other child, up to the nearest one that has (which stays). So any entry of a "
          "linear conversation deletes the whole conversation, and the root all entries below it. A cursor on "
          "a deleted entry moves to the entry the deleted part hung from; when the deletion reached the root "
          "the session is left without a cursor and the next prompt starts a new conversation. RuntimeError "
          "unless the harness is idle, or when the entry is not stored (\"entry not found: ...\").",
          py::arg("leaf"))
      .def(
          "list_branches",
          [](PyAgentHarness& self) {
            SharedUse use(self);
            const auto& harness = *self.harness;
            // All branches are fetched as C++ values in one detached call; the loop after it
            // creates Python objects and so needs the interpreter lock back. With no branches the
            // result is an empty list.
            const auto branches = detach_catch_panic_result([&] { return harness.list_branches(); });
            py::list list;
            for (const auto& branch : branches) list.append(branch_dict(branch));
            return list;
          },
          "One dict per leaf, in no defined order: \"leaf_id\", \"label\" (or None), \"message_count\", "
          "\"last_activity\" (RFC 3339, +00:00) and \"summary\" (or None).")
      .def(
          "generate_branch_summary",
          [](PyAgentHarness& self, Str leaf) {
            const EntryId id = entry_id_argument(leaf, "leaf");
            // Stays registered for the whole model call, so a with block's exit on another thread
            // is refused until the summary has arrived or failed.
            SharedUse use(self);
            const auto& harness = *self.harness;
            const auto summary = detach_catch_panic_result([&] { return harness.generate_branch_summary(id); });
            py::dict dict;
            // Both ids are converted to text like those of branch_dict, so "leaf_id" can be
            // compared directly with the "leaf_id" values from list_branches.
            dict["leaf_id"] = py::str(summary.leaf_id.to_string());
            dict["from_entry"] = py::str(summary.from_entry.to_string());
            dict["summary"] = py::str(summary.summary);
            dict["token_count"] = py::int_(summary.token_count);
            return dict;
          },
          "Ask the model for a summary of the branch ending at a leaf and store it as a branch-summary entry; "
          "returns {\"leaf_id\", \"from_entry\" (the root), \"summary\", \"token_count\" (the estimate of "
          "the whole branch)}. The harness's model is asked (never the compaction_model), for an answer of at "
          "most model_info's limit, else the harness's max_tokens, but no more than 4096 or a quarter of the "
          "window (what a compaction summary by the harness's own model may answer). It is sent what it would "
          "see of the branch: the last compaction's summary and what came after it, within the context window "
          "beside that answer limit; a conversation longer than that is cut in its middle. Waits for the model without "
          "checking for Ctrl-C. RuntimeError unless the harness is idle.",
          py::arg("leaf"));
}

}  // namespace bindings
