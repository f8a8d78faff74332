/*
 * Turns Python arguments into the plugins, environments and skills that a harness builder takes,
 * and wraps them for Python in opaque classes. A plugin from create_plugin keeps C++ lists of
 * tools and hooks, while its wrapper's `held` records the handles behind them; plugin_for_holder
 * later makes a copy with its own handles for a further holder. Loading skills has two stages:
 * scan_skills reads the files and gathers skills and problems as plain C++ values, then
 * load_skills issues the warnings and builds the Python list.
 */
#include "bindings/pyplugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/pyhooks.hpp"
#include "bindings/pytool.hpp"
#include "bindings/registry.hpp"
#include "bindings/typed.hpp"
#include "platform/debug_form.hpp"
#include "platform/file_read.hpp"
#include "platform/utf8.hpp"
#include "tessel_types/errors.hpp"
#include "tessel_agent/skills.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_tools/fs_tools_plugin.hpp"
#include "tessel_runtime_tools/snapshot_store.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

// Handles of their own, for another holder, of each element of `list`.
template <typename List>
List handed_over_again(const List& list, HeldRefs& held) {
  // The copy keeps the order and the repeats of `list`: a tool listed twice is handed over twice,
  // and an empty list adds nothing to `held`.
  List copy;
  for (const auto& element : list) copy.push_back(hand_over_again(element, held));
  return copy;
}

// A plugin made from Python tools and hooks.
class PyPlugin final : public tessel_agent::Plugin {
 public:
  PyPlugin(std::string name, tessel_types::ToolList tools, tessel_agent::HarnessHooks hooks)
      : name_(std::move(name)), tools_(std::move(tools)), hooks_(std::move(hooks)) {}

  // The view points into name_, so it is valid only while the plugin lives; the Python `name`
  // property copies it into a string first.
  std::string_view name() const override { return name_; }
  void register_tools(tessel_types::ToolList& tools) const override {
    // Appends copies, so tools already in the list stay and the plugin keeps its own list for a
    // later registration.
    tools.insert(tools.end(), tools_.begin(), tools_.end());
  }
  void register_hooks(tessel_agent::HarnessHooks& hooks) const override {
    each_list(hooks, hooks_, [](auto& into, const auto& from) { into.insert(into.end(), from.begin(), from.end()); });
  }
  // The same plugin with handles of its own for another holder.
  std::shared_ptr<const PyPlugin> with_own_handles(HeldRefs& held) const {
    tessel_agent::HarnessHooks hooks;
    // Plain assignment will do because `hooks` starts empty; register_hooks has to insert instead,
    // since its target may already hold the hooks of other plugins.
    each_list(hooks, hooks_, [&](auto& into, const auto& from) { into = handed_over_again(from, held); });
    return std::make_shared<const PyPlugin>(name_, handed_over_again(tools_, held), std::move(hooks));
  }

 private:
  // Calls `change(into's list, from's list)` for the lists of each kind.
  template <typename Change>
  static void each_list(tessel_agent::HarnessHooks& into, const tessel_agent::HarnessHooks& from, Change change) {
    // Registering and copying both go through this function, so a hook kind without a line here
    // would be silently dropped by both.
    change(into.before_run, from.before_run);
    change(into.before_turn, from.before_turn);
    change(into.after_turn, from.after_turn);
    change(into.before_tool_call, from.before_tool_call);
    change(into.after_tool_call, from.after_tool_call);
    change(into.transform_context, from.transform_context);
    change(into.prepare_next_turn, from.prepare_next_turn);
    change(into.should_stop, from.should_stop);
    change(into.before_provider_request, from.before_provider_request);
    change(into.after_provider_response, from.after_provider_response);
    change(into.before_compact, from.before_compact);
  }

  std::string name_;
  tessel_types::ToolList tools_;
  tessel_agent::HarnessHooks hooks_;
};

// The elements of an optional sequence argument (None: none), each checked to be a `T`.
template <typename T>
std::vector<py::object> sequence_of(py::handle value, const char* name, const char* expected) {
  // The result is a vector of its own, so None and an empty sequence look the same to the caller:
  // no elements.
  std::vector<py::object> items;
  if (value.is_none()) return items;
  // A str is a sequence too, so it is refused by name; otherwise an empty one would pass as an
  // empty list, and "abc" would be blamed on its first character. A set or a generator fails
  // PySequence_Check and is refused as well.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) throw argument_type_error(value, name, "Sequence");
  for (py::handle element : py::reinterpret_borrow<py::sequence>(value)) {
    if (!py::isinstance<T>(element)) throw argument_type_error(element, name, expected);
    items.push_back(py::reinterpret_borrow<py::object>(element));
  }
  return items;
}


