#pragma once
// Cached pool of worker threads for asynchronous deliveries: a task goes to an idle worker when
// there is one, otherwise a new worker starts, so a handler that blocks for minutes never holds
// up the others. Idle workers retire after a while. Beyond the worker limit tasks wait in a queue
// (a guard against thousands of threads on a small device, not a normal operating state).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace agent::bus {

class WorkerPool {
 public:
  struct Options {
    size_t maxWorkers = 256;
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
    // Handlers are small; a 32-bit device cannot afford 8 MiB of address space per thread.
    size_t stackSize = 256 * 1024;
    // How long destruction waits for busy workers; those still running then finish on their own.
    std::chrono::nanoseconds stopWait = std::chrono::seconds(10);
  };

  WorkerPool();
  explicit WorkerPool(Options opts);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Retires idle workers and waits (at most stopWait) for busy ones to finish their task.
  ~WorkerPool();

  // Runs task on a worker; the task must not throw (callers guard it).
  void Submit(std::function<void()> task);

  size_t Workers() const;      // live workers
  size_t IdleWorkers() const;  // of which idle
  size_t PeakWorkers() const;  // largest number alive at once
  size_t StartedWorkers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent::bus
