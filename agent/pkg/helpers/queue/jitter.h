#pragma once
// Random start delays, so that many devices do not hit the platform at the same moment.

#include <concepts>
#include <functional>
#include <span>

#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::helpers::queue {

using runtime::Duration;

// The delay for a list of bounds: none -> [0, 10 s); (upper) -> [0, upper); (lower, upper) ->
// [lower, upper), the two swapped when out of order. An upper bound <= 0 counts as 10 s, a
// negative lower bound as 0, equal bounds give a range of 10 s, a longer list counts as none.
// Drawn from `rnd`; by default the process-wide generator, which is safe for concurrent use.
Duration JitterDurationOf(std::span<const Duration> bounds, runtime::RandomSource& rnd = *runtime::SystemRandom());

template <class... D>
  requires(std::convertible_to<D, Duration> && ...)
Duration JitterDuration(D... bounds) {
  const Duration list[] = {Duration(bounds)..., Duration::zero()};
  return JitterDurationOf(std::span<const Duration>(list, sizeof...(D)));
}
// The same, drawn from the given source (tests pass a fixed one).
template <class... D>
  requires(std::convertible_to<D, Duration> && ...)
Duration JitterDuration(runtime::RandomSource& rnd, D... bounds) {
  const Duration list[] = {Duration(bounds)..., Duration::zero()};
  return JitterDurationOf(std::span<const Duration>(list, sizeof...(D)), rnd);
}

// Waits for JitterDuration(bounds...) unless the context ends first. The context's error is
// returned when it has ended before, during or at the end of the wait.
runtime::Status JitterLockOf(const runtime::Context& ctx, std::span<const Duration> bounds,
                             runtime::RandomSource& rnd = *runtime::SystemRandom());

template <class... D>
  requires(std::convertible_to<D, Duration> && ...)
runtime::Status JitterLock(const runtime::Context& ctx, D... bounds) {
  const Duration list[] = {Duration(bounds)..., Duration::zero()};
  return JitterLockOf(ctx, std::span<const Duration>(list, sizeof...(D)));
}
template <class... D>
  requires(std::convertible_to<D, Duration> && ...)
runtime::Status JitterLock(const runtime::Context& ctx, runtime::RandomSource& rnd, D... bounds) {
  const Duration list[] = {Duration(bounds)..., Duration::zero()};
  return JitterLockOf(ctx, std::span<const Duration>(list, sizeof...(D)), rnd);
}

// JitterLock, then the action when the wait succeeded; the action's result is returned.
template <class... D>
  requires(std::convertible_to<D, Duration> && ...)
runtime::Status Jitter(const runtime::Context& ctx, const std::function<runtime::Status()>& action, D... bounds) {
  if (auto st = JitterLock(ctx, bounds...); !st) return st;
  return action();
}

}  // namespace agent::helpers::queue
