// Put and Get of small values, plain and encrypted. Each Put is one durable commit.
//
//   build/bin/storage_bench --benchmark_filter=Get
//
// Counters: p50_us / p99_us are the per-call latencies seen by one caller (averaged over the
// callers); items_per_second counts the calls of all callers together. BM_Get/value:0 reads a
// session-sized record (the session check of every business-application call), value:1 a short
// JSON string (an index entry); keep:0 turns off the reuse of plain reads.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/storage/bolt_storage.h"
#include "tests/support/test_support.h"

namespace {

using agent::storage::IStorage;
using agent::storage::NewBoltStorage;
using agent::storage::StoragePtr;
using agent::storage::TTL;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 1000;

struct TempStore {
  explicit TempStore(bool keepReads = true) {
    agent::storage::BoltOptions opts;
    opts.keepReads = keepReads;
    auto opened = NewBoltStorage(dir + "/storage.db", {"sessions", "tasks"}, nullptr, opts);
    if (!opened) throw std::runtime_error(opened.error().Text());
    st = *opened;
    st->SetSecretKey("pine_jar");
    for (int i = 0; i < kKeys; ++i) keys.push_back(fmt::format("k{}", i));
  }
  ~TempStore() { (void)st->Close(); }
  tests::support::TempDir tmp{"storage_bench"};
  std::string dir = tmp.Str();
  StoragePtr st;
  std::vector<std::string> keys;
};

const nlohmann::json& record() {
  static const nlohmann::json r = {{"SID", "3f6c2a1e-8d4b-4b7a-9a51-0c2d7e9f1b23"},
                                   {"ID", "app-0001"},
                                   {"AppName", "pos-terminal"},
                                   {"Version", "1.4.2"}};
  return r;
}

nlohmann::json value(int64_t kind) { return kind == 0 ? record() : nlohmann::json("app-0001"); }

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(v.size() - 1) * p);
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

void reportLatency(benchmark::State& state, std::vector<double>& us) {
  state.counters["p50_us"] = benchmark::Counter(percentile(us, 0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(us, 0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void BM_Put(benchmark::State& state) {
  const bool encrypt = state.range(0) != 0;
  TempStore ts;
  std::vector<double> us;
  int64_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto st = ts.st->Put({"sessions", ts.keys[static_cast<size_t>(i++ % kKeys)]}, record(),
                         TTL(std::chrono::seconds(1800)), encrypt);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!st) state.SkipWithError(st.error().what());
  }
  reportLatency(state, us);
}

// Shared by the threads of one run.
TempStore* shared = nullptr;

void BM_Get(benchmark::State& state) {
  const int64_t kind = state.range(0);
  const bool decrypt = state.range(1) != 0;
  if (state.thread_index() == 0) {
    shared = new TempStore(state.range(2) != 0);
    for (const auto& k : shared->keys) {
      if (!shared->st->Put({"sessions", k}, value(kind), TTL(std::chrono::seconds(1800)), decrypt)) {
        state.SkipWithError("put failed");
      }
    }
  }
  std::vector<double> us;
  us.reserve(1 << 20);
  auto i = static_cast<size_t>(state.thread_index()) * 7919;
  nlohmann::json out;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto st = shared->st->Get({"sessions", shared->keys[i++ % kKeys]}, decrypt, out);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!st) state.SkipWithError(st.error().what());
  }
  reportLatency(state, us);
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}

BENCHMARK(BM_Put)->ArgName("encrypt")->Arg(0)->Arg(1);
// keep:0 reads every entry from the file (as after a commit, when nothing read before is used).
BENCHMARK(BM_Get)
    ->ArgNames({"value", "decrypt", "keep"})
    ->Args({0, 0, 1})
    ->Args({0, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 0, 0})
    ->Args({0, 1, 1});
BENCHMARK(BM_Get)->ArgNames({"value", "decrypt", "keep"})->Args({0, 0, 1})->Args({0, 0, 0})->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