std::string path_text(const std::filesystem::path& path) {
  // Bytes that are not UTF-8 become U+FFFD.
  const std::string& bytes = path.native();
  // Needs the interpreter lock, as it makes a Python str on the way. The bytes 61 FF 62 come back
  // as "a", U+FFFD, "b", five bytes in place of three, so the result is for display and may no
  // longer name the file.
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                                             "replace"))
      .cast<std::string>();
}


using tessel_types::EnvError;
using tessel_types::IoError;

// The skills directory's entries, as the local file system gives them: in the system's order,
// each path the directory joined with the entry's name, a link counted as a link.
std::expected<std::vector<std::pair<std::filesystem::path, bool>>, EnvError> list_entries(
    const std::filesystem::path& directory) {
  std::error_code code;
  // With an error code passed in, a missing or unreadable directory is reported through `code`
  // instead of an exception.
  std::filesystem::directory_iterator entries(directory, code);
  if (code) return std::unexpected(EnvError::Io{IoError::from_code(code)});
  std::vector<std::pair<std::filesystem::path, bool>> listed;
  // A failed increment makes `entries` the end iterator, which ends the loop at once, so that
  // error is picked up by the check after the loop.
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(code)) {
    if (code) return std::unexpected(EnvError::Io{IoError::from_code(code)});
    // symlink_status does not follow links: a link to a directory has the type symlink, is_dir is
    // false, and scan_skills passes over it.
    const bool is_dir = entries->symlink_status(code).type() == std::filesystem::file_type::directory;
    if (code) return std::unexpected(EnvError::Io{IoError::from_code(code)});
    listed.emplace_back(directory / entries->path().filename(), is_dir);
  }
  // Without this check a listing cut short by an error would be returned as if it were complete.
  // The entries gathered so far are given up.
  if (code) return std::unexpected(EnvError::Io{IoError::from_code(code)});
  return listed;
}

// The open does not wait and takes regular files only: a SKILL.md that is a FIFO or a link to a
// device is reported, not waited on or read without end.
std::expected<std::string, EnvError> read_text(const std::filesystem::path& file) {
  auto opened = platform::open_regular_file(file);
  if (!opened) {
    const platform::FileFailure& failure = opened.error();
    // The kind is looked at before the error number, because a file that opened but is not regular
    // is described by its kind and gets a message instead of an errno text.
    if (failure.kind == platform::FileFailure::Kind::NotRegular) {
      return std::unexpected(EnvError::Io{IoError::with_message("not a regular file: " + file.native())});
    }
    // Kept apart from the other errors because scan_skills takes NotFound to mean "not a skill
    // directory" and says nothing, while an Io error such as EACCES becomes a warning.
    if (failure.error_number == ENOENT) return std::unexpected(EnvError::NotFound{file});
    return std::unexpected(EnvError::Io{IoError::from_errno(failure.error_number)});
  }
  auto text = platform::read_all(opened->get());
  if (!text) return std::unexpected(EnvError::Io{IoError::from_errno(text.error())});
  // Bad bytes make the whole file fail here; they are not replaced as path_text does, so a skill's
  // text is never altered on the way in.
  if (!platform::is_valid_utf8(*text)) return std::unexpected(EnvError::InvalidUtf8{file});
  // `*text` is an lvalue inside a local expected, so without the move the whole file text would be
  // copied.
  return std::move(*text);
}

// The result of a scan, free of Python objects. Both lists can be filled at once: a duplicate name
// adds a problem and still adds the skill.
struct SkillScan {
  std::vector<tessel_types::Skill> skills;
  // (source, message), each a warning.
  std::vector<std::pair<std::filesystem::path, std::string>> problems;
};

