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
  TestDir() : path_(made()), removed_on_signal_(path_) {}
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::all, ignored);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                   ignored);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path made() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvo-test-XXXXXX").native();
    std::filesystem::path path = ::mkdtemp(pattern.data());
    // Other users may pass through, so a test can drop its privileges and meet file modes.
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::filesystem::path path_;
  test_support::RemovedOnSignal removed_on_signal_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tessel_runtime_sandbox_os
