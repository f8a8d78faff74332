#pragma once
// A fresh directory per test, removed with everything in it afterwards (also when an INT, TERM or
// HUP ends the program), and small file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/removed_on_signal.hpp"

namespace tessel_runtime_sandbox_os {

class TestDir {
 public:
  TestDir() : scratch_(made()) {
    // Other users may pass through, so a test can drop its privileges and meet file modes.
    ::chmod(scratch_.path().c_str(), 0755);
  }

  const std::filesystem::path& path() const { return scratch_.path(); }

 private:
  static std::filesystem::path made() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvo-test-XXXXXX").native();
    return ::mkdtemp(pattern.data());
  }

  test_support::ScratchDirectory scratch_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tessel_runtime_sandbox_os
