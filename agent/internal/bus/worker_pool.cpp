#include "agent/internal/bus/worker_pool.h"

#include "agent/pkg/runtime/error.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace agent::bus {

namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code uses several times the stack of a normal build.
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif
}  // namespace

// One idle worker waiting for its next task. Workers park in a stack so the most recently used
// (warm) one is reused first and the others can reach their idle time-out and retire.
struct Slot {
  std::condition_variable cv;
  std::function<void()> task;
  bool stop = false;
};

struct WorkerPool::State {
  Options opts;
  mutable std::mutex mu;
  std::condition_variable allDone;
  std::vector<Slot*> idle;
  std::deque<std::function<void()>> backlog;  // only when maxWorkers are busy
  size_t live = 0;
  size_t peak = 0;
  size_t started = 0;
  bool stopping = false;
};

namespace {

struct StartArg {
  std::shared_ptr<WorkerPool::State> st;
  std::function<void()> first;
};

void workerLoop(const std::shared_ptr<WorkerPool::State>& st, std::function<void()> task) {
  Slot slot;
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock lk(st->mu);
    if (!st->backlog.empty()) {
      task = std::move(st->backlog.front());
      st->backlog.pop_front();
      continue;
    }
    if (st->stopping) break;
    st->idle.push_back(&slot);
    auto until = std::chrono::steady_clock::now() + st->opts.idleTimeout;
    while (!slot.task && !slot.stop) {
      if (slot.cv.wait_until(lk, until) == std::cv_status::timeout) break;
    }
    if (slot.task) {
      task = std::move(slot.task);
      slot.task = nullptr;
      continue;
    }
    // Timed out or stopped: leave the idle stack unless Submit/stop already took us off it.
    auto it = std::find(st->idle.begin(), st->idle.end(), &slot);
    if (it != st->idle.end()) st->idle.erase(it);
    break;
  }
  // The caller decrements live under the lock after the slot is gone.
}

void* threadMain(void* p) {
  std::unique_ptr<StartArg> arg(static_cast<StartArg*>(p));
  auto st = arg->st;
  workerLoop(st, std::move(arg->first));
  arg.reset();
  std::lock_guard lk(st->mu);
  --st->live;
  if (st->live == 0) st->allDone.notify_all();
  return nullptr;
}

// Starts a detached worker; the pthread error code when the system refuses a thread.
int startWorker(const std::shared_ptr<WorkerPool::State>& st, std::function<void()>& task) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t stack = std::max<size_t>(st->opts.stackSize * kStackFactor, 64 * 1024);
  pthread_attr_setstacksize(&attr, stack);
  auto* arg = new StartArg{st, std::move(task)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, &threadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    task = std::move(arg->first);
    delete arg;
  }
  return rc;
}

}  // namespace

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options opts) : state_(std::make_shared<State>()) {
  if (opts.maxWorkers == 0) opts.maxWorkers = 1;
  state_->opts = opts;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lk(state_->mu);
  state_->stopping = true;
  for (Slot* s : state_->idle) {
    s->stop = true;
    s->cv.notify_one();
  }
  state_->idle.clear();
  // Workers keep the state alive themselves; waiting only keeps tests and orderly exits tidy.
  state_->allDone.wait_for(lk, state_->opts.stopWait, [&] { return state_->live == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
  auto& st = *state_;
  std::unique_lock lk(st.mu);
  if (!st.idle.empty()) {
    Slot* s = st.idle.back();
    st.idle.pop_back();
    s->task = std::move(task);
    s->cv.notify_one();
    return;
  }
  if (st.live >= st.opts.maxWorkers) {
    st.backlog.push_back(std::move(task));
    return;
  }
  ++st.live;
  ++st.started;
  st.peak = std::max(st.peak, st.live);
  lk.unlock();
  int rc = startWorker(state_, task);
  if (rc == 0) return;
  lk.lock();
  --st.live;
  --st.started;
  if (st.live > 0) {
    st.backlog.push_back(std::move(task));
    return;
  }
  lk.unlock();
  // No worker at all and none can be started: run here rather than lose the delivery.
  std::fprintf(stderr, "bus: cannot start a worker thread: %s\n", agent::runtime::StrError(rc).c_str());
  task();
}

size_t WorkerPool::Workers() const {
  std::lock_guard lk(state_->mu);
  return state_->live;
}
size_t WorkerPool::IdleWorkers() const {
  std::lock_guard lk(state_->mu);
  return state_->idle.size();
}
size_t WorkerPool::PeakWorkers() const {
  std::lock_guard lk(state_->mu);
  return state_->peak;
}
size_t WorkerPool::StartedWorkers() const {
  std::lock_guard lk(state_->mu);
  return state_->started;
}

}  // namespace agent::bus
