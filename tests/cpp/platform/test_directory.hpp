#pragma once
// Tests of files: a fresh directory of the test's own under the system's temporary directory,
// removed with the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/removed_on_signal.hpp"

namespace platform::test_support {

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    scratch_.emplace(std::filesystem::temp_directory_path() / ("korvo-" + std::to_string(::getpid()) + "-" +
                                                               test->test_suite_name() + "-" + test->name()));
    directory_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  std::filesystem::path directory_;

 private:
  std::optional<::test_support::ScratchDirectory> scratch_;
};

}  // namespace platform::test_support
