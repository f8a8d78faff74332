#pragma once
// The model-facing "edit" tool: changes a text file by whole lines, applying an ordered list of
// swap, insert and delete operations and writing the whole file back. A tag from an earlier read
// ties the edit to the lines the model saw: the edit applies only while the snapshot under that
// tag is the one recorded and the file still holds exactly those lines, so a change made since
// (by a shell command, another process, another store) is never overwritten. The file is read,
// changed and written in one turn of the environment's (`change_text_file`), so that edits and
// writes of one file made at once in this process (the calls of one answer) each land on what the
// one before left, and a tag names the text as the turn finds it. After writing, the new lines
// become the file's snapshot.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/record.hpp"
#include "tessel_runtime_tools/snapshot_store.hpp"
#include "tessel_types/tool.hpp"

namespace tessel_runtime_tools {

// The kinds of line operation. Line numbers count from 1 and refer to the lines as the operations
// before it in the same call left them.
//
// Lines start to end, both included, become `lines` (any number of them, none too).
struct EditSwap {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<std::string> lines;
};
// The first of `lines` becomes line start; one past the last line appends.
struct EditInsert {
  std::uint64_t start = 0;
  std::vector<std::string> lines;
};
// Lines start to end, both included, are removed.
struct EditDelete {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct EditOperation {
  std::variant<EditSwap, EditInsert, EditDelete> value;
};

// {"type": "swap", "start": .., "end": .., "lines": [..]} with the tag anywhere among the members,
// or the array form ["swap", start, end, lines] with exactly the kind's fields.
inline auto json_record(platform::json::Tag<EditOperation>) {
  namespace json = platform::json;
  return json::tagged<EditOperation>(
      "EditOperation", "type",
      json::alternative<EditSwap>("swap", "Swap", json::field("start", &EditSwap::start).named("usize"),
                                  json::field("end", &EditSwap::end).named("usize"),
                                  json::field("lines", &EditSwap::lines)),
      json::alternative<EditInsert>("insert", "Insert", json::field("start", &EditInsert::start).named("usize"),
                                    json::field("lines", &EditInsert::lines)),
      json::alternative<EditDelete>("delete", "Delete", json::field("start", &EditDelete::start).named("usize"),
                                    json::field("end", &EditDelete::end).named("usize")));
}

class EditTool final : public tessel_types::Tool {
 public:
  explicit EditTool(SharedSnapshotStore store = nullptr);

  std::string_view name() const override;
  std::string_view description() const override;
  const platform::json::Value& parameters_schema() const override;
  // With a tag, the edit goes ahead only when it is the tag of the file's current lines, with or
  // without a snapshot in the store; a refusal records nothing and asks the model to read again.
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override;

 private:
  SharedSnapshotStore store_;
};

}  // namespace tessel_runtime_tools
