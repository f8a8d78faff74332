#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "platform/fd.hpp"
#include "platform/lines.hpp"
#include "support/case_names.hpp"
#include "support/forked_child.hpp"
#include "tessel_runtime_sandbox_os/os_env.hpp"
#include "tessel_runtime_sandbox_os/test_dir.hpp"
#include "tessel_runtime_sandbox_os/watched_looks.hpp"

namespace tessel_runtime_sandbox_os {
namespace {

namespace fs = std::filesystem;
using tessel_types::EnvResult;

template <typename T>
std::string error_text(const EnvResult<T>& result) {
  return result ? std::string("<success>") : result.error().to_string();
}

class OsEnvFiles : public testing::Test {
 protected:
  TestDir dir;
  OsEnv env{dir.path()};
  platform::CancellationToken token;

  std::string at(std::string_view name) const { return (dir.path() / name).native(); }
};

// ---- reads ---------------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::function<std::string(OsEnv&, const platform::CancellationToken&)> operation;
  const char* expected;  // "{}" stands for the test directory
};

class OsEnvReadErrors : public OsEnvFiles, public testing::WithParamInterface<ReadCase> {};

TEST_P(OsEnvReadErrors, MapsTheSystemErrorAsTheOperationSays) {
  write_file(dir.path() / "bad.txt", "ok \xff\xfe here");
  write_file(dir.path() / "plain.txt", "plain");
  fs::create_directory(dir.path() / "sub");
  std::string expected = GetParam().expected;
  if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.path().native());
  EXPECT_EQ(GetParam().operation(env, token), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OsEnvReadErrors,
    testing::Values(
        ReadCase{"TextMissing", [](OsEnv& e, auto& t) { return error_text(e.read_text_file("missing", t)); },
                 "path not found: {}/missing"},
        ReadCase{"LinesMissing",
                 [](OsEnv& e, auto& t) { return error_text(e.read_text_lines("missing", std::nullopt, t)); },
                 "path not found: {}/missing"},
        ReadCase{"BinaryMissing", [](OsEnv& e, auto& t) { return error_text(e.read_binary_file("missing", t)); },
                 "path not found: {}/missing"},
        ReadCase{"InfoMissing", [](OsEnv& e, auto& t) { return error_text(e.file_info("missing", t)); },
                 "path not found: {}/missing"},
        ReadCase{"ListMissing", [](OsEnv& e, auto& t) { return error_text(e.list_dir("missing", t)); },
                 "path not found: {}/missing"},
        ReadCase{"TextOfDirectory", [](OsEnv& e, auto& t) { return error_text(e.read_text_file("sub", t)); },
                 "io error: Is a directory (os error 21)"},
        ReadCase{"BinaryOfDirectory", [](OsEnv& e, auto& t) { return error_text(e.read_binary_file("sub", t)); },
                 "io error: Is a directory (os error 21)"},
        ReadCase{"ListOfFile", [](OsEnv& e, auto& t) { return error_text(e.list_dir("plain.txt", t)); },
                 "io error: Not a directory (os error 20)"},
        ReadCase{"TextUnderFile", [](OsEnv& e, auto& t) { return error_text(e.read_text_file("plain.txt/x", t)); },
                 "io error: Not a directory (os error 20)"},
        ReadCase{"TextInvalidUtf8", [](OsEnv& e, auto& t) { return error_text(e.read_text_file("bad.txt", t)); },
                 "invalid utf-8 in {}/bad.txt"},
        ReadCase{"LinesInvalidUtf8",
                 [](OsEnv& e, auto& t) { return error_text(e.read_text_lines("bad.txt", 1, t)); },
                 "invalid utf-8 in {}/bad.txt"},
        ReadCase{"BinaryOfInvalidUtf8",
                 [](OsEnv& e, auto& t) {
                   auto bytes = e.read_binary_file("bad.txt", t);
                   return bytes ? std::string(bytes->begin(), bytes->end()) : error_text(bytes);
                 },
                 "ok \xff\xfe here"},
        ReadCase{"TextOfDevice", [](OsEnv& e, auto& t) { return error_text(e.read_text_file("/dev/null", t)); },
                 "io error: not a regular file: /dev/null"},
        ReadCase{"LinesOfDevice", [](OsEnv& e, auto& t) { return error_text(e.read_text_lines("/dev/null", 7, t)); },
                 "io error: not a regular file: /dev/null"},
        ReadCase{"BinaryOfDevice", [](OsEnv& e, auto& t) { return error_text(e.read_binary_file("/dev/null", t)); },
                 "io error: not a regular file: /dev/null"},
        ReadCase{"NulInPath",
                 [](OsEnv& e, auto& t) { return error_text(e.read_text_file(std::string("plain.txt\0x", 11), t)); },
                 "io error: path contains a NUL character"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LinesCase {
  std::string content;
  std::optional<std::size_t> max;
  std::vector<std::string> lines;
};

class OsEnvLines : public OsEnvFiles, public testing::WithParamInterface<LinesCase> {};

TEST_P(OsEnvLines, SplitsAtLineFeeds) {
  write_file(dir.path() / "f", GetParam().content);
  auto lines = env.read_text_lines("f", GetParam().max, token);
  ASSERT_TRUE(lines) << error_text(lines);
  EXPECT_EQ(*lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Contents, OsEnvLines,
                         testing::Values(LinesCase{"a\r\nb\n", std::nullopt, {"a", "b"}},
                                         LinesCase{"a\n\nb", std::nullopt, {"a", "", "b"}},
                                         LinesCase{"", std::nullopt, {}}, LinesCase{"\n", std::nullopt, {""}},
                                         LinesCase{"a\rb\r", std::nullopt, {"a\rb\r"}},
                                         LinesCase{"one\ntwo\nthree\n", 1, {"one"}},
                                         LinesCase{"one\ntwo\n", 0, {}},
                                         LinesCase{"one\ntwo\n", 5, {"one", "two"}}),
                         korvo_testing::label_by(&LinesCase::content));

// A FIFO with no writer is refused at once; a read that waited for a writer would never end. A
// writer keeps coming by for a few seconds, so that such a read fails this test (it reads nothing
// and succeeds) instead of hanging it: its open lets an open that waits go on, and its close ends
// a read that waits. It writes nothing: the refusal's own open of the FIFO lets the writer's open
// succeed, and a write after that open is closed would raise SIGPIPE and kill the test program.
TEST_F(OsEnvFiles, FifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int attempt = 0; attempt < 500 && !done; ++attempt) {
      const int fd = ::open(at("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string expected = "io error: not a regular file: " + at("fifo");
  EXPECT_EQ(error_text(env.read_text_lines("fifo", std::nullopt, token)), expected);
  EXPECT_EQ(error_text(env.read_text_lines("fifo", 1, token)), expected);
  EXPECT_EQ(error_text(env.read_binary_file("fifo", token)), expected);
  done = true;
  writer.join();
}

// A window of lines is read as a stream: what lies past its last line is neither held in memory
// nor looked at.
TEST_F(OsEnvFiles, LinesWithAMaximumReadNoFurtherThanTheirLastLine) {
  write_file(dir.path() / "tail.txt", "a\r\nb\n\xff\xfe not text");
  EXPECT_EQ(env.read_text_lines("tail.txt", 2, token).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_text(env.read_text_lines("tail.txt", 3, token)), "invalid utf-8 in " + at("tail.txt"));

  // Seven lines, then 256 MiB of a sparse file's zeros: the read must not bring them in.
  constexpr off_t kLarge = 256 * 1024 * 1024;
  write_file(dir.path() / "large.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
  ASSERT_EQ(::truncate(at("large.txt").c_str(), kLarge), 0);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto lines = env.read_text_lines("large.txt", 7, token);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(lines) << error_text(lines);
  EXPECT_EQ(lines->size(), 7u);
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, kLarge / 4) << "the peak memory grew with the file";
}

TEST_F(OsEnvFiles, ReadsReachOutsideTheWorkingDirectory) {
  fs::create_directory(dir.path() / "wd");
  write_file(dir.path() / "up.txt", "up");
  OsEnv inner(dir.path() / "wd");
  EXPECT_EQ(inner.read_text_file("../up.txt", token).value(), "up");
  EXPECT_EQ(inner.read_text_file(at("up.txt"), token).value(), "up");
}

// ---- permission denied, checked as an unprivileged user -------------------------------------------

// Runs `operation` in a child process that has dropped root (when it had it), so that file modes
// are enforced, and returns the text it produced.
std::string as_unprivileged(const std::function<std::string()>& operation) {
  return testing_support::in_forked_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    return operation();
  });
}

TEST_F(OsEnvFiles, PermissionDeniedCarriesThePath) {
  write_file(dir.path() / "secret.txt", "x");
  ::chmod(at("secret.txt").c_str(), 0);
  fs::create_directory(dir.path() / "locked");
  ::chmod(at("locked").c_str(), 0555);
  fs::create_directory(dir.path() / "closed");
  ::chmod(at("closed").c_str(), 0);
  std::string expected_secret = "permission denied: " + at("secret.txt");
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.read_text_file("secret.txt", token)); }), expected_secret);
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.read_binary_file("secret.txt", token)); }), expected_secret);
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.write_file("secret.txt", "y", token)); }), expected_secret);
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.append_file("secret.txt", "y", token)); }), expected_secret);
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.write_file("locked/new.txt", "y", token)); }),
            "permission denied: " + at("locked/new.txt"));
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.file_info("closed/x", token)); }),
            "permission denied: " + at("closed/x"));
  // Listing maps only a missing directory; everything else is an I/O error.
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.list_dir("closed", token)); }),
            "io error: Permission denied (os error 13)");
  EXPECT_EQ(as_unprivileged([&] { return env.exists("closed/x", token).value() ? "true" : "false"; }), "false");
}

