// Cost of log entries: one below the level (a comparison, no allocation) and written ones, to a
// discarding sink and through the rotating file writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/logger/rotating_writer.h"
#include "tests/support/test_support.h"

namespace {
std::atomic<int64_t> gAllocations{0};
}  // namespace

// Every allocation of the benchmark binary is counted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using agent::logger::Logger;

// Runs the loop and reports allocations per entry.
template <class F>
void measure(benchmark::State& state, F&& entry) {
  int64_t before = gAllocations.load();
  for (auto _ : state) entry();
  state.counters["allocs_per_entry"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_BelowLevel(benchmark::State& state) {
  auto log = Logger::New({Logger::WithLevel(1), Logger::WithDisablePrint(true)});
  int i = 0;
  measure(state, [&] { log->Debug().Err("ошибка").Msgf("Отправка в топик {}: {}", "qor/stats", ++i); });
}
BENCHMARK(BM_BelowLevel);

void BM_WrittenDiscard(benchmark::State& state) {
  auto log = Logger::New({Logger::WithLevel(0), Logger::WithDisablePrint(true)});
  int i = 0;
  measure(state, [&] { log->Info().Err("ошибка").Msgf("Отправка в топик {}: {}", "qor/stats", ++i); });
}
BENCHMARK(BM_WrittenDiscard);

void BM_WrittenRotatingFile(benchmark::State& state) {
  tests::support::TempDir tmp("logger_bench");
  const std::filesystem::path& dir = tmp.Path();
  {
    auto log = Logger::New({Logger::WithLevel(0), Logger::WithFile((dir / "qora.log").string())});
    log->SetSize(1);  // rotates (and compresses in the background) every few thousand entries
    int i = 0;
    measure(state, [&] { log->Info().Err("ошибка").Msgf("Отправка в топик {}: {}", "qor/stats", ++i); });
    (void)log->Close();
  }
}
BENCHMARK(BM_WrittenRotatingFile);

}  // namespace

BENCHMARK_MAIN();
