// Put and Get of a session-sized record, plain and encrypted. Each Put is one durable commit.

#include <stdlib.h>

#include <filesystem>
#include <string>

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

struct TempStore {
  TempStore() {
    auto opened = NewBoltStorage(dir + "/storage.db", {"sessions", "tasks"});
    if (!opened) throw std::runtime_error(opened.error().Text());
    st = *opened;
    st->SetSecretKey("pine_jar");
  }
  ~TempStore() { (void)st->Close(); }
  tests::support::TempDir tmp{"storage_bench"};
  std::string dir = tmp.Str();
  StoragePtr st;
};

const nlohmann::json& record() {
  static const nlohmann::json r = {{"SID", "3f6c2a1e-8d4b-4b7a-9a51-0c2d7e9f1b23"},
                                   {"ID", "app-0001"},
                                   {"AppName", "pos-terminal"},
                                   {"Version", "1.4.2"}};
  return r;
}

void BM_Put(benchmark::State& state) {
  const bool encrypt = state.range(0) != 0;
  TempStore ts;
  int64_t i = 0;
  for (auto _ : state) {
    auto st = ts.st->Put({"sessions", fmt::format("k{}", i++ % 1000)}, record(), TTL(std::chrono::seconds(1800)),
                         encrypt);
    if (!st) state.SkipWithError(st.error().what());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  const bool decrypt = state.range(0) != 0;
  TempStore ts;
  for (int i = 0; i < 1000; ++i) {
    (void)ts.st->Put({"sessions", fmt::format("k{}", i)}, record(), TTL(std::chrono::seconds(1800)), decrypt);
  }
  int64_t i = 0;
  nlohmann::json out;
  for (auto _ : state) {
    auto st = ts.st->Get({"sessions", fmt::format("k{}", i++ % 1000)}, decrypt, out);
    if (!st) state.SkipWithError(st.error().what());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Put)->ArgName("encrypt")->Arg(0)->Arg(1);
BENCHMARK(BM_Get)->ArgName("decrypt")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
