#pragma once

#include <condition_variable>
#include <mutex>

#include "agent/pkg/runtime/context.h"

namespace agent::runtime {

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // False when the time-out passed first.
  bool WaitFor(Duration timeout);
  int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace agent::runtime
