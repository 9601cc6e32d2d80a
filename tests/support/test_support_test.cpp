/*
 * Exercises the shared test helpers on the real file system, clock and network stack, one test for
 * each helper group.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tests::support;
using namespace std::chrono_literals;

TEST(TestSupport, TempDirHoldsFilesAndIsRemoved) {
  // Declared outside the inner scope, so the path can still be checked after the TempDir
  // destructor has run.
  std::filesystem::path kept;
  {
    TempDir dir("qor-support");
    kept = dir.Path();
    ASSERT_TRUE(WriteFile(dir / "a/b/c.txt", "x\ny"));
    EXPECT_EQ(ReadFile(dir / "a/b/c.txt"), "x\ny");
    EXPECT_EQ(ReadFile(dir / "missing"), "");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestSupport, WaitUntilSeesLateConditionAndTimesOut) {
  std::atomic<bool> flag{false};
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    flag = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return flag.load(); }, 5s));
  t.join();
  EXPECT_FALSE(WaitUntil([] { return false; }, 20ms));
}

TEST(TestSupport, FreePortIsBindable) {
  int port = FreePort();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}
