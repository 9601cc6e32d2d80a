/*
 * Checks the delay ranges by sampling and, with a fixed source, by exact values. It then checks
 * how the wait, and the action behind it, react to a context that has ended, expires midway or
 * stays open. The sampled cases compare ranges only, so they need no seed.
 */
#include "agent/pkg/helpers/queue/jitter.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent::helpers::queue {
namespace {

using namespace std::chrono_literals;

struct Range {
  Duration lo, hi;
};

// Many draws stay inside [lo, hi) and reach both ends of the range.
void expectDraws(const std::function<Duration()>& draw, Range want, const std::string& name) {
  // Start at the opposite extremes, so the first draw replaces both.
  Duration min = Duration::max(), max = Duration::min();
  for (int i = 0; i < 2000; ++i) {
    Duration d = draw();
    ASSERT_GE(d, want.lo) << name;
    ASSERT_LT(d, want.hi) << name;
    min = std::min(min, d);
    max = std::max(max, d);
  }
  // A uniform draw misses a given quarter 2000 times in a row with probability 0.75^2000, so a
  // failure here points to a wrong range, such as [0, 5 s) where [0, 10 s) is wanted.
  const Duration quarter = (want.hi - want.lo) / 4;
  EXPECT_LT(min, want.lo + quarter) << name;
  EXPECT_GT(max, want.hi - quarter) << name;
}

TEST(JitterDuration, Bounds) {
  expectDraws([] { return JitterDuration(); }, {0s, 10s}, "none");
  expectDraws([] { return JitterDuration(5s); }, {0s, 5s}, "upper only");
  expectDraws([] { return JitterDuration(5s, 5s); }, {5s, 15s}, "equal bounds");
  expectDraws([] { return JitterDuration(8s, 2s); }, {2s, 8s}, "out of order");
  expectDraws([] { return JitterDuration(2s, 8s); }, {2s, 8s}, "in order");
  expectDraws([] { return JitterDuration(-1s); }, {0s, 10s}, "negative upper");
  expectDraws([] { return JitterDuration(-2s, 3s); }, {0s, 3s}, "negative lower");
  // The zero upper bound becomes 10 s before the two are compared, so 5 s stays the lower end.
  expectDraws([] { return JitterDuration(5s, 0s); }, {5s, 10s}, "zero upper");
  // Here the 10 s default falls below 12 s, and the swap makes it the lower end.
  expectDraws([] { return JitterDuration(12s, 0s); }, {10s, 12s}, "zero upper below lower");
  expectDraws([] { return JitterDuration(1s, 2s, 3s); }, {0s, 10s}, "three bounds");
  expectDraws([] { return JitterDuration(3ms); }, {0ms, 3ms}, "milliseconds");
}

TEST(JitterDuration, ConcurrentDraws) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        Duration d = JitterDuration(1s, 2s);
        if (d < 1s || d >= 2s) ADD_FAILURE() << d.count();
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(JitterDuration, DrawsFromTheGivenSource) {
  // The values are fractions of the range, used in call order: 0.5 of the 6 s between 2 s and 8 s
  // gives 2 s + 3 s = 5 s, and 0.25 of 10 s gives 2.5 s.
  runtime::FixedRandom rnd({0.0, 0.5, 0.25});
  EXPECT_EQ(JitterDuration(rnd, 2s, 8s), 2s);
  EXPECT_EQ(JitterDuration(rnd, 8s, 2s), 5s);
  EXPECT_EQ(JitterDuration(rnd), 2500ms) << "no bounds: [0, 10 s) from the source as well";
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  EXPECT_TRUE(JitterLock(ctx, rnd, 1ms, 2ms));
  cancel();
}

TEST(JitterLock, EndsWithTheContext) {
  auto [canceled, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  // Already ended: returns at once instead of sleeping for up to an hour.
  auto st = JitterLock(canceled, 1h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");

  // Ends during the wait: a stop does not wait the delay out.
  auto [shortCtx, stop] = runtime::Context::WithTimeout(runtime::Context::Background(), 20ms);
  auto start = runtime::Clock::now();
  st = JitterLock(shortCtx, 2s, 3s);
  // The limit is below the shortest possible delay of 2 s, so meeting it shows that the 20 ms
  // deadline cut the sleep short.
  EXPECT_LT(runtime::Clock::now() - start, 1500ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  stop();

  EXPECT_TRUE(JitterLock(runtime::Context::Background(), 1ms, 2ms));
}

TEST(Jitter, RunsTheActionOnlyAfterASuccessfulWait) {
  int calls = 0;
  // Fails on purpose: its error text shows that Jitter hands back the action's own result.
  auto action = [&]() -> runtime::Status {
    ++calls;
    return runtime::Fail("action failed");
  };
  auto st = Jitter(runtime::Context::Background(), action, 1ms, 2ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "action failed");
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  st = Jitter(ctx, action, 1ms, 2ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  // Still 1 from the first call, because the ended context returned before the action could run.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace agent::helpers::queue
