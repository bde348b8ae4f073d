/*
 * Checks both ways a thread can end, and the exit of the process when fatal runs on the main
 * thread.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include "base/fatal.h"

namespace base {
namespace {

TEST(Thread, FatalEndsOnlyItsThread) {
  bool after_fatal = false;
  auto thread = spawn("fatal test", 8 << 20, [&] {
    fatal("the test");
    after_fatal = true;
  });
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(thread->join());
  EXPECT_FALSE(after_fatal);
}

TEST(Thread, ReturningBodyJoinsTrue) {
  int value = 0;
  auto thread = spawn("plain", 0, [&] { value = 7; });
  ASSERT_TRUE(thread.has_value());
  EXPECT_TRUE(thread->join());
  EXPECT_EQ(value, 7);
}

// The call runs in a child process, so the exit leaves the test program running.
TEST(FatalDeathTest, MainThreadExitsWith101) {
  EXPECT_EXIT(fatal("the status"), testing::ExitedWithCode(101), "expected the status");
}

}  // namespace
}  // namespace base
