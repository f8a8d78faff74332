#pragma once
// Checks of the workflow's JSON records as the run state and the task files hold them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tessel_runtime::testing_support {

namespace json = platform::json;

// The written form of a cost aggregate with nothing counted.
inline const std::string kZeroCost =
    R"({"total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,"total_cache_write_tokens":0,)"
    R"("total_reasoning_tokens":0,"total_cost":0.0,"by_model":{}})";

// "read " and the record written back, or the failure with its position.
template <class T>
std::string outcome(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? "read " + json::to_text(*read) : read.error().message();
}

template <class T>
void expect_round_trip(const T& record, const std::string& text) {
  EXPECT_EQ(json::to_text(record), text);
  auto back = json::from_text<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().message();
  EXPECT_EQ(*back, record) << text;
}

}  // namespace tessel_runtime::testing_support
