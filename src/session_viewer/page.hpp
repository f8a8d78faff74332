#pragma once
// The offline session viewer: one self-contained HTML document. The caller writes the viewer data
// as JSON in place of the literal "__VIEWER_DATA_JSON__" (which occurs once) and opens the file.
// That JSON must not contain "</script": write "<" inside strings as "\u003c".

#include <string_view>

namespace session_viewer {

std::string_view viewer_page();

}  // namespace session_viewer
