// Request/response round trip over the bus against a responder shaped like the data service
// (asynchronous subscriber that answers with a Param), compared with the floor: a bare
// thread-to-thread round trip through a mutex and condition variable.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/topics.h"

using namespace agent;
using namespace agent::bus;
using Clock = std::chrono::steady_clock;

namespace {

double p50Micros(std::vector<Clock::duration>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return std::chrono::duration<double, std::micro>(*mid).count();
}

// One request and one answer between two threads: the least any in-process call can cost.
class PingPong {
 public:
  PingPong() : peer_([this] { serve(); }) {}
  ~PingPong() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    peer_.join();
  }
  void RoundTrip() {
    std::unique_lock lk(mu_);
    ++asked_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return answered_ == asked_; });
  }

 private:
  void serve() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || asked_ != answered_; });
      if (stop_) return;
      answered_ = asked_;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t asked_ = 0, answered_ = 0;
  bool stop_ = false;
  std::thread peer_;
};

void BM_Handoff(benchmark::State& state) {
  PingPong pp;
  std::vector<Clock::duration> s;
  s.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = Clock::now();
    pp.RoundTrip();
    s.push_back(Clock::now() - t0);
  }
  state.counters["p50_us"] = p50Micros(s);
  state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handoff)->UseRealTime();

struct BusFixture {
  logger::LoggerPtr log = logger::Logger::New({logger::Logger::WithSink(logger::DiscardSink())});
  EventBus bus{log};
  BusFixture() {
    // Like the data service's parameter read: look the key up and publish the answer.
    Subscribe(bus, kAppAppParamRequest, [this](Param p) {
      Publish(bus, kAppAppParamResponse, Param{std::move(p.Key), "stored-value"});
    });
  }
};

BusFixture& sharedBus() {
  static BusFixture* f = new BusFixture();  // lives for the process, like the agent's bus
  return *f;
}

void BM_CallWithResponse(benchmark::State& state) {
  auto& f = sharedBus();
  std::vector<Clock::duration> s;
  s.reserve(1 << 16);
  const std::string key = "key" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = CallWithResponse(
        f.bus, kAppAppParamRequest, kAppAppParamResponse, [&](const std::string&) { return Param{key, {}}; },
        std::chrono::seconds(3));
    s.push_back(Clock::now() - t0);
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  state.counters["p50_us"] = benchmark::Counter(p50Micros(s), benchmark::Counter::kAvgThreads);
  state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallWithResponse)->UseRealTime();
BENCHMARK(BM_CallWithResponse)->Threads(8)->UseRealTime();

// Call and bare handoff measured alternately, so both see the same machine load; the time per
// iteration covers both, the ratio of their medians is the figure to watch.
void BM_CallVsHandoff(benchmark::State& state) {
  auto& f = sharedBus();
  PingPong pp;
  std::vector<Clock::duration> calls, handoffs;
  calls.reserve(1 << 16);
  handoffs.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = CallWithResponse(
        f.bus, kAppAppParamRequest, kAppAppParamResponse, [](const std::string&) { return Param{"k", {}}; },
        std::chrono::seconds(3));
    auto t1 = Clock::now();
    pp.RoundTrip();
    auto t2 = Clock::now();
    calls.push_back(t1 - t0);
    handoffs.push_back(t2 - t1);
    if (!r) state.SkipWithError(r.error().what());
  }
  double call = p50Micros(calls), floor = p50Micros(handoffs);
  state.counters["call_p50_us"] = call;
  state.counters["handoff_p50_us"] = floor;
  state.counters["ratio"] = floor > 0 ? call / floor : 0;
}
BENCHMARK(BM_CallVsHandoff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
