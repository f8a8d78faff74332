// base64, SHA-256 and atomic file replacement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.hpp"
#include "platform/file_replace.hpp"
#include "platform/sha256.hpp"
#include "platform/test_directory.hpp"

namespace platform {
namespace {

TEST(Base64, EncodesStandardPaddedAndDecodesOnlyCanonicalText) {
  EXPECT_EQ(base64_encode(""), "");
  // The length is given because the text holds a zero byte. The bits 00000000 11111111 split into
  // 000000, 001111 and 111100, which are A, P and 8; one = fills the group of four.
  EXPECT_EQ(base64_encode(std::string("\x00\xff", 2)), "AP8=");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // These bytes give the six-bit values 62 and 63, the two that are written as + and /.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  for (std::string bytes : {std::string(), std::string("f"), std::string("\x00\xff\xfe", 3), std::string(1000, '\x7f')}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  // Zh== differs from Zg== only in the spare bits behind the single byte "f". Taking it would give
  // one value two encodings, so it is refused along with missing or misplaced padding, a line end
  // and the - of the URL alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm-v", "=Zm9", "Zm=v"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Checks only the first two bytes, enough to show that the newline is hashed as it stands.
  EXPECT_EQ(to_hex(sha256("a\nb")).substr(0, 4), "7e18");
}

class ReplaceFile : public test_support::DirectoryTest {
 protected:
  // Opened as binary so that zero bytes and line ends come back unchanged. A file that cannot be
  // opened reads as empty.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }
  // Counts hidden names and directories too, so a temporary file left behind shows up in the
  // number.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory_), {}));
  }
};

TEST_F(ReplaceFile, CreatesThenReplacesLeavingNoTemporaryFile) {
  auto target = directory_ / "plan.json";
  ASSERT_TRUE(replace_file(target, "{\"v\":1}"));
  // The explicit length of 14 carries the zero byte along; a write that stopped there would keep
  // only "second".
  ASSERT_TRUE(replace_file(target, std::string("second\0version", 14)));
  EXPECT_EQ(read(target), std::string("second\0version", 14));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, FailureKeepsTargetAndReportsOsError) {
  auto missing = directory_ / "no-such-dir" / "plan.json";
  auto result = replace_file(missing, "x");
  ASSERT_FALSE(result);
  // The directory is missing, so the error comes from the system, and its text carries the same
  // number, 2.
  EXPECT_EQ(result.error().value(), ENOENT);
  EXPECT_EQ(os_error_text(result.error()), "No such file or directory (os error 2)");

  auto target = directory_ / "keep.json";
  ASSERT_TRUE(replace_file(target, "old"));
  std::filesystem::create_directories(directory_ / "dir.json");
  EXPECT_FALSE(replace_file(directory_ / "dir.json", "new")) << "renaming a file over a directory fails";
  EXPECT_EQ(read(target), "old");
  // The two entries are keep.json and the directory dir.json.
  EXPECT_EQ(entries(), 2u) << "the temporary file was removed";
}

TEST_F(ReplaceFile, AppliesThePermissionsAskedFor) {
  auto target = directory_ / "meta.json";
  ASSERT_TRUE(replace_file(target, "old"));
  ASSERT_TRUE(replace_file(target, "new", ReplaceOptions{.permissions = 0600}));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(entries(), 1u);
  // Compares all permission bits, so any right left to group or others fails the test.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// What a writer killed on the way leaves is removed; files of other names, of other targets, and
// the file of a writer still at work (it holds a lock on it) stay.
TEST_F(ReplaceFile, SweepRemovesOnlyTheTemporariesOfDeadWriters) {
  const auto target = directory_ / "plan.json";
  ASSERT_TRUE(replace_file(target, "kept"));
  const auto touch = [&](const std::string& name) { std::ofstream(directory_ / name) << "partial"; };
  touch(".plan.json.0123456789abcdef.tmp");  // a dead writer's
  touch(".plan.json.fedcba9876543210.tmp");  // a living writer's, locked below
  // Each name misses the pattern in one way: capital hex digits, too few digits, another target,
  // no leading dot, or no likeness at all.
  const std::vector<std::string> others = {".plan.json.0123456789ABCDEF.tmp", ".plan.json.0123.tmp",
                                           ".state.json.0123456789abcdef.tmp", "plan.json.tmp", "notes.txt"};
  for (const std::string& name : others) touch(name);
  // This name and the link's below do match the pattern, so they show that only regular files are
  // removed.
  std::filesystem::create_directory(directory_ / ".plan.json.00000000000000aa.tmp");
  std::filesystem::create_symlink(directory_ / "notes.txt", directory_ / ".plan.json.00000000000000bb.tmp");
  const int living = ::open((directory_ / ".plan.json.fedcba9876543210.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(living, 0);
  // The lock belongs to this open of the file, so the sweep, which opens it anew, finds it locked
  // even within the same process.
  ASSERT_EQ(::flock(living, LOCK_EX), 0);

  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  EXPECT_FALSE(std::filesystem::exists(directory_ / ".plan.json.0123456789abcdef.tmp"));
  EXPECT_TRUE(std::filesystem::exists(directory_ / ".plan.json.fedcba9876543210.tmp"));
  for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(directory_ / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(directory_ / ".plan.json.00000000000000aa.tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(directory_ / ".plan.json.00000000000000bb.tmp"));
  EXPECT_EQ(read(target), "kept");

  ::close(living);
  // Closing the descriptor released the lock, so the file now counts as a dead writer's and is the
  // one removed. A missing directory gives 0 and no failure.
  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  EXPECT_EQ(remove_stale_temporaries(directory_ / "missing" / "plan.json"), 0u);
}

// Sweeps racing a writer never take the file it is writing: every replacement succeeds.
TEST_F(ReplaceFile, SweepsNeverBreakAWriterAtWork) {
  const auto target = directory_ / "workflow.json";
  std::atomic<bool> done = false;
  std::thread sweeper([&] {
    while (!done) remove_stale_temporaries(target);
  });
  // Failures are counted, not asserted, because leaving the test early would destroy a thread that
  // has not been joined and end the process.
  int failures = 0;
  for (int i = 0; i < 300; ++i) {
    if (!replace_file(target, std::to_string(i))) ++failures;
  }
  done = true;
  sweeper.join();
  EXPECT_EQ(failures, 0);
  // The last of the 300 rounds writes 299, and a single entry means that neither the writer nor
  // the sweeper left a temporary behind.
  EXPECT_EQ(read(target), "299");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace platform