// ---- cancellation on entry --------------------------------------------------------------------------

TEST_F(OsEnvFiles, CancelledTokenRefusesEveryFileOperationBeforeItActs) {
  platform::CancellationToken cancelled;
  cancelled.cancel();
  write_file(dir.path() / "present.txt", "x");
  std::vector<std::pair<const char*, std::string>> outcomes = {
      {"read_text_file", error_text(env.read_text_file("present.txt", cancelled))},
      {"read_text_lines", error_text(env.read_text_lines("present.txt", std::nullopt, cancelled))},
      {"read_binary_file", error_text(env.read_binary_file("present.txt", cancelled))},
      {"write_file", error_text(env.write_file("sub/dir/new.txt", "x", cancelled))},
      {"append_file", error_text(env.append_file("appended.txt", "x", cancelled))},
      {"file_info", error_text(env.file_info("present.txt", cancelled))},
      {"list_dir", error_text(env.list_dir(".", cancelled))},
      {"create_dir", error_text(env.create_dir("made", true, cancelled))},
      {"remove", error_text(env.remove("present.txt", false, false, cancelled))},
  };
  for (const auto& [operation, text] : outcomes) {
    EXPECT_EQ(text, "operation aborted") << operation;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
  EXPECT_FALSE(fs::exists(dir.path() / "appended.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "made"));
  EXPECT_TRUE(fs::exists(dir.path() / "present.txt"));
  EXPECT_TRUE(env.exists("present.txt", cancelled).value());
  EXPECT_FALSE(env.exists("absent.txt", cancelled).value());
  // The path is not cut at the NUL: "present.txt" exists, but this path does not.
  EXPECT_FALSE(env.exists(std::string("present.txt\0x", 13), token).value());
}

// ---- writes -----------------------------------------------------------------------------------------

TEST_F(OsEnvFiles, WriteCreatesParentsAndReplacesWhileAppendAddsAndNeedsTheParent) {
  ASSERT_TRUE(env.write_file("sub/dir/f.txt", "first version", token));
  ASSERT_TRUE(env.write_file("sub/dir/f.txt", "second", token));
  EXPECT_EQ(read_file(dir.path() / "sub/dir/f.txt"), "second");

  ASSERT_TRUE(env.append_file("sub/dir/f.txt", " and more", token));
  ASSERT_TRUE(env.append_file("sub/new.txt", "fresh", token));
  EXPECT_EQ(read_file(dir.path() / "sub/dir/f.txt"), "second and more");
  EXPECT_EQ(read_file(dir.path() / "sub/new.txt"), "fresh");

  EXPECT_EQ(error_text(env.append_file("other/g.txt", "x", token)), "io error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

TEST_F(OsEnvFiles, WriteUnderAFileFailsAsIo) {
  write_file(dir.path() / "plain", "x");
  EXPECT_EQ(error_text(env.write_file("plain/f.txt", "x", token)).rfind("io error: ", 0), 0u);
  EXPECT_EQ(error_text(env.write_file("", "x", token)), "io error: Is a directory (os error 21)");
}

// ---- writes that fail part-way -----------------------------------------------------------------------

// The names in a directory, sorted: a write that failed leaves no temporary file of its own.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a forked child under a file-size limit of `limit` bytes, SIGXFSZ ignored as
// Python ignores it (so a write past the limit fails instead of ending the process), with a time
// limit, and returns its text.
std::string under_file_size_limit(rlim_t limit, const std::function<std::string()>& body) {
  return testing_support::in_forked_child([&] {
    ::alarm(30);
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit bound {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(2);
    return body();
  });
}

struct LimitCase {
  const char* name;
  bool existing;
  bool hard_linked;
};

class OsEnvWriteUnderLimit : public OsEnvFiles, public testing::WithParamInterface<LimitCase> {};

// Under a limit of 100 bytes a 200-byte write fails, and the file is as it was: its old 78 bytes
// (under every name it has), or still absent. A write that fits goes through.
TEST_P(OsEnvWriteUnderLimit, AFailedWriteLeavesTheOldFile) {
  const std::string old_text(78, 'o');
  if (GetParam().existing) write_file(dir.path() / "f.txt", old_text);
  if (GetParam().hard_linked) fs::create_hard_link(dir.path() / "f.txt", dir.path() / "g.txt");
  const auto before = names_in(dir.path());
  const std::string outcome = under_file_size_limit(100, [&] {
    std::string text = error_text(env.write_file("f.txt", std::string(200, 'n'), token));
    text += "|" + (fs::exists(dir.path() / "f.txt") ? read_file(dir.path() / "f.txt") : "<absent>");
    // Then a write within the limit, which keeps no part of the failed one.
    return text + "|" + error_text(env.write_file("g.txt", std::string(90, 'm'), token));
  });
  const std::string kept = GetParam().existing ? old_text : "<absent>";
  EXPECT_EQ(outcome, "io error: File too large (os error 27)|" + kept + "|<success>");
  if (GetParam().hard_linked) {
    EXPECT_EQ(read_file(dir.path() / "f.txt"), std::string(90, 'm'));
  }
  auto after = names_in(dir.path());
  if (!GetParam().hard_linked) std::erase(after, "g.txt");
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Files, OsEnvWriteUnderLimit,
                         testing::Values(LimitCase{"Existing", true, false}, LimitCase{"HardLinked", true, true},
                                         LimitCase{"New", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A small file system of its own, mounted for the test; the test is skipped where the process
// may not mount one.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path at) : at_(std::move(at)) {
    fs::create_directory(at_);
    mounted_ = ::mount("korvo-test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }

  // Fills what room is left with a file of its own.
  void fill() const {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(4096, 'z');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// On a full file system a write that needs more room fails and leaves the old content, under
// every name of the file; one that needs no more room still goes through; and once room is made
// the next write does, leaving nothing else behind. Where the room is taken by what a killed
// writer of the file left, the next write removes that first.
TEST_F(OsEnvFiles, AFullFileSystemLeavesTheOldFile) {
  const SmallFileSystem small(dir.path() / "small");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
  const std::string old_text(3900, 'o');
  const std::string new_text(8000, 'n');
  ASSERT_TRUE(env.write_file("small/f.txt", old_text, token));
  ASSERT_TRUE(env.write_file("small/linked.txt", old_text, token));
  fs::create_hard_link(dir.path() / "small/linked.txt", dir.path() / "small/other-name.txt");
  small.fill();

  const std::string full = "io error: No space left on device (os error 28)";
  EXPECT_EQ(error_text(env.write_file("small/f.txt", new_text, token)), full);
  EXPECT_TRUE(read_file(dir.path() / "small/f.txt") == old_text) << "small/f.txt changed";
  EXPECT_EQ(error_text(env.write_file("small/linked.txt", new_text, token)), full);
  EXPECT_TRUE(read_file(dir.path() / "small/linked.txt") == old_text) << "small/linked.txt changed";
  EXPECT_TRUE(read_file(dir.path() / "small/other-name.txt") == old_text) << "small/other-name.txt changed";
  EXPECT_EQ(names_in(dir.path() / "small"),
            (std::vector<std::string>{"f.txt", "filler", "linked.txt", "other-name.txt"}));

  // A shorter content needs no room beyond the file's own, as the system's write in place needed none.
  ASSERT_TRUE(env.write_file("small/f.txt", "short", token));
  EXPECT_EQ(read_file(dir.path() / "small/f.txt"), "short");

  fs::rename(dir.path() / "small/filler", dir.path() / "small/.linked.txt.0123456789abcdef.tmp");
  ASSERT_TRUE(env.write_file("small/linked.txt", new_text, token));
  EXPECT_TRUE(read_file(dir.path() / "small/other-name.txt") == new_text);
  EXPECT_EQ(names_in(dir.path() / "small"), (std::vector<std::string>{"f.txt", "linked.txt", "other-name.txt"}));
}

// A writer killed at any moment leaves one whole content or the other, never a part.
TEST_F(OsEnvFiles, AWriterKilledMidWriteLeavesAWholeContent) {
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  const std::string first(kSize, 'a');
  const std::string second(kSize, 'b');
  write_file(dir.path() / "f.txt", first);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(30);
      for (int i = 0;; ++i) {
        if (!env.write_file("f.txt", i % 2 == 0 ? second : first, token)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
    const std::string now = read_file(dir.path() / "f.txt");
    ASSERT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
  }
}

// Two writers of one file end with one whole content, the last one's. A reader meanwhile finds one
// whole content of a file replaced by rename; one rewritten in place (it has a second link) can
// show a part.
TEST_F(OsEnvFiles, TwoWritersOfOneFileLeaveOneWholeContent) {
  constexpr std::size_t kSize = 1024 * 1024;
  const std::string first(kSize, 'a');
  const std::string second(kSize, 'b');
  write_file(dir.path() / "single.txt", first);
  write_file(dir.path() / "linked.txt", first);
  fs::create_hard_link(dir.path() / "linked.txt", dir.path() / "other-name.txt");
  for (const char* name : {"single.txt", "linked.txt"}) {
    std::atomic<bool> writing = true;
    std::atomic<int> torn = 0;
    std::atomic<int> failed = 0;
    std::thread reader([&] {
      while (writing) {
        const std::string now = read_file(dir.path() / name);
        if (now != first && now != second) ++torn;
      }
    });
    std::vector<std::thread> writers;
    for (const std::string* content : {&first, &second}) {
      writers.emplace_back([&, content] {
        for (int i = 0; i < 40; ++i) {
          if (!env.write_file(name, *content, token)) ++failed;
        }
      });
    }
    for (auto& writer : writers) writer.join();
    writing = false;
    reader.join();
    EXPECT_EQ(failed, 0) << name;
    const std::string last = read_file(dir.path() / name);
    EXPECT_TRUE(last == first || last == second) << name << ": " << last.size() << " bytes";
    if (std::string_view(name) == "single.txt") {
      EXPECT_EQ(torn, 0) << "a reader found a part of a write";
    }
  }
  EXPECT_TRUE(read_file(dir.path() / "other-name.txt") == read_file(dir.path() / "linked.txt"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"linked.txt", "other-name.txt", "single.txt"}));
}

// ---- changes of one file at once --------------------------------------------------------------------

// A change of a file on a thread of its own that holds the file's turn, its text read, until it is
// let go; then it adds its line.
class HeldChange {
 public:
  HeldChange(const OsEnv& env, std::string name, const platform::CancellationToken& cancel)
      : thread_([this, &env, name = std::move(name), cancel] {
          outcome_ = env.change_text_file(
              name,
              [this](std::string_view text) -> std::optional<std::string> {
                holding_.set_value();
                go_.get_future().wait();
                return std::string(text) + "held\n";
              },
              cancel);
        }) {
    holding_.get_future().wait();
  }
  HeldChange(const HeldChange&) = delete;
  HeldChange& operator=(const HeldChange&) = delete;
  ~HeldChange() {
    if (thread_.joinable()) end();
  }
  const EnvResult<void>& end() {
    go_.set_value();
    thread_.join();
    return outcome_;
  }

 private:
  std::promise<void> holding_;
  std::promise<void> go_;
  EnvResult<void> outcome_;
  std::thread thread_;
};

std::optional<std::string> with_line(std::string_view text, std::string_view line) {
  return std::string(text) + std::string(line) + "\n";
}

// More changes of one file at once than any count of looks: each replaces the file (a new inode)
// and each waiter finds it replaced again and again before its turn, and every one that said it
// applied its line is in the file.
TEST_F(OsEnvFiles, EveryChangeOfManyAtOnceLandsOnTheOneBefore) {
  constexpr int kChanges = 150;
  write_file(dir.path() / "f.txt", "first\n");
  std::vector<std::thread> threads;
  std::atomic<int> failed = 0;
  {
    HeldChange held(env, "f.txt", token);
    for (int index = 0; index < kChanges; ++index) {
      threads.emplace_back([&, index] {
        const std::string line = "change " + std::to_string(index);
        if (!env.change_text_file("f.txt", [&](std::string_view text) { return with_line(text, line); }, token)) {
          ++failed;
        }
      });
    }
    // Whichever have come by now wait behind the held change, and the rest come while the ones
    // before them replace the file.
    EXPECT_TRUE(held.end());
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  const std::string text = read_file(dir.path() / "f.txt");
  std::vector<std::string> lines;
  for (std::string_view line : platform::split_lines(text)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), kChanges + 2u);
  std::sort(lines.begin(), lines.end());
  for (int index = 0; index < kChanges; ++index) {
    EXPECT_TRUE(std::binary_search(lines.begin(), lines.end(), "change " + std::to_string(index))) << index;
  }
}

// A change that comes for the turn after another, and sees the new file that one left, is held
// right after that look, as a busy machine may hold a thread, while the new file has a turn of its
// own: taken, the file replaced again, and left. The file it saw is no turn's by then, and no longer
// there either: the change waits for the turn of the file there now, which a later change holds,
// instead of taking that file at once and writing over what the later change writes.
TEST_F(OsEnvFiles, AChangeHeldAfterItsLookWaitsForTheTurnOfTheFileThereNow) {
  write_file(dir.path() / "f.txt", "first\n");
  const std::string file = at("f.txt");
  std::promise<void> waiting;
  std::promise<void> looked;
  std::promise<void> go;
  // The first thing the held change does once let go: read the file, its turn taken, or look at
  // the file again, on its way to the turn that has it.
  std::promise<void> went_on;
  std::atomic<bool> gone_on = false;
  const auto tell_gone_on = [&] {
    if (!gone_on.exchange(true)) went_on.set_value();
  };
  // The files replaced on the way are kept open, so that no later file gets one's number back.
  std::vector<platform::UniqueFd> kept;
  kept.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  HeldChange before(env, "f.txt", token);
  auto held = std::async(std::launch::async, [&] {
    int looks = 0;
    const WatchedLooks watched([&](std::string_view path, const struct stat&) {
      if (path != file) return;
      // Where the path leads, then what is there: then it waits for the turn taken before it,
      // and once that has gone, looks at the file that turn left.
      if (++looks == 2) waiting.set_value();
      if (looks == 3) {
        looked.set_value();
        go.get_future().wait();
      }
      if (looks == 4) tell_gone_on();
    });
    return env.change_text_file(
        "f.txt",
        [&](std::string_view text) {
          tell_gone_on();
          return with_line(text, "held after its look");
        },
        token);
  });
  waiting.get_future().wait();
  EXPECT_TRUE(before.end());
  kept.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  looked.get_future().wait();
  // The file it saw: its turn taken, the file replaced, the turn left.
  EXPECT_TRUE(env.change_text_file("f.txt", [](std::string_view text) { return with_line(text, "second"); }, token));
  // The file there now: its turn held by a later change, its text read.
  HeldChange after(env, "f.txt", token);
  go.set_value();
  went_on.get_future().wait();
  EXPECT_TRUE(after.end());
  EXPECT_TRUE(held.get());
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "first\nheld\nsecond\nheld\nheld after its look\n");
}

// A write or a change waiting for the file's turn gives up when its token is cancelled, at once,
// while the change before it still holds the turn, and leaves the file alone.
struct WaiterCase {
  const char* name;
  std::function<EnvResult<void>(const OsEnv&, const platform::CancellationToken&)> operation;
};

class OsEnvTurnWaiters : public OsEnvFiles, public testing::WithParamInterface<WaiterCase> {};

TEST_P(OsEnvTurnWaiters, GiveUpWhenCancelled) {
  write_file(dir.path() / "f.txt", "first\n");
  HeldChange held(env, "f.txt", token);
  platform::CancellationToken cancel;
  auto waiter = std::async(std::launch::async, [&] { return GetParam().operation(env, cancel); });
  // Time to reach the wait, so that the cancel finds it there; one that came before would be
  // refused on entry, which passes too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel.cancel();
  const bool gave_up = waiter.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(held.end());
  ASSERT_TRUE(gave_up) << "still waiting for the turn";
  EXPECT_EQ(error_text(waiter.get()), "operation aborted");
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "first\nheld\n");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OsEnvTurnWaiters,
    testing::Values(WaiterCase{"Write",
                               [](const OsEnv& env, const platform::CancellationToken& cancel) {
                                 return env.write_file("f.txt", "written\n", cancel);
                               }},
                    WaiterCase{"Change",
                               [](const OsEnv& env, const platform::CancellationToken& cancel) {
                                 return env.change_text_file(
                                     "f.txt", [](std::string_view text) { return with_line(text, "waiter"); }, cancel);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A cancel that comes while a change is under way returns only once the change has ended, whole:
// whoever cancelled a run finds nothing of it still changing the file.
TEST_F(OsEnvFiles, ACancelDuringAChangeReturnsOnceTheChangeHasEnded) {
  write_file(dir.path() / "f.txt", "first\n");
  platform::CancellationToken cancel;
  std::optional<HeldChange> held;
  held.emplace(env, "f.txt", cancel);
  auto cancelled = std::async(std::launch::async, [&] { cancel.cancel(); });
  // The cancel waits for the change; a cancel that returned now would have left it under way.
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_TRUE(held->end());
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "first\nheld\n");
}

// A child forked while a thread of its parent rewrites a file in place writes that file itself: the
// parent's writer, whose turn at the file the child would otherwise wait for, lives on in no child.
// The sanitizers skip this: the address sanitizer's allocator is not held across fork, so a child
// forked while the writer allocates may wait for its lock for ever.
TEST_F(OsEnvFiles, AChildForkedDuringAWriteInPlaceWritesTheFile) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  const std::string content(4 * 1024 * 1024, 'a');
  write_file(dir.path() / "linked.txt", "old");
  fs::create_hard_link(dir.path() / "linked.txt", dir.path() / "other-name.txt");
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    while (writing) {
      if (!env.write_file("linked.txt", content, token)) ADD_FAILURE() << "the parent's write failed";
    }
  });
  int failed = 0;
  for (int i = 0; i < 60 && failed == 0; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);
      // A token of its own: the parent's writer may have held the shared token's lock at the fork.
      const platform::CancellationToken own;
      ::_exit(env.write_file("other-name.txt", "child", own) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  writing = false;
  writer.join();
  EXPECT_EQ(failed, 0) << "children that did not write, or waited until their time limit";
}

// A write removes the temporary files that killed writers of the file left beside it, also those of
// a file that may be written but not read (they have its mode), and nothing else of that naming: a
// FIFO is neither waited on nor removed.
TEST_F(OsEnvFiles, AWriteRemovesWhatKilledWritersOfTheFileLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to own files as another user";
  fs::create_directory(dir.path() / "shared");
  ::chmod(at("shared").c_str(), 0777);
  for (const char* name : {"shared/f.txt", "shared/.f.txt.0000000000000005.tmp"}) {
    write_file(dir.path() / name, "old");
    ASSERT_EQ(::chown(at(name).c_str(), 65534, 65534), 0);
    ::chmod(at(name).c_str(), 0200);
  }
  ASSERT_EQ(::mkfifo(at("shared/.f.txt.0000000000000000.tmp").c_str(), 0666), 0);
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.write_file("shared/f.txt", "new", token)); }), "<success>");
  EXPECT_EQ(read_file(dir.path() / "shared/f.txt"), "new");
  EXPECT_EQ(names_in(dir.path() / "shared"), (std::vector<std::string>{".f.txt.0000000000000000.tmp", "f.txt"}));
}

// Writers of one file take the same few numbered temporary names, which a sweep looks up; one that
// finds them all held by writers at work writes all the same, under a name of its own, and leaves
// theirs.
TEST_F(OsEnvFiles, AWriterFindingEveryNumberedNameHeldTakesAnother) {
  write_file(dir.path() / "f.txt", "old");
  std::vector<platform::UniqueFd> held;
  std::vector<std::string> names;
  for (int number = 0; number < 8; ++number) {
    names.push_back(".f.txt.000000000000000" + std::to_string(number) + ".tmp");
    held.emplace_back(::open(at(names.back()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0);
  }
  ASSERT_TRUE(env.write_file("f.txt", "new", token));
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "new");
  names.push_back("f.txt");
  EXPECT_EQ(names_in(dir.path()), names);
}

// What a write keeps of the file it replaces: a link stays a link and the file it leads to gets
// the content, a dangling link makes the file it names, every hard link shares the new content,
// and the owner, group and mode stay. A name of any length the system takes is written.
TEST_F(OsEnvFiles, WriteKeepsLinksOwnerAndMode) {
  write_file(dir.path() / "real.txt", "old");
  fs::create_symlink("real.txt", dir.path() / "link");
  fs::create_symlink(dir.path() / "made.txt", dir.path() / "dangling");
  write_file(dir.path() / "a.txt", "old");
  fs::create_hard_link(dir.path() / "a.txt", dir.path() / "b.txt");
  write_file(dir.path() / "kept.txt", "old");
  ::chmod(at("kept.txt").c_str(), 02640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(at("kept.txt").c_str(), 65534, 65534), 0);
  }

  ASSERT_TRUE(env.write_file("link", "through the link", token));
  ASSERT_TRUE(env.write_file("dangling", "made", token));
  ASSERT_TRUE(env.write_file("a.txt", "shared", token));
  ASSERT_TRUE(env.write_file("kept.txt", "new", token));
  // A name too long for a temporary name made from it is written under its own name.
  const std::string long_name(250, 'l');
  ASSERT_TRUE(env.write_file(long_name, "first", token));
  ASSERT_TRUE(env.write_file(long_name, "second", token));
  EXPECT_EQ(read_file(dir.path() / long_name), "second");

  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(dir.path() / "real.txt"), "through the link");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
  EXPECT_EQ(read_file(dir.path() / "made.txt"), "made");
  EXPECT_EQ(read_file(dir.path() / "b.txt"), "shared");
  EXPECT_EQ(fs::hard_link_count(dir.path() / "a.txt"), 2u);
  struct stat kept {};
  ASSERT_EQ(::stat(at("kept.txt").c_str(), &kept), 0);
  EXPECT_EQ(read_file(dir.path() / "kept.txt"), "new");
  EXPECT_EQ(kept.st_mode & 07777, 02640u);
  if (root) {
    EXPECT_EQ(kept.st_uid, 65534u);
    EXPECT_EQ(kept.st_gid, 65534u);
  }
}

// Where this process may write the file but not replace it (the directory is another user's), the
// file is written in place and stays its owner's; a file it may not write stays refused even in a
// directory it may write.
TEST_F(OsEnvFiles, WriteWhereOnlyTheFileIsWritableKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to own files as another user";
  write_file(dir.path() / "open.txt", "old");
  ::chmod(at("open.txt").c_str(), 0666);
  fs::create_directory(dir.path() / "shared");
  ::chmod(at("shared").c_str(), 0777);
  write_file(dir.path() / "shared/read-only.txt", "old");
  ::chmod(at("shared/read-only.txt").c_str(), 0644);
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.write_file("open.txt", "new", token)); }), "<success>");
  EXPECT_EQ(read_file(dir.path() / "open.txt"), "new");
  struct stat status {};
  ASSERT_EQ(::stat(at("open.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(as_unprivileged([&] { return error_text(env.write_file("shared/read-only.txt", "new", token)); }),
            "permission denied: " + at("shared/read-only.txt"));
  EXPECT_EQ(read_file(dir.path() / "shared/read-only.txt"), "old");
}

// A write to a FIFO or a device is refused, naming the path, without waiting for a reader and
// without replacing the FIFO. A reader keeps coming by for a few seconds, so that a write that
// waited for one fails this test instead of hanging it.
TEST_F(OsEnvFiles, WriteRefusesAFifoOrADevice) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir.path() / "null");
  std::atomic<bool> done = false;
  std::thread reader([&] {
    for (int attempt = 0; attempt < 500 && !done; ++attempt) {
      const int fd = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (fd >= 0) ::close(fd);
    }
  });
  EXPECT_EQ(error_text(env.write_file("fifo", "x", token)), "io error: not a regular file: " + at("fifo"));
  EXPECT_EQ(error_text(env.write_file("null", "x", token)), "io error: not a regular file: " + at("null"));
  done = true;
  reader.join();
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
}

// ---- directories ------------------------------------------------------------------------------------

TEST_F(OsEnvFiles, CreateDirReportsAnExistingPathOnlyWithoutTheRecursiveFlag) {
  write_file(dir.path() / "file", "x");
  ASSERT_TRUE(env.create_dir("made", false, token));
  EXPECT_EQ(error_text(env.create_dir("made", false, token)), "path already exists: " + at("made"));
  EXPECT_EQ(error_text(env.create_dir("file", false, token)), "path already exists: " + at("file"));
  EXPECT_TRUE(env.create_dir("made", true, token));
  EXPECT_TRUE(env.create_dir("deep/er/still", true, token));
  EXPECT_TRUE(fs::is_directory(dir.path() / "deep/er/still"));
  EXPECT_EQ(error_text(env.create_dir("no/parent", false, token)), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(env.create_dir("file/below", true, token)).rfind("io error: ", 0), 0u);
}

TEST_F(OsEnvFiles, ListDirGivesEveryEntryWithItsOwnMetadata) {
  write_file(dir.path() / "five.txt", "12345");
  fs::create_directory(dir.path() / "folder");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
  auto entries = env.list_dir(".", token);
  ASSERT_TRUE(entries) << error_text(entries);
  std::map<std::string, tessel_types::FileInfo> by_name;
  for (const auto& entry : *entries) by_name.emplace(entry.path.filename().native(), entry);
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["five.txt"].path, dir.path() / "./five.txt");
  EXPECT_EQ(by_name["five.txt"].size, 5u);
  EXPECT_FALSE(by_name["five.txt"].is_dir);
  EXPECT_TRUE(by_name["folder"].is_dir);
  EXPECT_FALSE(by_name["link"].is_dir);
  EXPECT_TRUE(env.list_dir("folder", token).value().empty());
}

