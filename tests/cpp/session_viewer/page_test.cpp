/*
 * Checks the text of viewer_page() by searching it for exact pieces: the start and end of the
 * document, a single slot for the data, and the pinned markdown script.
 */
#include "session_viewer/page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace session_viewer {
namespace {

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Stepping on by one counts overlapping matches too.
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(ViewerPage, HasOneDataSlotAndEndsWithLineEnd) {
  auto page = viewer_page();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"zh\">"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_EQ(occurrences(page, "__VIEWER_DATA_JSON__"), 1u);
  EXPECT_NE(page.find("<script id=\"viewer-data\" type=\"application/json\">__VIEWER_DATA_JSON__</script>"),
            std::string_view::npos);
  EXPECT_NE(page.find("<title>Session Viewer</title>"), std::string_view::npos);
}

TEST(ViewerPage, PinsTheMarkdownScript) {
  auto page = viewer_page();
  EXPECT_NE(page.find("marked@12.0.2/marked.min.js"), std::string_view::npos);
  // The hash fits one exact content of the script, so it has to change together with the version
  // above.
  EXPECT_NE(page.find("sha384-/TQbtLCAerC3jgaim+N78RZSDYV7ryeoBCVqTuzRrFec2akfBkHS7ACQ3PQhvMVi"), std::string_view::npos);
  EXPECT_NE(page.find("script.crossOrigin = \"anonymous\""), std::string_view::npos);
}

}  // namespace
}  // namespace session_viewer
