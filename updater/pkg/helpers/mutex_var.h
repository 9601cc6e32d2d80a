/*
 * Shares one T between threads: readers copy it out under a shared lock, a writer replaces it
 * whole; Get then Set is not one atomic step.
 */
#pragma once
// One value guarded by a reader/writer lock.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace updater::helpers {

template <class T>
class MutexVar {
 public:
  MutexVar() = default;
  explicit MutexVar(T v) : value_(std::move(v)) {}

  T Get() const {
    std::shared_lock lk(mu_);
    return value_;
  }
  void Set(T v) {
    std::unique_lock lk(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace updater::helpers
