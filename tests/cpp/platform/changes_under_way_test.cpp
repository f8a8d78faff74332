#include "platform/changes_under_way.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/test_directory.hpp"
#include "support/forked_child.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

class ChangesUnderWay : public test_support::DirectoryTest {};

// An exit that stops waiting for a change names its file, removes the temporary file the change
// writes, and keeps the writer from renaming it afterwards (the name may be another's by then);
// a change that has ended is not named. In a forked child, as the refusal lasts for the process.
TEST_F(ChangesUnderWay, AnExitThatStopsWaitingNamesTheFileAndRemovesItsTemporary) {
  const std::filesystem::path file = directory_ / "f.txt";
  const std::filesystem::path temporary = directory_ / ".f.txt.0000000000000000.tmp";
  const std::string text = testing_support::in_forked_child([&]() -> std::string {
    ::alarm(20);
    { auto ended = ChangeUnderWay::begin(directory_ / "ended.txt"); }
    std::mutex mutex;
    std::condition_variable changed;
    bool named = false;
    bool released = false;
    bool renamed = true;
    int rename_error = 0;
    std::thread writer([&] {
      auto under_way = ChangeUnderWay::begin(file);
      std::ofstream(temporary) << "new";
      TemporaryOfChange of_change(temporary);
      std::unique_lock lock(mutex);
      named = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      renamed = of_change.unless_swept([&] { return ::rename(temporary.c_str(), file.c_str()) == 0; });
      rename_error = errno;
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return named; });
    }
    const auto left = finish_changes(deadline_after(100ms));
    const bool temporary_there = std::filesystem::exists(temporary);
    const bool refused = !ChangeUnderWay::begin(directory_ / "g.txt");
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    writer.join();
    std::string failures;
    if (left != std::vector<std::filesystem::path>{file}) failures += "not the one file left; ";
    if (temporary_there) failures += "the temporary file is still there; ";
    if (!refused) failures += "a change after the exit began; ";
    if (renamed || rename_error != ENOENT || std::filesystem::exists(file)) failures += "renamed after the sweep; ";
    return failures;
  });
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace platform
