/*
 * Tries for a guarded value while another thread is inside it, then once it is free. One promise
 * tells that the lock is held and the other ends the hold, so no sleep decides the outcome.
 */
#include "platform/guarded.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

TEST(Guarded, TryWithRunsOnlyWhenTheLockIsFree) {
  platform::Guarded<int> value(1);
  std::promise<void> inside;
  std::promise<void> leave;
  std::thread holder([&] {
    value.with([&](int& v) {
      v = 2;
      inside.set_value();
      leave.get_future().wait();
    });
  });
  inside.get_future().wait();
  bool ran = false;
  EXPECT_FALSE(value.try_with([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);
  leave.set_value();
  holder.join();
  int seen = 0;
  EXPECT_TRUE(value.try_with([&](int& v) { seen = v; }));
  EXPECT_EQ(seen, 2);
}

}  // namespace
