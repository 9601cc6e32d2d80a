#pragma once
// One seam for time and randomness. Components take a TimeSource and a RandomSource in their
// Options (defaults: the system ones), so decisions that depend on time or chance can be driven
// by tests. Long waits still run on real time (Context, Chan); only "what time is it" and "which
// random delay" go through here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/pkg/runtime/context.h"

namespace agent::runtime {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Wall clock: stamps, expiry instants, RFC 3339 texts.
  virtual WallTime Wall() const = 0;
  // Monotonic clock: ages, intervals, deadlines.
  virtual MonoTime Mono() const = 0;
};

// The process-wide system clocks.
std::shared_ptr<const TimeSource> SystemTime();

// A clock that moves only when told; both readings move together. Safe for concurrent use.
class ManualTime final : public TimeSource {
 public:
  explicit ManualTime(WallTime wall = WallTime(std::chrono::seconds(1700000000)),
                      MonoTime mono = MonoTime(std::chrono::hours(1)));
  WallTime Wall() const override;
  MonoTime Mono() const override;
  void Advance(Duration d);
  void SetWall(WallTime t);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform in [0, n); 0 when n <= 0.
  virtual int64_t Below(int64_t n) = 0;
  // Uniform in [0, 1).
  virtual double Unit() = 0;
};

// The process-wide generator (seeded from the system, safe for concurrent use). Not for secrets:
// those come from OpenSSL's RAND_bytes.
std::shared_ptr<RandomSource> SystemRandom();

// Replays a fixed list of fractions of the range (cycling), for tests that want a known draw.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::vector<double> fractions);
  int64_t Below(int64_t n) override;
  double Unit() override;

 private:
  std::mutex mu_;
  std::vector<double> fractions_;
  size_t next_ = 0;
};

}  // namespace agent::runtime
