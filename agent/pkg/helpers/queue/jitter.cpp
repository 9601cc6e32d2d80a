/*
 * Turns zero, one or two bounds into a lower end and a width, draws one delay from the random
 * source and, in the locking form, sleeps it under the context.
 */
#include "agent/pkg/helpers/queue/jitter.h"

#include <utility>

namespace agent::helpers::queue {

namespace {
constexpr Duration kDefaultRange = std::chrono::seconds(10);

}  // namespace

Duration JitterDurationOf(std::span<const Duration> bounds, runtime::RandomSource& rnd) {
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
  // The swap rules out a negative width, so only equal bounds land here: (5 s, 5 s) becomes 5 s
  // plus a draw below 10 s.
  if (range == Duration::zero()) range = kDefaultRange;
  return lower + Duration(rnd.Below(range.count()));
}

runtime::Status JitterLockOf(const runtime::Context& ctx, std::span<const Duration> bounds, runtime::RandomSource& rnd) {
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  if (auto st = ctx.Sleep(JitterDurationOf(bounds, rnd)); !st) return st;
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  return runtime::Ok();
}

}  // namespace agent::helpers::queue
