#include "bindings/pyplugin.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bindings/pyerror.hpp"
#include "bindings/pyhooks.hpp"
#include "bindings/pytool.hpp"
#include "bindings/registry.hpp"
#include "bindings/value_conv.hpp"
#include "platform/debug_form.hpp"
#include "tessel_agent/skills.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_tools/fs_tools_plugin.hpp"
#include "tessel_runtime_tools/snapshot_store.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

// A plugin made from Python tools and hooks.
class PyPlugin final : public tessel_agent::Plugin {
 public:
  PyPlugin(std::string name, tessel_types::ToolList tools, tessel_agent::HarnessHooks hooks)
      : name_(std::move(name)), tools_(std::move(tools)), hooks_(std::move(hooks)) {}

  std::string_view name() const override { return name_; }
  void register_tools(tessel_types::ToolList& tools) const override {
    tools.insert(tools.end(), tools_.begin(), tools_.end());
  }
  void register_hooks(tessel_agent::HarnessHooks& hooks) const override {
    append(hooks.before_run, hooks_.before_run);
    append(hooks.before_turn, hooks_.before_turn);
    append(hooks.after_turn, hooks_.after_turn);
    append(hooks.before_tool_call, hooks_.before_tool_call);
    append(hooks.after_tool_call, hooks_.after_tool_call);
    append(hooks.transform_context, hooks_.transform_context);
    append(hooks.prepare_next_turn, hooks_.prepare_next_turn);
    append(hooks.should_stop, hooks_.should_stop);
    append(hooks.before_provider_request, hooks_.before_provider_request);
    append(hooks.after_provider_response, hooks_.after_provider_response);
    append(hooks.before_compact, hooks_.before_compact);
  }

 private:
  template <typename List>
  static void append(List& into, const List& from) {
    into.insert(into.end(), from.begin(), from.end());
  }

  std::string name_;
  tessel_types::ToolList tools_;
  tessel_agent::HarnessHooks hooks_;
};

// The elements of an optional sequence argument (None: none), each checked to be a `T`.
template <typename T>
std::vector<const T*> sequence_of(py::handle value, const char* name, const char* expected) {
  std::vector<const T*> items;
  if (value.is_none()) return items;
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) throw argument_type_error(value, name, "Sequence");
  for (py::handle element : py::reinterpret_borrow<py::sequence>(value)) {
    if (!py::isinstance<T>(element)) throw argument_type_error(element, name, expected);
    items.push_back(&element.cast<const T&>());
  }
  return items;
}

std::string path_text(const std::filesystem::path& path) {
  // Bytes that are not UTF-8 become U+FFFD.
  const std::string& bytes = path.native();
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                                             "replace"))
      .cast<std::string>();
}

}  // namespace

py::object make_plugin_class(py::module_& module) {
  return opaque_class<PyPluginWrapper>(
      module, "Plugin",
      "A bundle of tools and hooks, made by create_plugin or create_fs_tools_plugin; "
      "install it with HarnessBuilder.plugin.",
      [](py::class_<PyPluginWrapper>& cls) {
      cls.def_property_readonly("name", [](const PyPluginWrapper& self) { return std::string(self.plugin->name()); });
      });
}

py::object make_create_plugin(py::module_& module) {
  return make_function(
      module, "create_plugin",
      [](py::handle name, py::handle tools, py::handle hooks) {
        std::string plugin_name(str_argument(name, "name"));
        tessel_types::ToolList tool_list;
        for (const PyToolWrapper* tool : sequence_of<PyToolWrapper>(tools, "tools", "Tool")) {
          tool_list.push_back(tool->tool);
        }
        tessel_agent::HarnessHooks hook_lists;
        for (const PyHookWrapper* hook : sequence_of<PyHookWrapper>(hooks, "hooks", "Hook")) hook->push_into(hook_lists);
        return PyPluginWrapper{
            std::make_shared<PyPlugin>(std::move(plugin_name), std::move(tool_list), std::move(hook_lists))};
      },
      "create_plugin(name, tools=None, hooks=None)\n--\n\n"
      "Bundle Tool objects and Hook objects (any kinds) under a name.",
      py::arg("name"), py::arg("tools") = py::none(), py::arg("hooks") = py::none());
}

py::object make_create_fs_tools_plugin(py::module_& module) {
  return make_function(
      module, "create_fs_tools_plugin",
      [] {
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
      [](py::class_<PyEnvWrapper>& cls) {
      cls.def("__repr__", [](const PyEnvWrapper& self) {
        return "ExecutionEnv(working_dir=" + platform::debug_quoted(path_text(self.env->working_dir())) + ")";
      });
                           });
}

py::object make_create_os_env(py::module_& module) {
  return make_function(
      module, "create_os_env",
      [](py::handle working_dir) {
        std::string dir(str_argument(working_dir, "working_dir"));
        return PyEnvWrapper{std::make_shared<tessel_runtime_sandbox_os::OsEnv>(std::filesystem::path(std::move(dir)))};
      },
      "create_os_env(working_dir=\".\")\n--\n\n"
      "The local machine as an ExecutionEnv: relative paths and shell commands start in `working_dir`, which is "
      "used as given (not checked until first use).",
      py::arg("working_dir") = ".");
}

}  // namespace bindings
