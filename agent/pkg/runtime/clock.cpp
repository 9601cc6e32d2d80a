/*
 * Supplies time and chance in two forms: process-wide objects over the system clocks and a seeded
 * generator, and hand-driven ones whose readings and draws are known beforehand. The system
 * objects are created on first use and shared by later callers. The generators and the manual
 * clock guard their changing state with a mutex.
 */
#include "agent/pkg/runtime/clock.h"

#include <algorithm>
#include <random>

namespace agent::runtime {

namespace {

class systemTime final : public TimeSource {
 public:
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
};

class systemRandom final : public RandomSource {
 public:
  int64_t Below(int64_t n) override {
    // The distribution needs a lower bound no greater than its upper one, so n - 1 must not fall
    // below 0.
    if (n <= 0) return 0;
    std::lock_guard lk(mu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(gen_);
  }
  double Unit() override {
    std::lock_guard lk(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_{std::random_device{}()};
};

}  // namespace

std::shared_ptr<const TimeSource> SystemTime() {
  static const auto instance = std::make_shared<const systemTime>();
  return instance;
}

ManualTime::ManualTime(WallTime wall, MonoTime mono) : wall_(wall), mono_(mono) {}

WallTime ManualTime::Wall() const {
  std::lock_guard lk(mu_);
  return wall_;
}

MonoTime ManualTime::Mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}

void ManualTime::Advance(Duration d) {
  std::lock_guard lk(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += d;
}

void ManualTime::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

std::shared_ptr<RandomSource> SystemRandom() {
  static const auto instance = std::make_shared<systemRandom>();
  return instance;
}

FixedRandom::FixedRandom(std::vector<double> fractions) : fractions_(std::move(fractions)) {
  // Unit indexes the list and takes a remainder by its size, so the list must hold at least one
  // entry.
  if (fractions_.empty()) fractions_.push_back(0.0);
  for (auto& f : fractions_) f = std::clamp(f, 0.0, 0.999999999);
}

double FixedRandom::Unit() {
  std::lock_guard lk(mu_);
  double f = fractions_[next_];
  next_ = (next_ + 1) % fractions_.size();
  return f;
}

int64_t FixedRandom::Below(int64_t n) {
  if (n <= 0) return 0;
  // Unit locks mu_, which is not recursive, so no lock is taken here. A fraction of 0.5 with n =
  // 10 gives 5.
  auto v = static_cast<int64_t>(Unit() * static_cast<double>(n));
  return std::clamp<int64_t>(v, 0, n - 1);
}

}  // namespace agent::runtime
