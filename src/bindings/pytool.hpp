#pragma once
// Tools whose work is done by a Python callable: `create_tool` (and its twin `create_sync_tool`),
// the opaque class `Tool`, and the per-call `ToolContext` with its progress updates.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bindings/held_refs.hpp"
#include "bindings/pycallback.hpp"
#include "tessel_types/tool.hpp"

namespace bindings {

// A model-facing tool over a Python callable, called as callback(args, ctx).
class PyTool final : public tessel_types::Tool {
 public:
  PyTool(std::string name, std::string description, platform::json::Value schema, CallbackPair callback)
      : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)),
        callback_(std::move(callback)) {}

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  const platform::json::Value& parameters_schema() const override { return schema_; }
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  std::string name_;
  std::string description_;
  platform::json::Value schema_;
  CallbackPair callback_;
};

// Backs `korvo.Tool`. Holders of the tool get handles of it (hand_over).
struct PyToolWrapper {
  std::shared_ptr<PyTool> tool;
  HeldRefs held{};  // the callable
  bool sole_holder() const { return tool.use_count() == 1; }
};

// A tool's return value (or an update) as a ToolResult: a str is one text block; a dict is read by
// its "content", "details" and "terminate". Raises TypeError or ValueError for other shapes.
// Needs the interpreter lock.
tessel_types::ToolResult parse_tool_result(pybind11::handle value);

pybind11::object make_tool_class(pybind11::module_& module);
pybind11::object make_tool_context_class(pybind11::module_& module);
pybind11::object make_create_tool(pybind11::module_& module);
pybind11::object make_create_sync_tool(pybind11::module_& module);

}  // namespace bindings
