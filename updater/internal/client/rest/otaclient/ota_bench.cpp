// Download throughput of a 50 MiB package from the loopback stand-in OTA server, and the cache
// check of a 50 MiB file beside the plain MD5 of it (the check should cost no more than that).
// Targets: the download at least 200 MiB/s; the check about as fast as the MD5.

#include <benchmark/benchmark.h>

#include "agent/pkg/helpers/digest.h"
#include "tests/ota_standin/launcher.h"
#include "tests/support/test_support.h"
#include "updater/internal/client/rest/otaclient/client.h"
#include "updater/internal/logic/logic.h"

namespace {

constexpr int64_t kSize = 50 << 20;

agent::logger::LoggerPtr quietLog() {
  return agent::logger::Logger::New({agent::logger::Logger::WithLevel(2), agent::logger::Logger::WithDisablePrint(true)});
}

void BM_Download50MiB(benchmark::State& state) {
  tests::ota::OtaStandin ota;
  auto rec = ota.Publish({{"name", "bench.deb"}, {"packageName", "qora"}, {"versionName", "1"}, {"size", kSize}});
  updater::config::Settings s;
  s.OTA.URL = ota.URL();
  auto client = updater::otaclient::NewClient(&s, "", quietLog());
  tests::support::TempDir dir;
  const std::string path = (dir / "bench.deb").string();
  const std::string link = rec["meta"]["media"]["mediaLink"];
  for (auto _ : state) {
    auto st = client->GetFile(agent::runtime::Context::Background(), link, path, 0, kSize);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Download50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

struct BigFile {
  tests::support::TempDir dir;
  std::string path = (dir / "pkg.deb").string();
  std::string md5;
  BigFile() {
    std::string content(static_cast<size_t>(kSize), '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    tests::support::WriteFile(path, content);
    md5 = *agent::helpers::FileDigestHex(path, agent::helpers::DigestKind::MD5);
  }
};

void BM_CacheCheck50MiB(benchmark::State& state) {
  static BigFile f;
  auto log = quietLog();
  for (auto _ : state) {
    auto c = updater::logic::isValidUpdate(f.path, kSize, f.md5, log);
    if (!c.Valid) state.SkipWithError("the file did not pass");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CacheCheck50MiB)->Unit(benchmark::kMillisecond);

void BM_PlainMd5Of50MiB(benchmark::State& state) {
  static BigFile f;
  for (auto _ : state) benchmark::DoNotOptimize(agent::helpers::FileDigestHex(f.path, agent::helpers::DigestKind::MD5));
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_PlainMd5Of50MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