TEST_F(OsEnvFiles, FileInfoFollowsLinksAndCutsTheTimeToSeconds) {
  write_file(dir.path() / "f.txt", "abc");
  fs::create_symlink(dir.path() / "f.txt", dir.path() / "to_f");
  // 2024-01-02T12:00:00.750Z
  timespec times[2] = {{1704196800, 750000000}, {1704196800, 750000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f.txt").c_str(), times, 0), 0);
  auto info = env.file_info("to_f", token);
  ASSERT_TRUE(info) << error_text(info);
  EXPECT_EQ(info->path, dir.path() / "to_f");
  EXPECT_EQ(info->size, 3u);
  EXPECT_FALSE(info->is_dir);
  EXPECT_EQ(info->modified.to_rfc3339(), "2024-01-02T12:00:00Z");

  timespec before_epoch[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f.txt").c_str(), before_epoch, 0), 0);
  EXPECT_EQ(env.file_info("f.txt", token)->modified.to_rfc3339(), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(env.file_info(".", token)->is_dir);
}

TEST_F(OsEnvFiles, RemoveHandlesFilesDirectoriesAndLinks) {
  write_file(dir.path() / "f", "x");
  fs::create_directories(dir.path() / "full/inner");
  write_file(dir.path() / "full/inner/g", "x");
  fs::create_directory(dir.path() / "empty");
  fs::create_directory(dir.path() / "target");
  write_file(dir.path() / "target/kept", "x");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "dirlink");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "slashlink");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

  EXPECT_TRUE(env.remove("f", false, false, token));
  EXPECT_TRUE(env.remove("empty", false, false, token));
  EXPECT_EQ(error_text(env.remove("full", false, false, token)), "io error: Directory not empty (os error 39)");
  EXPECT_TRUE(fs::exists(dir.path() / "full/inner/g"));
  EXPECT_TRUE(env.remove("full", true, false, token));
  EXPECT_TRUE(env.remove("dirlink", true, false, token));
  // A trailing "/" still names the link, not the directory it points to.
  EXPECT_TRUE(env.remove("slashlink/", true, false, token));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "slashlink"));
  EXPECT_TRUE(env.remove("dangling", false, false, token));
  EXPECT_FALSE(fs::exists(dir.path() / "f"));
  EXPECT_FALSE(fs::exists(dir.path() / "empty"));
  EXPECT_FALSE(fs::exists(dir.path() / "full"));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "dirlink"));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "dangling"));
  EXPECT_TRUE(fs::exists(dir.path() / "target/kept"));

  EXPECT_EQ(error_text(env.remove("gone", false, false, token)), "io error: No such file or directory (os error 2)");
  EXPECT_TRUE(env.remove("gone", false, true, token));
  EXPECT_TRUE(env.remove("gone", true, true, token));
}

