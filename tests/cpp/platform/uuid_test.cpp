/*
 * Checks how ids are made and how their text is read. Made ids must carry their version and
 * variant bits; the v7 ones must also be distinct, increase within a thread, and go on being made
 * while the process exits around them. For parsing, several spellings must end in one canonical
 * text, and bad texts in an exact message that tells where the fault lies. The tests share no
 * state beyond that canonical text.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "support/case_names.hpp"

namespace platform {
namespace {

constexpr const char* kText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, VersionsAndVariantBits) {
  Uuid v4 = Uuid::v4();
  Uuid v7 = Uuid::v7();
  EXPECT_EQ(v4.version(), 4);
  EXPECT_EQ(v7.version(), 7);
  // The top two bits of byte 8 must read 10; the other six are masked out.
  EXPECT_EQ(v4.bytes[8] & 0xC0, 0x80);
  EXPECT_EQ(v7.bytes[8] & 0xC0, 0x80);
  EXPECT_NE(Uuid::v4(), v4);
}

TEST(Uuid, V7IdsMadeInATightLoopSortInCreationOrder) {
  std::vector<Uuid> ids;
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    ids.push_back(Uuid::v7());
    texts.push_back(ids.back().to_string());
  }
  // A sorted list may still hold equal neighbours, so the next check looks for them; once sorted,
  // equal ids could not lie apart.
  EXPECT_TRUE(std::ranges::is_sorted(ids, std::less<>()));
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end()) << "two equal ids";
  EXPECT_TRUE(std::ranges::is_sorted(texts));
}

TEST(Uuid, V7IdsFromManyThreadsAreDistinct) {
  constexpr int kThreads = 8, kEach = 2000;
  // The outer vector has its full size before the threads start and each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Uuid::v7());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Uuid> all;
  for (const auto& ids : made) {
    EXPECT_TRUE(std::ranges::is_sorted(ids, std::less<>())) << "each thread sees increasing ids";
    all.insert(ids.begin(), ids.end());
  }
  // The set drops repeats, so 16000 members, 8 times 2000, mean that no id was made twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A worker thread may still be making ids while the process exits (the runtime's threads are not
// joined at exit); exit handlers must leave it nothing freed to use. The sanitizer builds see
// such a use; a plain build may crash or hang.
TEST(Uuid, IdsAreMadeWhileTheProcessExits) {
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)Uuid::v4();
      // Detached because the loop never ends: joining would wait for ever, and destroying a
      // joinable thread would terminate the child.
      std::thread([] {
        for (;;) (void)Uuid::v7();
      }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // std::exit runs the exit handlers under test, which _exit would skip, while the thread
      // above goes on.
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
  }
}

TEST(Uuid, FourFormsParseToTheLowerCaseHyphenatedText) {
  for (std::string form : {std::string(kText), std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                           std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + std::string(kText) + "}",
                           "urn:uuid:" + std::string(kText)}) {
    auto parsed = Uuid::parse(form);
    ASSERT_TRUE(parsed) << form << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), kText) << form;
  }
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000")->version(), 0);
  Uuid id = Uuid::v7();
  EXPECT_EQ(Uuid::parse(id.to_string()), id);
}

struct BadUuid {
  std::string text;
  std::string error;
};

class UuidParseError : public ::testing::TestWithParam<BadUuid> {};

TEST_P(UuidParseError, NamesTheFault) {
  auto parsed = Uuid::parse(GetParam().text);
  ASSERT_FALSE(parsed) << GetParam().text;
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// Positions count from 0 and include hyphens, but leave out the braces or urn:uuid: around a text
// of full length; the short {g23456789} is counted with its brace, hence 1. Groups are numbered
// from 0 as well, so group 1 is the second.
INSTANTIATE_TEST_SUITE_P(
    Texts, UuidParseError,
    ::testing::Values(
        BadUuid{"", "invalid length: found 0"}, BadUuid{std::string(46, 'a'), "invalid length: found 46"},
        BadUuid{std::string(33, 'a'), "invalid length: found 33"},
        BadUuid{std::string(36, 'a'), "invalid group count: expected 5, found 1"},
        BadUuid{"67e55044-g0b1-426f-9247-bb680e5fe0c8", "invalid character: found `g` at 9"},
        BadUuid{"67e55044-1g0b1-426f-9247-bb680e5fe0c8", "invalid character: found `g` at 10"},
        BadUuid{"{g7e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `g` at 0"},
        BadUuid{"{g23456789}", "invalid character: found `g` at 1"},
        BadUuid{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx", "invalid character: found `x` at 35"},
        BadUuid{"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", "invalid character: found `\xc3\xa9` at 35"},
        BadUuid{" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 0"},
        BadUuid{"67e55044-10b1a-426-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 5"},
        BadUuid{"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
        BadUuid{"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        BadUuid{"EntryId(67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character: found `n` at 1"}),
    korvo_testing::label_by(&BadUuid::error));

}  // namespace
}  // namespace platform
