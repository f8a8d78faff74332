#include "tessel_runtime_tools/edit_tool.hpp"

#include <string>

#include "platform/json/json.hpp"
#include "platform/lines.hpp"
#include "tessel_runtime_tools/path_resolution.hpp"
#include "tessel_runtime_tools/tool_support.hpp"

namespace tessel_runtime_tools {

using platform::json::Value;
using tessel_types::ToolError;

namespace {

using Lines = std::vector<std::string>;

// Each operation is checked against the lines as the operations before it left them; the
// failure text reports that length.
std::expected<void, std::string> apply_operation(Lines& lines, const EditSwap& swap) {
  const std::uint64_t len = lines.size();
  if (swap.start == 0 || swap.end < swap.start || swap.end > len) {
    return std::unexpected("swap out of bounds: start=" + std::to_string(swap.start) +
                           ", end=" + std::to_string(swap.end) + ", len=" + std::to_string(len));
  }
  auto erased = lines.erase(lines.begin() + (swap.start - 1), lines.begin() + swap.end);
  lines.insert(erased, swap.lines.begin(), swap.lines.end());
  return {};
}

std::expected<void, std::string> apply_operation(Lines& lines, const EditInsert& insert) {
  const std::uint64_t len = lines.size();
  if (insert.start == 0 || insert.start > len + 1) {
    return std::unexpected("insert out of bounds: start=" + std::to_string(insert.start) +
                           ", len=" + std::to_string(len));
  }
  lines.insert(lines.begin() + (insert.start - 1), insert.lines.begin(), insert.lines.end());
  return {};
}

std::expected<void, std::string> apply_operation(Lines& lines, const EditDelete& remove) {
  const std::uint64_t len = lines.size();
  if (remove.start == 0 || remove.end < remove.start || remove.end > len) {
    return std::unexpected("delete out of bounds: start=" + std::to_string(remove.start) +
                           ", end=" + std::to_string(remove.end) + ", len=" + std::to_string(len));
  }
  lines.erase(lines.begin() + (remove.start - 1), lines.begin() + remove.end);
  return {};
}

// Names neither the current tag nor the current lines: the model has not seen them, and an edit
// made against them without reading would change lines it never looked at.
ToolError stale_snapshot(std::string_view given, std::string_view path) {
  return ToolError::ExecutionFailed{"stale snapshot: tag " + std::string(given) +
                                    " does not match the current content of " + std::string(path) +
                                    "; read the file again"};
}

// The lines of `text` as the environment's line read gives them, made at once: a large file's
// lines are many, and a list grown one line at a time moves them again and again.
Lines lines_of(std::string_view text) {
  const std::vector<std::string_view> views = platform::split_lines(text);
  return Lines(views.begin(), views.end());
}

// Every edited file ends with one "\n", whatever line ends it had.
std::string joined_with_final_newline(const Lines& lines) {
  if (lines.empty()) return "\n";
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  std::string content;
  content.reserve(size);
  for (const auto& line : lines) content.append(line).push_back('\n');
  return content;
}

}  // namespace

EditTool::EditTool(SharedSnapshotStore store) : store_(std::move(store)) {}

std::string_view EditTool::name() const { return "edit"; }

std::string_view EditTool::description() const {
  return "Apply line-level swap/insert/delete operations to a file, with hashline tag verification.";
}

namespace {

// Never destroyed: threads may still read it while the process exits. Made as the program loads,
// not by the first call: a child forked while another thread made it would wait for ever at its
// own first call.
const Value& kParametersSchema = *new Value([] {
  const Value line_number{{"type", "integer"}, {"minimum", 1}};
  const Value lines{{"type", "array"}, {"items", {{"type", "string"}}}};
  auto kind = [&](std::string_view type, Value properties, Value required) {
    properties["type"] = Value{{"const", std::string(type)}};
    return Value{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  };
  const Value operation_kinds = Value::array({
      kind("swap", {{"start", line_number}, {"end", line_number}, {"lines", lines}},
           Value::array({"type", "start", "end", "lines"})),
      kind("insert", {{"start", line_number}, {"lines", lines}}, Value::array({"type", "start", "lines"})),
      kind("delete", {{"start", line_number}, {"end", line_number}}, Value::array({"type", "start", "end"})),
  });
  return Value{
      {"type", "object"},
      {"required", Value::array({"path", "operations"})},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description", "Path to the file to edit (relative to the working dir or absolute)."}}},
        {"tag",
         {{"type", "string"},
          {"description",
           "Optional 4-hex content-hash tag from a prior read. When present and a snapshot store is attached, the "
           "edit is rejected if the tag does not match the current snapshot."}}},
        {"operations",
         {{"type", "array"},
          {"description",
           "Ordered list of edit operations (swap/insert/delete). Line numbers are 1-indexed and refer to the "
           "state after prior operations."},
          {"items", {{"type", "object"}, {"oneOf", operation_kinds}}}}}}},
  };
}());

}  // namespace

const Value& EditTool::parameters_schema() const { return kParametersSchema; }

tessel_types::ToolOutcome EditTool::execute(Value args, const tessel_types::ToolContext& context) const {
  const auto path = string_argument(args, "path");
  if (!path) return missing_string_field("path");
  const auto tag = string_argument(args, "tag");
  const auto operations_member = args.find("operations");
  if (operations_member == args.end()) {
    return std::unexpected(ToolError::InvalidArguments{"missing array field 'operations'"});
  }
  auto operations = platform::json::from_value<std::vector<EditOperation>>(*operations_member);
  if (!operations) {
    return std::unexpected(ToolError::InvalidArguments{"invalid operations: " + operations.error().message()});
  }

  const tessel_types::ExecutionEnv& env = *context.env;
  const ToolPath target = resolve_tool_path(env, *path);
  const std::string shown = target.resolved.native();

  // The file is read, changed and written in its turn: edits of one file made at once (the calls
  // of one answer) each land on what the one before left. A tag is checked against what the file
  // holds then, whether or not the store still has a snapshot of it: a snapshot may have been
  // evicted or dropped since, and the file may have been changed behind the store's back.
  std::optional<ToolError> refused;
  std::size_t before = 0;
  Lines lines;
  auto changed = env.change_text_file(
      target.for_env,
      [&](std::string_view text) -> std::optional<std::string> {
        lines = lines_of(text);
        if (tag && compute_tag(lines) != *tag) {
          refused = stale_snapshot(*tag, shown);
          return std::nullopt;
        }
        before = lines.size();
        for (const EditOperation& operation : *operations) {
          auto applied = std::visit([&](const auto& op) { return apply_operation(lines, op); }, operation.value);
          if (!applied) {
            refused = ToolError(ToolError::ExecutionFailed{std::move(applied.error())});
            return std::nullopt;
          }
        }
        return joined_with_final_newline(lines);
      },
      context.cancel);
  if (!changed) return std::unexpected(execution_failed(changed.error()));
  if (refused) return std::unexpected(std::move(*refused));
  const std::size_t after = lines.size();
  // The new lines' tag is nobody's until a read prints it or a lookup asks for it.
  if (store_) store_->keep(target.resolved, std::move(lines));

  return text_result("Edited " + shown + ": " + std::to_string(operations->size()) + " operation(s) applied, " +
                         std::to_string(before) + " lines → " + std::to_string(after) + " lines",
                     Value{{"path", shown},
                           {"operations", operations->size()},
                           {"original_lines", before},
                           {"final_lines", after}});
}

}  // namespace tessel_runtime_tools
