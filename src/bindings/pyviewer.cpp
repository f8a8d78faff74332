/*
 * Gives Python two functions for the offline session viewer: one reads session directories from
 * disk into Python objects, the other returns the HTML page that shows them. Neither joins the
 * two; the caller writes the data into the page's placeholder. A failed read becomes a ValueError
 * whose text is put together here.
 */
#include "bindings/pyviewer.hpp"

#include <string>
#include <string_view>

#include "bindings/arguments.hpp"
#include "bindings/registry.hpp"
#include "bindings/value_conv.hpp"
#include "platform/debug_form.hpp"
#include "session_viewer/page.hpp"
#include "session_viewer/reader.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

// The reader's message first, then the directory given when the message names no path (quoted
// when empty, so that it shows), then the system's reason: "canonicalize root: /no/such/dir: No
// such file or directory".
std::string read_failure_text(const session_viewer::ReadError& error, std::string_view dir) {
  // A message that already names a path does not get dir added, so no path shows twice. Without a
  // cause the text ends after the message or the path.
  std::string text = error.message();
  if (!error.names_path()) text += ": " + (dir.empty() ? platform::debug_quoted(dir) : std::string(dir));
  if (!error.cause().empty()) text += ": " + error.cause();
  return text;
}

}  // namespace

py::object make_read_sessions(py::module_& module) {
  return make_function(
      module, "read_sessions",
      [](py::handle dir) {
        // The view is used twice, copied for the reader and again for the error text, so it has to
        // stay valid until the throw below.
        const std::string_view text = path_argument(dir, "dir");
        // Reads the disk on this thread with the interpreter lock held, as a quick call does.
        auto data = session_viewer::read_sessions(std::string(text));
        if (!data) throw py::value_error(read_failure_text(data.error(), text));
        // The sessions pass through a JSON value first, so the caller gets plain Python data that
        // json.dumps can write.
        return value_to_pyobject(session_viewer::to_json_value(*data));
      },
      R"(read_sessions(dir)
--

Read session directories for the offline viewer. `dir` is a sessions root (one subdirectory
per session) or a single session directory (holding meta.json and entries.jsonl). Returns a dict
with "root" (the canonical path read) and "sessions" (newest first, each with "meta",
"entries", "branches" and "active_index"). A session of a root that cannot be read (a
subdirectory holding meta.json or entries.jsonl, its meta.json missing, cut or no regular file
included) is left out with a warning on standard error, and so is an entry line that cannot be
read (the warning names the file and the line). Raises ValueError when the directory cannot be read, e.g.
"canonicalize root: /no/such/dir: No such file or directory", or when the path holds a NUL
character.)",
      py::arg("dir"));
}

py::object make_viewer_html(py::module_& module) {
  return make_function(
      module, "viewer_html",
      [] {
        // The page is a view, which need not end in a NUL, so its size is passed along. py::str
        // decodes the bytes as UTF-8.
        const std::string_view page = session_viewer::viewer_page();
        return py::str(page.data(), page.size());
      },
      R"(viewer_html()
--

Return the offline session viewer page, one self-contained HTML document. Write the JSON text
of read_sessions(dir) in place of the literal __VIEWER_DATA_JSON__ (it occurs once), save the
result and open it in a browser.

Session text is model and tool output. Fill the slot safely: a plain json.dumps leaves
"</script" as it is, which would end the data early and let the text run as markup. Write
every "<" as "\u003c", which is still valid JSON:

    import json, korvo
    # A workflow's LLM step keeps its sessions in <session base dir>/<task id>/<step id>-<n>/.
    data = json.dumps(korvo.read_sessions(step_dir)).replace("<", "\\u003c")
    page = korvo.viewer_html().replace("__VIEWER_DATA_JSON__", data, 1))");
}

}  // namespace bindings
