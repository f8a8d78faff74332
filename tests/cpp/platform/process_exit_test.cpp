// What threads of ours still use while the process exits. The runtime's threads are not joined at
// exit, nor are a host's threads inside a call: exit()'s handlers and the destructors of statics
// must leave them nothing freed. A plain build may crash, fail a digest (which panics) or read a
// wrong record; the sanitizer builds see any use of freed memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/http.hpp"
#include "platform/json/json.hpp"
#include "platform/sha256.hpp"

namespace platform {
namespace {

struct Turn {
  std::string role;
  std::optional<std::string> text;
  std::uint32_t tokens = 0;
};
inline auto json_record(json::Tag<Turn>) {
  return json::record<Turn>("Turn", json::field("role", &Turn::role), json::field("text", &Turn::text),
                            json::field("tokens", &Turn::tokens).alias("token_count"));
}

// The child's wait status; nullopt when it has not ended within ten seconds (it is killed).
std::optional<int> wait_for_child(pid_t child) {
  int status = 0;
  for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited == 1000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

bool exited_cleanly(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

// Forks children that each run `work` over and over on a thread of their own and exit from the main
// thread while it does. `work` returns false on a wrong result, which the child reports.
void exit_while_working(const std::function<bool()>& work) {
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!work()) ::_exit(3);
      std::thread([&work] {
        for (;;) {
          if (!work()) ::_exit(3);
        }
      }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 3));
      std::exit(0);
    }
    const auto status = wait_for_child(child);
    EXPECT_TRUE(exited_cleanly(status)) << "round " << round << ": " << (status ? "status " + std::to_string(*status) : "hung");
  }
}

TEST(ProcessExit, RecordsAreReadAndWrittenWhileTheProcessExits) {
  exit_while_working([] {
    auto turn = json::from_text<Turn>(R"({"token_count":7,"role":"assistant","text":"hi"})");
    return turn && turn->role == "assistant" && turn->text == "hi" && turn->tokens == 7 &&
           json::to_text(*turn) == R"({"role":"assistant","text":"hi","tokens":7})";
  });
}

TEST(ProcessExit, DigestsAreMadeWhileTheProcessExits) {
  exit_while_working([] {
    return to_hex(sha256("abc")) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  });
}

// A client that exit() itself destroys (a static made before any client) is closed by the thread
// running exit, which must not be held back as other threads are once exit has begun.
TEST(ProcessExit, AClientThatExitDestroysClosesWithoutWaiting) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static std::optional<http::Client> client;
    client.emplace(*http::Client::create());
    std::exit(0);
  }
  const auto status = wait_for_child(child);
  ASSERT_TRUE(status) << "the child hung in exit";
  EXPECT_TRUE(exited_cleanly(status)) << "status " << *status;
}

}  // namespace
}  // namespace platform
