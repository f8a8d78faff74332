#pragma once
// The recorded service streams (tests/fixtures/recorded-streams): their files and the
// server-sent events each one holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/sse.hpp"

namespace vantor::recorded {

inline const std::filesystem::path kRecorded =
    std::filesystem::path(KORVO_SOURCE_DIR) / "tests/fixtures/recorded-streams";

inline std::vector<platform::SseEvent> events_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  platform::SseParser parser;
  std::vector<platform::SseEvent> events;
  EXPECT_TRUE(parser.feed(body.str(), events));
  EXPECT_TRUE(parser.finish(events));
  return events;
}

// The files of one service's folder, in name order.
inline std::vector<std::filesystem::path> streams_in(const char* folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kRecorded / folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  EXPECT_FALSE(files.empty()) << folder;
  return files;
}

}  // namespace vantor::recorded