// Every direct subdirectory with a SKILL.md is a skill; a problem is recorded and the scan goes on.
SkillScan scan_skills(const std::filesystem::path& directory) {
  // Take entries listed as a/ (skill "x"), b/ (no SKILL.md), c/ (skill "x" again) and notes.txt.
  // The result is two skills, from a and c, and one problem, for c/SKILL.md; b and notes.txt leave
  // no trace.
  SkillScan scan;
  auto entries = list_entries(directory);
  if (!entries) {
    // With no listing there is nothing to scan, so the directory itself is the source of the
    // single problem and the skill list stays empty.
    scan.problems.emplace_back(directory, "failed to list skills directory: " + entries.error().to_string());
    return scan;
  }
  std::set<std::string> names;
  for (const auto& [entry, is_dir] : *entries) {
    if (!is_dir) continue;
    const std::filesystem::path file = entry / "SKILL.md";
    auto text = read_text(file);
    if (!text) {
      if (std::holds_alternative<EnvError::NotFound>(text.error().value)) continue;
      scan.problems.emplace_back(file, "failed to read skill file: " + text.error().to_string());
      continue;
    }
    auto skill = tessel_agent::parse_skill_file(file, *text);
    if (!skill) {
      scan.problems.emplace_back(file, skill.error());
      continue;
    }
    // The set only detects repeats. Which of two equal names counts as the duplicate depends on
    // the order of the listing, which is not sorted.
    if (!names.insert(skill->name).second) {
      scan.problems.emplace_back(
          file, "duplicate skill name '" + skill->name + "' (already loaded); both kept, invocation matches first");
    }
    // The move comes last because the name is still read for the duplicate check and its message
    // above.
    scan.skills.push_back(std::move(*skill));
  }
  return scan;
}

}  // namespace

std::shared_ptr<const tessel_agent::Plugin> plugin_for_holder(const PyPluginWrapper& plugin, HeldRefs& held) {
  // PyPlugin is the one type here that carries handles to Python objects, so the cast tells the
  // two cases apart. For a plugin from create_fs_tools_plugin it yields null and the same object
  // is shared, snapshot store included.
  if (const auto* own = dynamic_cast<const PyPlugin*>(plugin.plugin.get())) return own->with_own_handles(held);
  return plugin.plugin;
}

py::object make_plugin_class(py::module_& module) {
  return opaque_class<PyPluginWrapper>(
      module, "Plugin",
      "A bundle of tools and hooks, made by create_plugin or create_fs_tools_plugin; "
      "install it with HarnessBuilder.plugin.",
      "they are made by create_plugin() or create_fs_tools_plugin()", [](py::class_<PyPluginWrapper>& cls) {
      cls.def_property_readonly(
          "name", [](const PyPluginWrapper& self) { return std::string(self.plugin->name()); }, "The plugin's name.");
      });
}

py::object make_create_plugin(py::module_& module) {
  return make_function(
      module, "create_plugin",
      [](py::handle name, py::handle tools, py::handle hooks) {
        std::string plugin_name(str_argument(name, "name"));
        // Made before the lists, since both loops record their handles in its `held`. If a later
        // element is of the wrong type, the exception drops the wrapper and no plugin is made.
        PyPluginWrapper wrapper;
        tessel_types::ToolList tool_list;
        for (const py::object& tool : sequence_of<PyToolWrapper>(tools, "tools", "Tool")) {
          // The Python object goes along with its C++ tool, so that the handle can be recorded
          // against it in `held`.
          tool_list.push_back(hand_over(tool.cast<const PyToolWrapper&>().tool, tool, wrapper.held));
        }
        tessel_agent::HarnessHooks hook_lists;
        for (const py::object& hook : sequence_of<PyHookWrapper>(hooks, "hooks", "Hook")) {
          hook.cast<const PyHookWrapper&>().push_into(hook_lists, hook, wrapper.held);
        }
        // From here the plugin owns the lists, while `held` stays beside it in the wrapper that
        // Python gets.
        wrapper.plugin = std::make_shared<PyPlugin>(std::move(plugin_name), std::move(tool_list), std::move(hook_lists));
        return wrapper;
      },
      "create_plugin(name, tools=None, hooks=None)\n--\n\n"
      "Bundle Tool objects and Hook objects (any kinds) under a name.",
      py::arg("name"), py::arg("tools") = py::none(), py::arg("hooks") = py::none());
}

py::object make_create_fs_tools_plugin(py::module_& module) {
  return make_function(
      module, "create_fs_tools_plugin",
      [] {
        // A store for each call: two plugins made by two calls do not see each other's snapshots.
        auto store = std::make_shared<tessel_runtime_tools::FileSnapshotStore>();
        return PyPluginWrapper{std::make_shared<tessel_runtime_tools::FsToolsPlugin>(std::move(store))};
      },
      "create_fs_tools_plugin()\n--\n\n"
      "The \"fs-tools\" plugin: the read, write, edit and bash tools, working in the harness's ExecutionEnv.");
}

py::object make_execution_env_class(py::module_& module) {
  return opaque_class<PyEnvWrapper>(
      module, "ExecutionEnv",
      "Where the built-in tools read, write and run commands; made by create_os_env.",
      "they are made by create_os_env()", [](py::class_<PyEnvWrapper>& cls) {
      cls.def(
          "__repr__",
          [](const PyEnvWrapper& self) {
            return "ExecutionEnv(working_dir=" + platform::debug_quoted(path_text(self.env->working_dir())) + ")";
          },
          "ExecutionEnv(working_dir=\"<dir>\"), for example ExecutionEnv(working_dir=\"/work\").");
                           });
}

