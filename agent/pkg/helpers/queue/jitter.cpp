#include "agent/pkg/helpers/queue/jitter.h"

#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace agent::helpers::queue {

namespace {
constexpr Duration kDefaultRange = std::chrono::seconds(10);

int64_t randomBelow(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lk(mu);
  return dist(gen);
}
}  // namespace

namespace {
template <class Below>
Duration jitterOf(std::span<const Duration> bounds, Below below) {
  Duration lower{0}, upper{0};
  if (bounds.size() == 1) {
    upper = bounds[0];
  } else if (bounds.size() == 2) {
    lower = bounds[0];
    upper = bounds[1];
  }
  if (upper <= Duration::zero()) upper = kDefaultRange;
  if (lower < Duration::zero()) lower = Duration::zero();
  if (lower > upper) std::swap(lower, upper);
  Duration range = upper - lower;
  if (range == Duration::zero()) range = kDefaultRange;
  return lower + Duration(below(range.count()));
}
}  // namespace

Duration JitterDurationOf(std::span<const Duration> bounds) { return jitterOf(bounds, randomBelow); }

Duration JitterDurationOf(std::span<const Duration> bounds, runtime::RandomSource& random) {
  return jitterOf(bounds, [&random](int64_t n) { return random.Below(n); });
}

runtime::Status JitterLockOf(const runtime::Context& ctx, std::span<const Duration> bounds) {
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  std::this_thread::sleep_for(JitterDurationOf(bounds));
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  return runtime::Ok();
}

}  // namespace agent::helpers::queue
