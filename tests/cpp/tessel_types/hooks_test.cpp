#include "tessel_types/hooks.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessel_types {
namespace {

TEST(HookWaitScope, GivesItsTokenToItsOwnThreadWhileItLasts) {
  // Outside every scope: a token nobody can cancel for the caller.
  EXPECT_FALSE(hook_wait_token().same_as(hook_wait_token()));
  platform::CancellationToken outer_token;
  platform::CancellationToken inner_token;
  {
    const HookWaitScope outer(outer_token);
    EXPECT_TRUE(hook_wait_token().same_as(outer_token));
    {
      const HookWaitScope inner(inner_token);
      EXPECT_TRUE(hook_wait_token().same_as(inner_token));
      // Another thread has none of this thread's scopes.
      bool elsewhere = true;
      std::thread([&] { elsewhere = hook_wait_token().same_as(inner_token) || hook_wait_token().same_as(outer_token); })
          .join();
      EXPECT_FALSE(elsewhere);
    }
    EXPECT_TRUE(hook_wait_token().same_as(outer_token));
  }
  EXPECT_FALSE(hook_wait_token().same_as(outer_token));
}

}  // namespace
}  // namespace tessel_types