// Puts the process's own TMPDIR (a test run's) back, and removes a directory the test made outside
// its own, however the test ends.
class TmpdirRestorer {
 public:
  TmpdirRestorer() {
    if (const char* value = std::getenv("TMPDIR")) original_ = value;
  }
  TmpdirRestorer(const TmpdirRestorer&) = delete;
  TmpdirRestorer& operator=(const TmpdirRestorer&) = delete;
  ~TmpdirRestorer() {
    put_back();
    if (made_outside) {
      std::error_code ignored;
      fs::remove(*made_outside, ignored);
    }
  }
  void put_back() const { original_ ? ::setenv("TMPDIR", original_->c_str(), 1) : ::unsetenv("TMPDIR"); }

  std::optional<fs::path> made_outside;

 private:
  std::optional<std::string> original_;
};

TEST_F(OsEnvFiles, TempDirIsNamedByThePrefixAndPrivate) {
  TmpdirRestorer tmpdir;
  ::setenv("TMPDIR", at("tmp-root").c_str(), 1);
  auto made = env.create_temp_dir("run");
  tmpdir.put_back();
  ASSERT_TRUE(made) << error_text(made);
  EXPECT_EQ(made->parent_path(), dir.path() / "tmp-root");
  EXPECT_TRUE(std::regex_match(made->filename().native(),
                               std::regex("run_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  struct stat status {};
  ASSERT_EQ(::stat(made->c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  auto another = env.create_temp_dir("run");
  ASSERT_TRUE(another) << error_text(another);
  tmpdir.made_outside = *another;
  EXPECT_NE(*another, *made);
  EXPECT_EQ(error_text(env.create_temp_dir(std::string("a\0b", 3))), "io error: path contains a NUL character");
  // A prefix is a name inside the root, never a way out of it.
  ::setenv("TMPDIR", at("tmp-root").c_str(), 1);
  for (const std::string prefix : {"../escape", "sub/run", ".."}) {
    EXPECT_EQ(error_text(env.create_temp_dir(prefix)),
              "io error: temporary directory prefix must not contain \"/\" or \"..\": " + prefix);
  }
  tmpdir.put_back();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "only tmp-root was made";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "tmp-root"), {}), 1) << "only the first run_ was made";
  EXPECT_TRUE(env.cleanup());
}

}  // namespace
}  // namespace tessel_runtime_sandbox_os
