/*
 * Guards a task count with a mutex and wakes waiters when a change lands on zero.
 */
#include "agent/pkg/runtime/wait_group.h"

#include <cstdlib>

namespace agent::runtime {

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more Done than Add is a programming fault
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

// The predicate is checked before sleeping, so a zero count gives true even with a zero time-out.
bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return count_ == 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace agent::runtime
