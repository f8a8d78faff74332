#pragma once
// Reading helpers shared by the wire-record tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace vantor::testing {

// The record read from `text`, failing the test when it does not read.
template <class T>
T read_ok(std::string_view text) {
  auto read = platform::json::from_text<T>(text);
  EXPECT_TRUE(read) << text << "\n  " << read.error().message();
  return read ? std::move(*read) : T{};
}

// The reader's failure text without its position; the failure must carry a position.
template <class T>
std::string read_failure(std::string_view text) {
  auto read = platform::json::from_text<T>(text);
  if (read) return "<read>";
  EXPECT_TRUE(read.error().position()) << text;
  return std::string(read.error().description());
}

// One row of a table of inputs that must fail, with the failure text they give.
struct FailureCase {
  const char* name;
  std::string input;
  const char* failure;
};

// Names each case of a table after its `name` member.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace vantor::testing
