// Round trips of a parameter and a session request through the bus to the data service and a real LMDB store,
// against the floor of a bare thread-to-thread hand-off and back through a condition variable.
//
//   build/bin/data_service_bench
//
// Counters: p50_us is the median round trip seen by one caller (averaged over the callers);
// items_per_second the calls completed by all callers together.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/storage/bolt_storage.h"
#include "tests/support/test_support.h"

namespace {

using namespace agent;
using Clock = std::chrono::steady_clock;

struct Env {
  tests::support::TempDir tmp{"qor-data-service-bench"};
  std::string dir = tmp.Str();
  logger::LoggerPtr log;
  config::IConfigPtr cnf;
  storage::StoragePtr st;
  std::shared_ptr<bus::EventBus> eb;
  std::unique_ptr<app::DataService> ds;
};
Env* env = nullptr;
constexpr const char* kSID = "3f6c2a1e-8d4b-4b7a-9a51-0c2d7e9f1b23";

bool setUp() {
  env = new Env;
  env->log = logger::Logger::New({logger::Logger::WithLevel(3), logger::Logger::WithDisablePrint(true)});
  env->cnf = config::NewConfig(nullptr, env->dir + "/config.yml");
  auto st = storage::NewBoltStorage(env->dir + "/storage.db", {app::kBucketSessions, app::kBucketTasks});
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    return false;
  }
  env->st = *st;
  env->st->SetSecretKey("bench-secret");
  env->eb = std::make_shared<bus::EventBus>(env->log);
  env->ds = std::make_unique<app::DataService>(env->cnf, env->st, env->eb, env->log);
  env->ds->subscribe();
  bus::Publish(*env->eb, bus::kAnyAppParamWrite, bus::Param{"access_token", "eyJhbGciOiJIUzI1NiJ9.payload.signature"});
  if (!env->st->Put({app::kBucketSessions, kSID}, bus::Session{kSID, "app-0001", "pos-terminal", "1.4.2"},
                    std::chrono::minutes(30), false)) {
    std::fprintf(stderr, "store: session not written\n");
    return false;
  }
  return true;
}

void tearDown() {
  env->ds.reset();
  env->eb.reset();
  (void)env->st->Close();
  delete env;
}

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void reportLatency(benchmark::State& state, std::vector<double>& latencies) {
  state.counters["p50_us"] = benchmark::Counter(median(latencies), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

// Times each call of one request and its answer; a call that fails ends the run.
template <class Req, class Resp, class MakeRequest, class Check>
void roundTrips(benchmark::State& state, const bus::Topic<Req>& request, const bus::Topic<Resp>& response,
                MakeRequest make, Check check) {
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto got = bus::CallWithResponse(*env->eb, request, response, make, std::chrono::seconds(3));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      break;
    }
    if (!check(*got)) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  reportLatency(state, latencies);
}

void BM_ParamRequestRoundTrip(benchmark::State& state) {
  roundTrips(
      state, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [](const std::string&) { return bus::Param{.Key = "access_token"}; },
      [](const bus::Param& p) { return p.Value.is_string(); });
}
BENCHMARK(BM_ParamRequestRoundTrip)->UseRealTime()->Threads(1)->Threads(8);

// The session check of every business-application call: a plain record read from the store.
void BM_SessionRequestRoundTrip(benchmark::State& state) {
  roundTrips(
      state, bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
      [](const std::string&) { return bus::IDRequest{.ID = kSID}; },
      [](const bus::Session& s) { return s.SID == kSID; });
}
BENCHMARK(BM_SessionRequestRoundTrip)->UseRealTime()->Threads(1)->Threads(8);

// The floor: a request handed to a waiting thread and its answer handed back, nothing else.
void BM_BareHandoffRoundTrip(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  bool request = false, answer = false, stop = false;
  std::thread responder([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return request || stop; });
      if (stop) return;
      request = false;
      answer = true;
      cv.notify_all();
    }
  });
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      std::unique_lock lk(mu);
      request = true;
      cv.notify_all();
      cv.wait(lk, [&] { return answer; });
      answer = false;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  }
  responder.join();
  reportLatency(state, latencies);
}
BENCHMARK(BM_BareHandoffRoundTrip)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tearDown();
  return 0;
}