py::object make_create_os_env(py::module_& module) {
  return make_function(
      module, "create_os_env",
      [](py::handle working_dir) {
        std::string dir(path_argument(working_dir, "working_dir"));
        // Looked at, never opened (a FIFO would wait for a writer): what is there must be a
        // directory. One not there yet is taken, and its first use reports what it finds.
        struct stat info {};
        // stat follows links, so a link to a directory is accepted. A path such as /dev/null gives
        // 0 and is no directory, hence the ValueError; a failed stat, for whatever reason, lets
        // the path through.
        if (::stat(dir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
          throw python_error(PyExc_ValueError, "working_dir is not a directory: " + platform::debug_quoted(dir));
        }
        // `dir` is moved only now, because the error message above still needs it.
        return PyEnvWrapper{std::make_shared<tessel_runtime_sandbox_os::OsEnv>(std::filesystem::path(std::move(dir)))};
      },
      "create_os_env(working_dir=\".\")\n--\n\n"
      "The local machine as an ExecutionEnv: relative paths and shell commands start in `working_dir`, which is "
      "used as given. ValueError \"working_dir is not a directory: ...\" when it names something else (a file, a "
      "FIFO, a device); one not there yet is taken, and its first use reports what it finds.",
      py::arg("working_dir") = ".");
}

py::object make_skill_class(py::module_& module) {
  return opaque_class<PySkill>(
      module, "Skill",
      "A skill loaded by load_skills; hand it to HarnessBuilder.skill or skills.",
      "they are made by load_skills()", [](py::class_<PySkill>& cls) {
        cls.def_property_readonly(
               "name", [](const PySkill& self) { return self.skill.name; }, "The skill's name, from its front matter.")
            .def_property_readonly(
                "description", [](const PySkill& self) { return self.skill.description; },
                "What the skill is for, as the model reads it.")
            .def_property_readonly(
                "label",
                [](const PySkill& self) -> Typed<"str | None"> {
                  // Both branches are turned into py::object because the conditional needs one
                  // common type for str and None.
                  return self.skill.label ? py::object(py::str(*self.skill.label)) : py::object(py::none());
                },
                "A display name, or None when the front matter gives none.")
            .def_property_readonly(
                "source", [](const PySkill& self) { return path_text(self.skill.source); },
                "The path of the skill's SKILL.md.")
            .def_property_readonly(
                "base_dir", [](const PySkill& self) { return path_text(self.skill.base_dir); },
                "The skill's directory, which skill_read reads the skill's other files from.")
            .def_property_readonly(
                "disable_model_invocation", [](const PySkill& self) { return self.skill.disable_model_invocation; },
                "Whether the model is kept from calling the skill by itself.")
            .def(
                "__repr__", [](const PySkill& self) { return "Skill(" + platform::debug_quoted(self.skill.name) + ")"; },
                "Skill(\"<name>\"), for example Skill(\"review\").");
      });
}

py::object make_load_skills(py::module_& module) {
  return make_function(
      module, "load_skills",
      [](py::handle path) {
        std::filesystem::path directory{std::string(path_argument(path, "path"))};
        // The lambda has its own copy of the path and returns plain values, so the scan itself
        // uses no Python object; what needs Python follows below.
        SkillScan scan = detach_catch_panic([directory] { return scan_skills(directory); });
        if (!scan.problems.empty()) {
          py::object warn = py::module_::import("warnings").attr("warn");
          for (const auto& [source, message] : scan.problems) {
            // Gives, for example, "skills: [warning] /s/c/SKILL.md: duplicate skill name 'x' ...".
            // When the user's warning filter turns warnings into errors, this call throws at the
            // first problem and load_skills returns no list.
            warn("skills: [warning] " + path_text(source) + ": " + message);
          }
        }
        py::list skills;
        // Each skill is moved out of the scan, which is not used again; the list keeps the scan's
        // order, so the first of two equal names also comes first here.
        for (auto& skill : scan.skills) skills.append(py::cast(PySkill{std::move(skill)}));
        return skills;
      },
      "load_skills(path)\n--\n\n"
      "Load the skills in the direct subdirectories of `path` (each with a SKILL.md). Every problem (an "
      "unreadable directory or file, a bad front matter, a duplicate name) is one UserWarning; the skills that "
      "loaded are returned. A skill whose name repeats an earlier one's is among them too: both are returned, "
      "and given both, skill_read reads from the first.",
      py::arg("path"));
}

}  // namespace bindings
